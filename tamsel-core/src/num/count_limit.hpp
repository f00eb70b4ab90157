#pragma once
// Bounds on the counts a spec or a saved file gives a model: a stride, a lag,
// a window, a number of states, clusters, warm-up rows, runs or draws. Each
// sizes a buffer or the work of a row, so past what one model instance can
// hold it is refused before anything is built, rather than left to exhaust
// memory or time. Every such refusal reads
//   "<option> must be <= <limit>[ for <per_text>] (got <got>); <why>".
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
// The outputs one spec gives each row. Every output is a field the bank
// names and builds at construction (about 4 µs and 1 KiB each) and fills on
// every row: 2^16 build in about a quarter of a second.
inline constexpr std::uint64_t kMaxOutputs = std::uint64_t{1} << 16;
// The column names the output index lists for one spec's outputs, each a
// string the bank keeps (about 170 ns and 64 bytes each): 2^20 take a
// sixth of a second.
inline constexpr std::uint64_t kMaxOutputNames = std::uint64_t{1} << 20;
// The work one row may take, in steps of about a nanosecond's arithmetic:
// a row past it would hold a chunk, and an interrupt waiting between rows,
// for more than a tenth of a second.
inline constexpr std::uint64_t kMaxRowSteps = std::uint64_t{1} << 26;

// a × b, saturating at the largest 64-bit count.
constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// a + b, saturating likewise.
constexpr std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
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

// The refusal of the product of `factors` when it is past `most`, or none:
// counts that multiply, none bounded on its own; the option names them all.
inline std::optional<std::string> product_refusal(std::string_view option,
                                                  std::initializer_list<std::uint64_t> factors, std::uint64_t most,
                                                  std::string_view why) {
    std::uint64_t product = 1;
    for (const std::uint64_t f : factors) product = saturating_product(product, f);
    if (product <= most) return std::nullopt;
    return bound_refusal(option, most, {}, fmt::format("{}", fmt::join(factors, " × ")), why);
}

// How a total grows with a count n: so much per unit, per pair of units and
// per triple of units (n, n(n − 1)/2 and n(n − 1)(n − 2)/6 of them), so that
// a square matrix over the units is 1 per unit and 2 per pair, and a
// triangular factorisation about 1 per triple.
struct Growth {
    std::uint64_t per_unit = 0;
    std::uint64_t per_pair = 0;
    std::uint64_t per_triple = 0;

    // The total for n units, saturating.
    constexpr std::uint64_t at(std::uint64_t n) const noexcept {
        using u128 = unsigned __int128;
        const u128 big = n;
        const u128 pairs = big * (big - (n > 0)) / 2;
        const u128 cap = std::numeric_limits<std::uint64_t>::max();
        // (n(n − 1)/2)(n − 2)/3 is whole, and within 128 bits while pairs fit in 64.
        const u128 triples = pairs > cap ? cap : pairs * (big >= 2 ? big - 2 : 0) / 3;
        // Each term within 64 bits, so that their sum cannot wrap.
        const auto term = [cap](u128 count, std::uint64_t per) -> u128 {
            const u128 t = (count > cap ? cap : count) * per;
            return t > cap ? cap : t;
        };
        const u128 total = term(big, per_unit) + term(pairs, per_pair) + term(triples, per_triple);
        return total > cap ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(total);
    }
    constexpr bool grows() const noexcept { return per_unit || per_pair || per_triple; }
    // Each amount k times over, saturating.
    constexpr Growth times(std::uint64_t k) const noexcept {
        return {saturating_product(per_unit, k), saturating_product(per_pair, k), saturating_product(per_triple, k)};
    }
    constexpr Growth& operator+=(const Growth& o) noexcept {
        per_unit = saturating_sum(per_unit, o.per_unit);
        per_pair = saturating_sum(per_pair, o.per_pair);
        per_triple = saturating_sum(per_triple, o.per_triple);
        return *this;
    }
    constexpr bool operator==(const Growth&) const = default;
};

// The largest n whose total stays within most (the largest count when it
// does not grow).
constexpr std::uint64_t growth_limit(const Growth& g, std::uint64_t most) noexcept {
    std::uint64_t lo = 0;
    std::uint64_t hi = std::numeric_limits<std::uint64_t>::max();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2 + 1;
        if (g.at(mid) <= most)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// "2 outputs per feature and 1 per feature pair": the amounts that are not
// 0, the noun told once.
inline std::string growth_text(const Growth& g, std::string_view noun, std::string_view unit) {
    const std::pair<std::uint64_t, std::string_view> terms[] = {
        {g.per_unit, ""}, {g.per_pair, " pair"}, {g.per_triple, " triple"}};
    std::string out;
    std::size_t told = 0;
    std::size_t left = 0;
    for (const auto& [amount, _] : terms) left += amount != 0;
    for (const auto& [amount, of] : terms) {
        if (amount == 0) continue;
        if (told > 0) out += left == 1 ? " and " : ", ";
        out += told == 0 ? counted(amount, noun) : fmt::to_string(amount);
        out += fmt::format(" per {}{}", unit, of);
        ++told;
        --left;
    }
    return out;
}

// The refusal of a count whose units take g of a total past most, or none;
// the "for" clause tells g.
inline std::optional<std::string> growth_refusal(std::string_view option, std::uint64_t got, const Growth& g,
                                                 std::string_view noun, std::string_view unit, std::uint64_t most,
                                                 std::string_view why) {
    const std::uint64_t limit = growth_limit(g, most);
    if (got <= limit) return std::nullopt;
    return bound_refusal(option, limit, growth_text(g, noun, unit), fmt::to_string(got), why);
}

}  // namespace tamsel
