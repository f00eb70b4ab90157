// Exponentially weighted co-moments of every column now with every column a fixed number of rows earlier.
#include "core/ewlagcov.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/error.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/count_limit.hpp"

namespace tamsel::ewlagcov {

namespace {

// Ring slots reserved up front at most; a longer lag grows the ring as rows come.
constexpr std::size_t kRingReserve = 4096;

}  // namespace

std::optional<std::string> size_rule(std::size_t k, std::span<const std::uint64_t> lags) {
    if (lags.empty()) return std::nullopt;
    const std::string columns = counted(k, "column");
    if (auto msg = count_refusal("lags", lags.back(), k, columns,
                                 "the ring of the last rows, the largest lag's rows of every column, cannot be held "
                                 "in memory past that"))
        return msg;
    return count_refusal("number of lags", lags.size(), saturating_product(k, k), columns,
                         "a block of columns × columns co-moments per lag cannot be held in memory past that");
}

std::optional<std::string> list_rule(std::span<const std::uint64_t> lags) {
    if (lags.empty()) return "lags must be non-empty";
    if (std::find(lags.begin(), lags.end(), 0u) != lags.end())
        return "lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already there as "
               "`comoments`";
    for (std::size_t j = 1; j < lags.size(); ++j)
        if (!(lags[j] > lags[j - 1]))
            return fmt::format(
                "lags must be strictly increasing (got [{}]); the list order is the output order, so it is not "
                "sorted for you",
                fmt::join(lags, ", "));
    return std::nullopt;
}

EwLagCov check_lags(std::size_t k, std::vector<std::uint64_t> lags) {
    if (auto msg = list_rule(lags)) throw Refusal(*msg);
    const std::uint64_t longest = lags.back();
    if (auto msg = size_rule(k, lags)) throw Refusal(*msg);
    checked_count(longest, k, "EwLagCov ring");
    const std::size_t blocks = checked_count(lags.size(), checked_count(k, k, "EwLagCov"), "EwLagCov");
    EwLagCov lc;
    lc.k = k;
    lc.lags = std::move(lags);
    lc.ring.reserve(std::min<std::uint64_t>(longest, kRingReserve));
    lc.c.assign(blocks, 0.0);
    return lc;
}

void push(EwLagCov& lc, std::span<const double> x, std::span<const double> m,
          std::span<const double> m_lo, double held, double f, double w, EwLagCovScratch& scratch) {
    const std::size_t k = lc.k;
    // A restored record's sizes are checked without wrapping round, so a
    // product that overflows cannot pass for the length of c.
    std::size_t kk = 0;
    std::size_t blocks = 0;
    if (x.size() < k || m.size() < k || lc.lags.empty() || lc.lags.back() == 0 ||
        __builtin_mul_overflow(k, k, &kk) || __builtin_mul_overflow(kk, lc.lags.size(), &blocks) ||
        lc.c.size() != blocks) {
        throw Internal("EwLagCov: shape broken");
    }
    if (w < 0.0) return;
    const double h = held * f + w;
    if (!(h > 0.0)) return;
    const double a = held * f / h;
    auto low = [&m_lo](std::size_t i) { return i < m_lo.size() ? m_lo[i] : 0.0; };
    auto& cur = scratch.cur;
    auto& lagged = scratch.lagged;
    cur.resize(k);
    lagged.resize(k);
    for (std::size_t i = 0; i < k; ++i) cur[i] = (x[i] - m[i] - low(i)) * (w / h) * a;

    const std::size_t held_rows = lc.ring.size();
    for (std::size_t j = 0; j < lc.lags.size(); ++j) {
        double* block = lc.c.data() + j * kk;
        const std::uint64_t lag = lc.lags[j];
        if (held_rows >= lag) {
            // The lagged row is centred with the current means, not those of its time.
            const std::vector<double>& r = lc.ring[held_rows - lag];
            const std::size_t n = std::min(r.size(), k);
            for (std::size_t l = 0; l < k; ++l) lagged[l] = l < n ? r[l] - m[l] - low(l) : 0.0;
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t l = 0; l < k; ++l) {
                    block[i * k + l] = a * block[i * k + l] + cur[i] * lagged[l];
                }
            }
        } else {
            for (std::size_t e = 0; e < kk; ++e) block[e] = a * block[e];
        }
    }

    if (w > 0.0) {
        // The ring keeps the last `longest` rows; the slot of the oldest
        // takes the newest, reusing its storage.
        const std::uint64_t longest = lc.lags.back();
        while (lc.ring.size() >= longest) lc.ring.pop_front();
        lc.ring.push_slot().assign(x.begin(), x.end());
    }
}

}  // namespace tamsel::ewlagcov
