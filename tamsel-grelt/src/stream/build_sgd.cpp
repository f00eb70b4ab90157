// The sgd instance of a spec.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::spec {

// Builds the config from the spec's sizes and options, with loss, schedule and constraint each
// derived from the whole option set, and moves it into the model.
Model build_kind(const Spec& s, const ModelKind::Sgd& o, const Decay& decay) {
    SgdCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    c.loss = stream::sgd_loss(o);
    c.learning_rate = o.learning_rate.value_or(0.01);
    c.schedule = stream::sgd_schedule(o);
    c.l2 = o.l2.value_or(0.0);
    c.min_periods = spec::min_periods_floor(s);
    c.scale_features = o.scale_features;
    // Leaving the option out gives 1000, not an absent limit.
    c.clip_gradient = o.clip_gradient.value_or(1000.0);
    // The count passed leaves out the intercept.
    c.constraint = coef_constraint(s.features.size(), o);
    return Model(std::in_place_type<Sgd>, std::move(c));
}

}  // namespace tamsel::grelt::spec
