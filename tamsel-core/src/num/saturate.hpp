#pragma once
// Float to unsigned integer, saturating: negative values and NaN give 0,
// values at or above the type's range give its maximum, the rest truncate.
#include <concepts>
#include <limits>

namespace tamsel {

template <std::unsigned_integral U>
constexpr U saturate_unsigned(double x) noexcept {
    if (!(x > 0.0)) return 0;  // also NaN
    constexpr U top = std::numeric_limits<U>::max();
    // The maximum rounds to 2^digits for wide types; at or above it saturates.
    if (x >= static_cast<double>(top)) return top;
    return static_cast<U>(x);
}

}  // namespace tamsel
