// The rls instance of a spec.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

// Copies the spec's sizes, the prior and the decay into a config and moves it into the model.
Model build_kind(const Spec& s, const ModelKind::Rls& o, const Decay& decay) {
    RlsCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    // The default is 1.0, far above the 1e-6 of the robust kinds.
    c.ridge = o.ridge.value_or(1.0);
    c.coef_prior = o.coef_prior;
    c.min_periods = spec::min_periods_floor(s);
    return Model(std::in_place_type<Rls>, std::move(c));
}

}  // namespace tamsel::grelt::spec
