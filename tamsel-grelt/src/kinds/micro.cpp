/*
 * Checks a micro-cluster spec, builds its model and lists the values each row reports. check
 * refuses bad ranges, and build copies the options without testing them again, so it relies on
 * check having run. Most absent options keep the configuration's defaults, but macro_link is
 * handed over as it is, absent or not.
 */
#include "grelt/kinds/micro.hpp"

#include "core/micro.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::Micro>::model_values(const Spec& s) {
    using kinds::Source;
    // Each entry pairs an output name with the field type it is read from, so a changed type in
    // the model's result has to be matched here.
    return fixed_values(s, {{"cluster", Source::Int64Value},
                            {"dist", Source::Value},
                            {"micro", Source::Int64Value},
                            {"outlier", Source::BoolValue},
                            {"n_clusters", Source::Int32Value},
                            {"n_micro", Source::Int32Value}});
}

void Adapter<kinds::Kind::Micro>::check(const Spec& s, const Options& o) {
    // eps is not optional, so it is tested unconditionally and has no default to fall back on.
    if (!finite_pos(o.eps)) refuse(s.name, "micro eps must be finite and > 0");
    if (o.beta_mu && !finite_pos(*o.beta_mu)) refuse(s.name, "beta_mu must be finite and > 0");
    if (o.max_clusters && *o.max_clusters == 0) refuse(s.name, "max_clusters must be >= 1");
    if (o.prune_every && *o.prune_every == 0) refuse(s.name, "prune_every must be >= 1");
    // Zero is a valid setting distinct from leaving the option out, so only negative and
    // non-finite values are refused.
    if (o.macro_link && !finite_nonneg(*o.macro_link))
        refuse(s.name, "macro_link must be finite and >= 0 (0 links nothing)");
    check_scale_floor(s, o.scale_floor);
}

Model Adapter<kinds::Kind::Micro>::build(const Spec& s, const Options& o, const Decay& decay) {
    using kinds::set_if;
    MicroCfg c;
    c.n_features = s.features.size();
    c.decay = decay;
    c.min_periods = kinds::first_min_periods(s);
    c.eps = o.eps;
    set_if(c.beta_mu, o.beta_mu);
    set_if(c.max_clusters, o.max_clusters);
    set_if(c.prune_every, o.prune_every);
    // Plain assignment, unlike the set_if lines around it, lets the configuration see that the
    // option was absent.
    c.macro_link = o.macro_link;
    set_if(c.standardize, o.standardize);
    set_if(c.scale_floor, o.scale_floor);
    return Model(std::in_place_type<Micro>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
