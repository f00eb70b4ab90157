#pragma once
// Element counts derived from a number that came from outside (a spec or a
// saved file): a count whose bytes cannot be addressed is refused up front
// instead of wrapping round into a small allocation.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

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

// The values one buffer of a model may hold when a count from outside sizes
// it (128 MiB of doubles): past any sensible configuration, yet one
// instance's memory and per-row work stay bounded.
inline constexpr std::uint64_t kHeldValues = std::uint64_t{1} << 24;

// a × b, saturating at the largest 64-bit count.
constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The most items of `per` values each that `budget` values hold.
constexpr std::uint64_t items_within(std::uint64_t budget, std::uint64_t per) noexcept {
    return per == 0 ? budget : budget / per;
}

// The refusal of a count past the most a model takes per its features, or
// none: "<what> must be <= <most> for <n> features (got <value>); <why>".
inline std::optional<std::string> past_most(std::string_view what, std::uint64_t value, std::uint64_t most,
                                            std::uint64_t n_features, std::string_view why) {
    if (value <= most) return std::nullopt;
    return fmt::format("{} must be <= {} for {} feature{} (got {}); {}", what, most, n_features,
                       n_features == 1 ? "" : "s", value, why);
}

}  // namespace tamsel
