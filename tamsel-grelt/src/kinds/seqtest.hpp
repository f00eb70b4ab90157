#pragma once
// seqtest: four values per target, no decay and no bookkeeping; linked (a and b
// both given), its targets are not read as targets.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::SeqTest> : BaseAdapter {
    using Options = ModelKind::SeqTest;
    static constexpr bool compares_residuals = true;
    static bool reads_targets(const Spec& s) { return !arms(s); }
    static std::optional<Arms> arms(const Spec& s);
    // Its whole output index: it keeps none of the common fields.
    static std::vector<bank::OutputEntry> model_output_index(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
