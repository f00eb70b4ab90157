#pragma once
// Element counts derived from a number that came from outside (a spec or a
// saved file): a count whose bytes cannot be addressed is refused up front
// instead of wrapping round into a small allocation.
#include <cstddef>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace tamsel {

// a × b elements of elem_bytes each; refused with what's name when the
// product or its byte size overflows.
inline std::size_t checked_count(std::size_t a, std::size_t b, std::string_view what,
                                 std::size_t elem_bytes = sizeof(double)) {
    std::size_t n = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, elem_bytes, &bytes) ||
        bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        throw Refusal(fmt::format("{}: {} × {} values cannot be held in memory", what, a, b));
    }
    return n;
}

}  // namespace tamsel
