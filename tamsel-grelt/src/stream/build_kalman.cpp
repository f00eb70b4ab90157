// The kalman instance of a spec.
#include "core/kalman.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

// Builds the config from the spec's sizes and the kind's options, with both half-life options
// going through span_values, and moves it into the model.
Model build_kind(const Spec& s, const ModelKind::Kalman& o, const Decay& decay) {
    KalmanCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    c.halflife = span_values(o.coef_halflife);
    c.q = o.q;
    c.obs_var = o.obs_var;
    c.p0 = o.p0.value_or(1.0);
    c.share_p = o.share_p;
    c.min_periods = min_periods_floor(s);
    // Converted only when given; otherwise the config's own initial value stands, unlike
    // coef_halflife, which is always converted.
    if (o.revert_halflife) c.revert_halflife = span_values(*o.revert_halflife);
    c.standardize = o.standardize;
    return Model(std::in_place_type<Kalman>, std::move(c));
}

}  // namespace tamsel::grelt::spec
