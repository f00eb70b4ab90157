// The rcov instance of a spec: a block is a sum, so no decay.
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/kind_config.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::Rcov&, const Decay&) {
    return Model(std::in_place_type<Rcov>, stream::rcov_kind(s));
}

}  // namespace tamsel::grelt::spec
