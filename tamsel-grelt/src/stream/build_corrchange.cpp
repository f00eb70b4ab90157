// The corrchange instance of a spec.
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/kind_config.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::CorrChange&, const Decay& decay) {
    CorrChangeCfg c = stream::corrchange_kind(s);
    c.decay = decay;
    return Model(std::in_place_type<CorrChange>, std::move(c));
}

}  // namespace tamsel::grelt::spec
