// The ftrl instance of a spec.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::spec {

// Maps the spec and its options onto a config and moves that into the model, with the loss worked
// out from the options as a whole.
Model build_kind(const Spec& s, const ModelKind::Ftrl& o, const Decay& decay) {
    FtrlCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    // These defaults replace only an absent option; an explicit 0 is kept.
    c.alpha = o.alpha.value_or(0.1);
    c.beta = o.beta.value_or(1.0);
    c.l1 = o.l1.value_or(0.0);
    c.l2 = o.l2.value_or(1.0);
    c.min_periods = spec::min_periods_floor(s);
    c.strict_binary = o.strict_binary;
    c.loss = stream::ftrl_loss(o);
    return Model(std::in_place_type<Ftrl>, std::move(c));
}

}  // namespace tamsel::grelt::spec
