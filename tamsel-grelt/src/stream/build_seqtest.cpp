// The seqtest instance of a spec. Its options name the specs it compares;
// the bank reads them, the model does not.
#include "core/seqtest.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::SeqTest&, const Decay&) {
    SeqTestCfg c;
    c.n_targets = s.targets.size();
    c.min_periods = min_periods_floor(s);
    return Model(std::in_place_type<SeqTest>, std::move(c));
}

}  // namespace tamsel::grelt::spec
