#include "grelt/kinds/bocpd.hpp"

#include <cmath>

#include "core/bocpd.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using kinds::set_if;

namespace {

// Steps per feature a diagonal hypothesis takes on each row: its density
// term, a logarithm and a log-gamma, and its moments' update.
constexpr std::uint64_t kDiagRunSteps = 40;

}  // namespace

BocpdCfg Adapter<kinds::Kind::Bocpd>::config(const Spec& s) {
    const auto& o = options_of<Options>(s, "not a bocpd spec");
    BocpdCfg cfg;
    cfg.emission = spec::option_word(o.emission, cfg.emission,
                                     "unknown bocpd emission {}; expected \"gaussian\", \"diag\" or \"robust\"");
    // The robust emission downweights outliers unless told otherwise; the
    // others only when asked.
    if (o.robust_beta)
        cfg.robust_beta = *o.robust_beta;
    else if (cfg.emission == BocpdEmission::Robust)
        cfg.robust_beta = 0.1;
    cfg.n_features = s.features.size();
    set_if(cfg.hazard, o.hazard);
    cfg.hazard_from_row = o.hazard_col.has_value();
    cfg.prior_mean = o.prior_mean;
    cfg.prior_scale = o.prior_scale;
    set_if(cfg.prior_kappa, o.prior_kappa);
    cfg.prior_nu = o.prior_nu;
    set_if(cfg.prune_below, o.prune_below);
    set_if(cfg.max_run, o.max_run);
    cfg.min_periods = spec::min_periods_floor(s);
    return cfg;
}

void Adapter<kinds::Kind::Bocpd>::check(const Spec& s, const Options& o) {
    check_driving_column(s, o.hazard_col, "bocpd", "hazard_col");
    if (s.halflife || s.lam)
        refuse(s.name,
               "halflife/lam do not apply to bocpd; the run-length posterior is what forgets, and "
               "`hazard` is how fast");
    readable(s, [&] { config(s); });
}

// The run-length posterior is what forgets, so the instance's decay plays no
// part.
Model Adapter<kinds::Kind::Bocpd>::build(const Spec& s, const Options&, const Decay&) {
    return Model(std::in_place_type<Bocpd>, config(s));
}

// Every run-length hypothesis, up to max_run of them, holds its run's
// moments (a full covariance with the gaussian emission, which each row
// factors), and a row gives a value per feature.
spec::FeatureLoad Adapter<kinds::Kind::Bocpd>::feature_load(const Spec& s, const Options&) {
    const BocpdCfg cfg = config(s);
    // Runs past the model's own bound are its check's to refuse, naming them.
    if (cfg.max_run > kMaxCount) return {};
    // Pruning keeps only hypotheses of probability prune_below or more: no
    // more than 1 / prune_below of them, and the row's new one.
    std::uint64_t held = cfg.max_run;
    if (cfg.prune_below > 0.0 && 1.0 / cfg.prune_below < static_cast<double>(held))
        held = static_cast<std::uint64_t>(1.0 / cfg.prune_below);
    const std::uint64_t runs = held + 1;
    spec::FeatureLoad load;
    // A value per feature, each named with every feature in the output index.
    load.outputs = Growth{1, 0, 0};
    load.names = Growth{5, 2, 0};
    if (cfg.emission == BocpdEmission::Gaussian) {
        load.values = spec::matrices(runs);
        load.values += Growth{saturating_product(2, runs), 0, 0};
        load.steps = spec::matrices(runs);
        load.steps += Growth{0, 0, saturating_product(runs, spec::kSolveSteps)};
    } else {
        load.values = Growth{saturating_product(3, runs), 0, 0};
        load.steps = Growth{saturating_product(kDiagRunSteps, runs), 0, 0};
    }
    return load;
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::Bocpd>::model_values(const Spec& s) {
    using kinds::Source;
    Values v;
    for (const std::string& name : Bocpd::output_names(s.features))
        v.add(name, head_word(name), name == "run_mode" ? Source::Int64Value : Source::Value,
              s.features);
    return std::move(v.out);
}

std::optional<ValueRule> Adapter<kinds::Kind::Bocpd>::target_rule(const Spec& s) {
    if (!s.model.as<options::Bocpd>().hazard_col) return std::nullopt;
    return ValueRule{[](double v) { return std::isfinite(v) && !(v > 1.0); },
                      "hazard column {} has {} at row {}; a hazard is the expected rows between "
                      "changepoints and must be > 1 (use null to fall back to the spec's own hazard)"};
}

}  // namespace tamsel::grelt::kinds
