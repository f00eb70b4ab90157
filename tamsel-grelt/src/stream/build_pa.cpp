// The pa instance of a spec.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::spec {

// Builds the config from the spec's sizes and options, with the mode and the coefficient
// constraint each derived from the whole option set.
Model build_kind(const Spec& s, const ModelKind::Pa& o, const Decay& decay) {
    PaCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    c.mode = stream::pa_mode(o);
    c.c = o.c.value_or(1.0);
    c.eps = o.eps.value_or(0.1);
    c.min_periods = spec::min_periods_floor(s);
    // Gets the number of features only; the intercept is not counted in it.
    c.constraint = coef_constraint(s.features.size(), o);
    return Model(std::in_place_type<Pa>, std::move(c));
}

}  // namespace tamsel::grelt::spec
