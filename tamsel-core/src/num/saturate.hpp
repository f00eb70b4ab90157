#pragma once
// Saturating arithmetic. Float to integer: values past the type's range give
// its bound, NaN gives 0, the rest truncate toward zero. A sum of values at
// least 0 held at the largest double, and a weighted mean of two such values
// that overflows only where the mean does.
#include <cmath>
#include <concepts>
#include <limits>

namespace tamsel {

// x + y for two values at least 0, held at the largest double where the sum
// would overflow, so that a sum of steps or weights stays a number the
// code can learn on (and a load takes).
constexpr double add_clamped(double x, double y) {
    const double s = x + y;
    return s <= std::numeric_limits<double>::max() ? s : std::numeric_limits<double>::max();
}

// The weighted mean (wa·a + wb·b) / (wa + wb) of two values at least 0,
// each taken by its weight's share: where a product of the plain form
// overflows (a mean held near the largest double, times a weight above 1),
// this one stays a number whenever the mean is one, so that a held mean comes
// down again. A value of weight 0 takes no part, an infinite one included.
// Weights at least 0, not both 0.
constexpr double mean_by_shares(double wa, double a, double wb, double b) {
    const double total = add_clamped(wa, wb);
    return (wa > 0.0 ? (wa / total) * a : 0.0) + (wb > 0.0 ? (wb / total) * b : 0.0);
}

// The weighted mean (wa·a + wb·b) / (wa + wb) of two values at least 0: the
// plain form where it is a number, else by the weights' shares. A running
// mean square held near the largest double would overflow the plain form on
// every row of a weight above 1 and never be stored again; this one comes
// down as the rows do.
inline double weighted_mean(double wa, double a, double wb, double b) {
    const double v = (wa * a + wb * b) / (wa + wb);
    return std::isfinite(v) ? v : mean_by_shares(wa, a, wb, b);
}

template <std::unsigned_integral U>
constexpr U saturate_unsigned(double x) noexcept {
    if (!(x > 0.0)) return 0;  // also NaN
    constexpr U top = std::numeric_limits<U>::max();
    // The maximum rounds to 2^digits for wide types; at or above it saturates.
    if (x >= static_cast<double>(top)) return top;
    return static_cast<U>(x);
}

template <std::signed_integral I>
constexpr I saturate_signed(double x) noexcept {
    if (x != x) return 0;
    constexpr I top = std::numeric_limits<I>::max();
    constexpr I bottom = std::numeric_limits<I>::min();
    // The minimum is a power of two, exact as a double; the maximum may round
    // up to 2^digits, and at or above that saturates.
    if (x >= static_cast<double>(top)) return top;
    if (x <= static_cast<double>(bottom)) return bottom;
    return static_cast<I>(x);
}

}  // namespace tamsel
