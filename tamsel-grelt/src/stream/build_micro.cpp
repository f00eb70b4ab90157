// The micro instance of a spec.
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

// Builds a config from the features alone, without targets or an intercept, and moves it into the
// model.
Model build_kind(const Spec& s, const ModelKind::Micro& o, const Decay& decay) {
    MicroCfg c;
    c.n_features = s.features.size();
    c.decay = decay;
    c.min_periods = first_min_periods(s);
    // Passed on as given, like macro_link, while the options read with value_or fall back to a
    // fixed number or flag.
    c.eps = o.eps;
    c.beta_mu = o.beta_mu.value_or(3.0);
    c.max_clusters = o.max_clusters.value_or(200);
    c.prune_every = o.prune_every.value_or(100);
    c.macro_link = o.macro_link;
    c.standardize = o.standardize.value_or(true);
    c.scale_floor = o.scale_floor.value_or(0.1);
    return Model(std::in_place_type<Micro>, std::move(c));
}

}  // namespace tamsel::grelt::spec
