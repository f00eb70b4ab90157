// The bocpd instance of a spec. The run-length posterior is what forgets, so
// the instance's decay plays no part.
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/kind_config.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::Bocpd&, const Decay&) {
    return Model(std::in_place_type<Bocpd>, stream::bocpd_emission(s));
}

}  // namespace tamsel::grelt::spec
