#pragma once
// pa: a linear regressor like the others.
#include <cstdint>

#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
enum class PaMode : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Pa> : RegressionAdapter {
    using Options = options::Pa;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `mode`, "pa1" when absent.
    static PaMode mode(const Options& o);
};

}  // namespace tamsel::grelt::kinds
