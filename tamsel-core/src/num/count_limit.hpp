#pragma once
// Bounds on the counts a spec or a saved file gives a model: a stride, a lag,
// a window, a number of states, clusters, warm-up rows, runs or draws. Each
// sizes a buffer or the work of a row, so past what one model instance can
// hold it is refused before anything is built, rather than left to exhaust
// memory or time. Every such refusal reads
//   "<option> must be <= <limit>[ for <per_text>] (got <got>); <why>".
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamsel {

// The largest count an option may give on its own: rows, lags, strides,
// runs, draws.
inline constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 20;
// The values one buffer sized by such a count may hold (128 MiB of doubles):
// past any sensible configuration, yet one instance's memory and per-row
// work stay bounded.
inline constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 24;
// The largest count whose every pair is held (a k × k matrix of centres,
// states or clusters): its square stays within kMaxValues.
inline constexpr std::uint64_t kMaxPairedCount = std::uint64_t{1} << 12;
static_assert(kMaxPairedCount * kMaxPairedCount == kMaxValues);

// a × b, saturating at the largest 64-bit count.
constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The largest value of a count each unit of which takes `per` of a total
// `total`, and which is at most `cap` on its own.
constexpr std::uint64_t count_limit(std::uint64_t per, std::uint64_t cap = kMaxCount,
                                    std::uint64_t total = kMaxValues) noexcept {
    return std::min(cap, total / std::max<std::uint64_t>(per, 1));
}

// "<n> <noun>", the noun made plural unless n is 1.
inline std::string counted(std::uint64_t n, std::string_view noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// The refusal of a count past its bound; an empty per_text leaves out the
// "for" clause.
inline std::string bound_refusal(std::string_view option, std::uint64_t limit, std::string_view per_text,
                                 std::string_view got, std::string_view why) {
    if (per_text.empty()) return fmt::format("{} must be <= {} (got {}); {}", option, limit, got, why);
    return fmt::format("{} must be <= {} for {} (got {}); {}", option, limit, per_text, got, why);
}

// The refusal of got when it is past count_limit(per, cap, total), or none;
// per_text says what per stands for, and is told only when the total, not
// the cap, is what binds.
inline std::optional<std::string> count_refusal(std::string_view option, std::uint64_t got, std::uint64_t per,
                                                std::string_view per_text, std::string_view why,
                                                std::uint64_t cap = kMaxCount, std::uint64_t total = kMaxValues) {
    const std::uint64_t limit = count_limit(per, cap, total);
    if (got <= limit) return std::nullopt;
    return bound_refusal(option, limit, limit < cap ? per_text : std::string_view{}, fmt::to_string(got), why);
}

// The refusal of a × b when it is past `most`, or none: two counts that
// multiply, neither bounded on its own; the option names both.
inline std::optional<std::string> product_refusal(std::string_view option, std::uint64_t a, std::uint64_t b,
                                                  std::uint64_t most, std::string_view why) {
    if (saturating_product(a, b) <= most) return std::nullopt;
    return bound_refusal(option, most, {}, fmt::format("{} × {}", a, b), why);
}

}  // namespace tamsel
