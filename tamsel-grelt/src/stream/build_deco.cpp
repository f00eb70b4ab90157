// The deco instance of a spec.
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/kind_config.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::Deco&, const Decay& decay) {
    DecoCfg c = stream::deco_options(s);
    c.decay = decay;
    return Model(std::in_place_type<Deco>, std::move(c));
}

}  // namespace tamsel::grelt::spec
