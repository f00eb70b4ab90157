#pragma once
// pa: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Pa> : RegressionAdapter {
    using Options = options::Pa;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `mode`, the configuration's mode when absent; an unknown word is
    // refused (Refusal).
    static PaMode mode(const Options& o);
};

}  // namespace tamsel::grelt::kinds
