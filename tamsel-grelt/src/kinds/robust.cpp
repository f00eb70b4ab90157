// The huber and quantile adapters' code: one robust model, told apart by its
// loss.
#include <utility>

#include "core/robust.hpp"
#include "grelt/kinds/huber.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/quantile.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

namespace {

void check_ridge_nonneg(const Spec& s, const std::optional<double>& ridge) {
    if (ridge && !finite_nonneg(*ridge)) refuse(s.name, "ridge must be finite and >= 0");
}

// What the two kinds share: the counts, the ridge, the cadence.
RobustCfg robust_cfg(const Spec& s, const options::SolveCadence& cadence, std::optional<double> ridge,
                     bool standardize, const Decay& decay) {
    auto c = RegressionAdapter::linear_cfg<RobustCfg>(s, decay);
    kinds::set_if(c.ridge, ridge);
    c.standardize = standardize;
    c.min_periods = spec::min_periods_floor(s);
    c.solve_every = kinds::solve_every(cadence.solve_every, decay);
    kinds::set_if(c.max_rows_between_solves, cadence.max_rows_between_solves);
    return c;
}

// Per target a block of moments, pushed on every row and factored on a
// solving one, and the system a solve builds.
spec::FeatureLoad robust_load(const Spec& s) {
    using spec::matrices;
    const std::uint64_t targets = s.targets.size();
    spec::FeatureLoad load;
    load.values = matrices(saturating_sum(targets, 1));
    load.steps = matrices(saturating_product(2, targets));
    load.steps += Growth{0, 0, saturating_product(targets, spec::kSolveSteps)};
    return load;
}

}  // namespace

spec::FeatureLoad Adapter<kinds::Kind::Huber>::feature_load(const Spec& s, const Options&) { return robust_load(s); }

spec::FeatureLoad Adapter<kinds::Kind::Quantile>::feature_load(const Spec& s, const Options&) {
    return robust_load(s);
}

void Adapter<kinds::Kind::Huber>::check(const Spec& s, const Options& o) {
    if (o.huber_delta && !(*o.huber_delta > 0.0))
        refuse(s.name, "huber_delta must be > 0 (\"inf\" is least squares)");
    check_ridge_nonneg(s, o.ridge);
    check_solve_cadence(s, o);
}

Model Adapter<kinds::Kind::Huber>::build(const Spec& s, const Options& o, const Decay& decay) {
    RobustCfg c = robust_cfg(s, o, o.ridge, o.standardize, decay);
    RobustLoss::Huber loss;
    kinds::set_if(loss.delta, o.huber_delta);
    c.loss.value = loss;
    return Model(std::in_place_type<Robust>, std::move(c));
}

void Adapter<kinds::Kind::Quantile>::check(const Spec& s, const Options& o) {
    if (!in_unit_open(o.quantile)) refuse(s.name, "quantile must be in (0, 1)");
    if (o.quantile_eps && !finite_pos(*o.quantile_eps))
        refuse(s.name, "quantile_eps must be finite and > 0");
    check_ridge_nonneg(s, o.ridge);
    check_solve_cadence(s, o);
}

Model Adapter<kinds::Kind::Quantile>::build(const Spec& s, const Options& o, const Decay& decay) {
    RobustCfg c = robust_cfg(s, o, o.ridge, o.standardize, decay);
    c.loss.value = RobustLoss::Quantile{o.quantile};
    // The quantile kind's own band floor; the configuration's default is
    // the huber kind's.
    c.quantile_eps = o.quantile_eps.value_or(0.2);
    return Model(std::in_place_type<Robust>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
