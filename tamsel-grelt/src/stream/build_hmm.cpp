// The hmm instance of a spec: its options read once, the instance's decay.
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/kind_config.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::Hmm&, const Decay& decay) {
    HmmCfg c = stream::hmm_options(s);
    c.decay = decay;
    return Model(std::in_place_type<Hmm>, std::move(c));
}

}  // namespace tamsel::grelt::spec
