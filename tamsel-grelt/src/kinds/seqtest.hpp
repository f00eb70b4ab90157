#pragma once
// seqtest: four values per target, no decay and no bookkeeping; linked (a and b
// both given), its targets are not read as targets. It takes no features.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::SeqTest> : BaseAdapter {
    using Options = options::SeqTest;
    static constexpr bool compares_residuals = true;
    static constexpr bool takes_features = false;
    static bool reads_targets(const Spec& s) { return !arms(s); }
    static std::optional<Arms> arms(const Spec& s);
    // Its whole output index: it keeps none of the common fields.
    static std::vector<kinds::OutputEntry> model_output_index(const Spec& s);
    // The links to the specs it compares, and the row options it refuses.
    static void check_inputs(const Spec& s);
    static void check(const Spec&, const Options&) {}
    static const char* relative_refusal(const Spec&) { return "tests the signs of its targets"; }
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::kinds
