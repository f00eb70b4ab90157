// The ew_class instance of a spec.
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

// Fills a config from the spec and its class options, then moves it into the model. The class
// count is the length of the option's class list.
Model build_kind(const Spec& s, const ModelKind::EwClass& o, const Decay& decay) {
    EwClassCfg c;
    c.n_features = s.features.size();
    c.n_classes = o.classes.size();
    c.decay = decay;
    c.min_periods = first_min_periods(s);
    // Without the option, the config keeps the covariance it was constructed with.
    if (o.covariance) c.covariance = parse_covariance(*o.covariance);
    c.precision_prior = o.precision_prior;
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    return Model(std::in_place_type<EwClass>, std::move(c));
}

}  // namespace tamsel::grelt::spec
