#pragma once
// Bounds on the counts a spec or a saved file gives a model: a stride, a lag,
// a window length, a number of draws. Each sizes a buffer or the work of a
// row, so it is refused before anything is built when it is past what one
// model instance can hold, rather than left to exhaust memory or time.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamsel {

// The largest count an option may give on its own: rows, lags, strides, draws.
inline constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 20;
// The values one buffer sized by such a count may hold (32 MiB of doubles).
inline constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 22;

// The largest value of a count each unit of which takes `per` of a total
// `total`, and which is at most `cap` on its own.
constexpr std::uint64_t count_limit(std::uint64_t per, std::uint64_t cap = kMaxCount,
                                    std::uint64_t total = kMaxValues) {
    return std::min(cap, total / std::max<std::uint64_t>(per, 1));
}

// "<option> must be at most <limit>[ for <what per stands for>] (got <got>);
// <why>" when got is past count_limit(per, cap, total); the "for" clause
// appears only when the product, not the cap, is what binds.
inline std::optional<std::string> count_refusal(std::string_view option, std::uint64_t got, std::uint64_t per,
                                                std::string_view per_text, std::string_view why,
                                                std::uint64_t cap = kMaxCount, std::uint64_t total = kMaxValues) {
    const std::uint64_t limit = count_limit(per, cap, total);
    if (got <= limit) return std::nullopt;
    if (limit < cap) return fmt::format("{} must be at most {} for {} (got {}); {}", option, limit, per_text, got, why);
    return fmt::format("{} must be at most {} (got {}); {}", option, limit, got, why);
}

}  // namespace tamsel
