#pragma once
// The ranges the code makes its values in, for the saved records' declarations
// to hold what a file holds to (codec::made_in): each gives what the code
// makes, as a message shows it, where a value lies outside, and nothing where
// it lies inside. NaN lies outside every range.
#include <optional>
#include <string>

#include "core/handover.hpp"
#include "core/num/float_text.hpp"

namespace tamsel::made {

// A decay factor, or a product of decay factors: in [0, 1]. 0 is made where
// the decay underflows, over a long enough step.
inline std::optional<std::string> factor(double v) {
    if (v >= 0.0 && v <= 1.0) return std::nullopt;
    return "in [0, 1]";
}

// A value made by adding terms none of which is below 0 (elapsed clock
// steps, squared distances), or a mean of such: at least 0, and +inf only
// where the sum overflows.
inline std::optional<std::string> non_negative(double v) {
    if (v >= 0.0) return std::nullopt;
    return "in [0, inf]";
}

// A row's value as the stream hands it on: usable, finite and at most 1e100
// in magnitude.
inline std::optional<std::string> usable(double v) {
    static_assert(kMaxUsable == 1e100);
    if (tamsel::usable(v)) return std::nullopt;
    return "in [-1e100, 1e100]";
}

// What the code makes within [lo, hi], as a message shows it.
inline std::string within(double lo, double hi) {
    return "in [" + float_text(lo) + ", " + float_text(hi) + "]";
}

}  // namespace tamsel::made
