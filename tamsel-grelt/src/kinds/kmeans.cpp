/*
 * Turns a k-means spec into a model and describes what that model reports. check refuses option
 * values outside their ranges, and build then copies the options into a KMeansCfg without testing
 * the ranges again, so check has to come first. Absent options pass check and leave the
 * configuration's defaults standing. The coefficient names and the per-row outputs are worked out
 * from the spec alone, before any model exists.
 */
#include "grelt/kinds/kmeans.hpp"

#include "core/kmeans.hpp"
#include "core/wire_names.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

// The grid is described by k numbered cluster names against the spec's features: k = 3 with 2
// features passes 3 names and 2 features.
std::vector<kinds::CoefField> Adapter<kinds::Kind::KMeans>::coef_fields(const Spec& s) {
    return kinds::grid_coef_fields(s, numbered("cluster", s.model.as<options::KMeans>().k), s.features);
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::KMeans>::model_values(const Spec& s) {
    using kinds::Source;
    return fixed_values(s, {{"cluster", Source::Int32Value}, {"dist", Source::Value}, {"dist2", Source::Value}});
}

void Adapter<kinds::Kind::KMeans>::check(const Spec& s, const Options& o) {
    using spec::joined_words;
    if (o.k == 0) refuse(s.name, "kmeans k must be >= 1");
    // An unrecognised word survives in the option until here, where the refusal can quote it
    // beside the accepted words.
    if (o.seed_rule && !o.seed_rule->known())
        refuse(s.name, "unknown kmeans seed_rule {}; expected one of {}", text::quoted(o.seed_rule->word()),
               joined_words(wire::names::seed_rule));
    // Only a zero that was written out is refused; an absent interval is valid and means the
    // default.
    if (o.update_every && *o.update_every == 0) refuse(s.name, "update_every must be >= 1");
    if (o.split_merge_every && *o.split_merge_every == 0)
        refuse(s.name, "split_merge_every must be >= 1");
    // Zero has to pass because it is the off switch, while a negative, infinite or NaN value is
    // refused.
    if (o.split_merge && !finite_nonneg(*o.split_merge))
        refuse(s.name, "split_merge must be finite and >= 0 (0 disables it)");
    if (o.dead_frac && !finite_nonneg(*o.dead_frac))
        refuse(s.name, "dead_frac must be finite and >= 0 (0 disables it)");
    check_scale_floor(s, o.scale_floor);
}

Model Adapter<kinds::Kind::KMeans>::build(const Spec& s, const Options& o, const Decay& decay) {
    using kinds::set_if;
    KMeansCfg c;
    c.seed_rule = seed_rule(o);
    c.n_features = s.features.size();
    c.k = o.k;
    c.decay = decay;
    c.min_periods = kinds::first_min_periods(s);
    set_if(c.warm_rows, o.warm_rows);
    set_if(c.seed, o.seed);
    set_if(c.update_every, o.update_every);
    set_if(c.split_merge, o.split_merge);
    set_if(c.split_merge_every, o.split_merge_every);
    set_if(c.dead_frac, o.dead_frac);
    set_if(c.standardize, o.standardize);
    set_if(c.scale_floor, o.scale_floor);
    // The in-place tag picks the model kind, and the configuration is moved in, so c must not be
    // read after this.
    return Model(std::in_place_type<KMeans>, std::move(c));
}

SeedRule Adapter<kinds::Kind::KMeans>::seed_rule(const Options& o) {
    return spec::option_word(o.seed_rule, KMeansCfg{}.seed_rule, "unknown kmeans seed_rule {}");
}

}  // namespace tamsel::grelt::kinds
