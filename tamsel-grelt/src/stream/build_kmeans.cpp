// The kmeans instance of a spec.
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::spec {

// Builds a config from features alone, with no target count or intercept, and gives every tuning
// option left out a fixed default before moving the config into the model.
Model build_kind(const Spec& s, const ModelKind::KMeans& o, const Decay& decay) {
    KMeansCfg c;
    c.seed_rule = stream::kmeans_seed_rule(o);
    c.n_features = s.features.size();
    c.k = o.k;
    c.decay = decay;
    c.min_periods = first_min_periods(s);
    // From here on value_or acts only on absent options, so an explicit 0 or false is passed on.
    c.warm_rows = o.warm_rows.value_or(500);
    c.seed = o.seed.value_or(0);
    c.update_every = o.update_every.value_or(1);
    c.split_merge = o.split_merge.value_or(0.5);
    c.split_merge_every = o.split_merge_every.value_or(100);
    c.dead_frac = o.dead_frac.value_or(0.05);
    c.standardize = o.standardize.value_or(true);
    c.scale_floor = o.scale_floor.value_or(0.1);
    return Model(std::in_place_type<KMeans>, std::move(c));
}

}  // namespace tamsel::grelt::spec
