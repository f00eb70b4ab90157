#include "grelt/kinds/bocpd.hpp"

#include <cmath>

#include "core/wire_names.hpp"
#include "core/bocpd.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/values.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using kinds::set_if;

BocpdCfg Adapter<kinds::Kind::Bocpd>::config(const Spec& s) {
    const auto& o = options_of<Options>(s, "not a bocpd spec");
    BocpdCfg cfg;
    cfg.emission = spec::option_word(
        o.emission, cfg.emission, wire::names::bocpd_emission,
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
