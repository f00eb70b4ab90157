// The huber and quantile instances of a spec: one robust model, told apart
// by its loss.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

namespace {

// What the two kinds share: the counts, the ridge, the cadence.
RobustCfg robust_cfg(const Spec& s, const options::SolveCadence& cadence, std::optional<double> ridge,
                     bool standardize, const Decay& decay) {
    RobustCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    c.ridge = ridge.value_or(1e-6);
    c.standardize = standardize;
    c.min_periods = spec::min_periods_floor(s);
    c.solve_every = solve_every(cadence.solve_every, decay);
    if (cadence.max_rows_between_solves) c.max_rows_between_solves = *cadence.max_rows_between_solves;
    return c;
}

}  // namespace

Model build_kind(const Spec& s, const ModelKind::Huber& o, const Decay& decay) {
    RobustCfg c = robust_cfg(s, o, o.ridge, o.standardize, decay);
    c.loss.value = RobustLoss::Huber{o.huber_delta.value_or(1.5)};
    c.quantile_eps = 0.001;
    return Model(std::in_place_type<Robust>, std::move(c));
}

Model build_kind(const Spec& s, const ModelKind::Quantile& o, const Decay& decay) {
    RobustCfg c = robust_cfg(s, o, o.ridge, o.standardize, decay);
    c.loss.value = RobustLoss::Quantile{o.quantile};
    c.quantile_eps = o.quantile_eps.value_or(0.2);
    return Model(std::in_place_type<Robust>, std::move(c));
}

}  // namespace tamsel::grelt::spec
