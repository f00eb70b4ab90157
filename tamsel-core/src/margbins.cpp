// The marginal model's bins: their edges, given or learned from held rows, and the per-bin target moments.
#include "core/margbins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/float_text.hpp"

namespace tamsel {

namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Byte counts saturate at the largest value instead of wrapping.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kTop - b ? kTop : a + b; }
// A product that wrapped could come out small and slip under the budget; held at the top it
// compares as about 1.8e13 MiB.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kTop : out;
}

// The first feature whose edges are not finite and strictly increasing.
std::optional<std::string> edge_rule(const std::vector<std::vector<double>>& edges) {
    // An empty list passes and leaves its feature one bin. Equal neighbours are refused because
    // bin_of could never land in the bin between them.
    for (std::size_t f = 0; f < edges.size(); ++f) {
        const auto& e = edges[f];
        for (std::size_t k = 0; k < e.size(); ++k)
            if (!std::isfinite(e[k]) || (k > 0 && !(e[k] > e[k - 1])))
                return fmt::format("marginal: feature {}'s bin edges must be finite and strictly increasing", f);
    }
    return std::nullopt;
}

// The count goes first, since bin_of indexes edges and off by feature. BinCfg::check and
// from_edges share this rule, so edges refused by one are refused by the other.
std::optional<std::string> edge_count_rule(const std::vector<std::vector<double>>& edges, std::uint64_t nf) {
    if (edges.size() != nf)
        return fmt::format("marginal: bins needs one edge list per feature ({}), got {}", nf, edges.size());
    return edge_rule(edges);
}

// Bytes of a histogram of c bins in all over nf features and nt targets.
std::uint64_t histogram_bytes(std::uint64_t c, std::uint64_t nf, std::uint64_t nt) {
    // Four doubles a bin and target: w, mean, m2 and mean_lo. With c = 12, nf = 3, nt = 2 the sum
    // runs 768 + 72 + 72 + 32 + 32 = 976 bytes.
    std::uint64_t bytes = mul_sat(mul_sat(32, c), nt);
    // A feature has one edge fewer than it has bins, so c bins over nf features hold c - nf edges.
    bytes = add_sat(bytes, mul_sat(8, c > nf ? c - nf : 0));
    bytes = add_sat(bytes, mul_sat(24, nf));
    bytes = add_sat(bytes, mul_sat(8, add_sat(nf, 1)));
    return add_sat(bytes, mul_sat(8, std::max<std::uint64_t>(nf, 4)));
}

std::optional<std::string> over_budget(std::uint64_t bytes, std::string_view name, const std::string& detail,
                                       double budget_mib) {
    const double mib = static_cast<double>(bytes) / 1048576.0;
    // Strictly above refuses: a size equal to the budget passes, and an infinite budget passes
    // everything.
    if (!(mib > budget_mib)) return std::nullopt;
    return fmt::format(
        "marginal: {} would need {:.2f} GiB ({}), over the {} MiB each group's model is held to; raise "
        "bin_budget, or ask for fewer bins, targets or features",
        name, static_cast<double>(bytes) / 1073741824.0, detail, float_text(budget_mib));
}

constexpr std::string_view kHistogram = "the bin histogram";

// These overloads let push_row take both a row as it arrives and one read back from the hold. A
// target that is NaN or infinite counts as absent.
bool present(const TargetEntry& e) { return e.usable && std::isfinite(e.value); }
bool present(const std::optional<double>& e) { return e && std::isfinite(*e); }
double value(const TargetEntry& e) { return e.value; }
// Dereferences unchecked, so call it only after present() has said yes.
double value(const std::optional<double>& e) { return *e; }

// Adds one row to every target's bins. Target j's bins are one block starting at j × block, so the
// row is located once and the same bin numbers serve each target.
template <class Y>
void push_row(MarginalBins& h, std::span<const double> x, std::span<const Y> y, double weight) {
    if (!(std::isfinite(weight) && weight > 0) || h.n_targets == 0) return;
    if (std::none_of(y.begin(), y.end(), [](const Y& e) { return present(e); })) return;
    margbins::locate(h, 0, x, h.located);
    // add() writes mean_lo at the same index as w, so a list of another length is replaced by
    // zeros, which means no correction yet.
    if (h.mean_lo.size() != h.w.size()) h.mean_lo.assign(h.w.size(), 0.0);
    // Stored weights are the true ones divided by scale. At scale 0.25 a row of weight 1 is stored
    // as 4, and 4 × 0.25 gives back 1.
    const double a = weight / h.scale;
    const std::size_t block = h.off.empty() ? 0 : static_cast<std::size_t>(h.off.back());
    const std::size_t targets = std::min<std::size_t>(y.size(), h.n_targets);
    for (std::size_t j = 0; j < targets; ++j) {
        if (!present(y[j])) continue;
        const std::size_t at = j * block;
        bool changed = false;
        for (std::int64_t v : h.located) {
            if (v < 0) continue;
            margbins::add(v, h.w.data() + at, h.mean.data() + at, h.m2.data() + at, h.mean_lo.data() + at, a,
                          value(y[j]));
            changed = true;
        }
        // Cleared only once a bin has taken weight: a row whose features are all non-finite leaves
        // the histogram as empty as it was.
        if (changed) h.empty = false;
    }
}

}  // namespace

std::optional<std::string> BinCfg::check(std::uint64_t nf, std::uint64_t nt) const {
    const double budget = budget_mib.value_or(kDefaultBudgetMib);
    // Written as a negation so that NaN is refused along with zero and negatives.
    if (budget_mib && !(*budget_mib > 0))
        return fmt::format("marginal: bin_budget must be a positive number of MiB, or inf for no bound; got {}",
                           float_text(*budget_mib));
    // Given edges settle the bins, so n_bins and warm_rows are not looked at on this path.
    if (edges) {
        if (auto msg = edge_count_rule(*edges, nf)) return msg;
        std::uint64_t c = 0;
        for (const auto& e : *edges) c = add_sat(c, add_sat(e.size(), 1));
        return over_budget(histogram_bytes(c, nf, nt), kHistogram,
                           fmt::format("{} bins over {} features x {} targets", c, nf, nt), budget);
    }
    if (n_bins < 2) return fmt::format("marginal: bins must be at least 2, got {}", n_bins);
    if (warm_rows < n_bins)
        return fmt::format(
            "marginal: bin_warm_rows ({}) must be at least bins ({}); the edges are quantiles of the held rows "
            "and cannot be found from fewer",
            warm_rows, n_bins);
    // The hold is bounded as well as the histogram, since it fills first. 100 rows of 10 features
    // and 2 targets count as 100 × (80 + 64 + 32) = 17600 bytes.
    const std::uint64_t hold = mul_sat(warm_rows, add_sat(add_sat(mul_sat(8, nf), 64), mul_sat(16, nt)));
    if (auto msg = over_budget(hold, "the bin warm-up hold",
                               fmt::format("bin_warm_rows {} of {} features and {} targets", warm_rows, nf, nt), budget))
        return msg;
    // The largest histogram learning can make: edges_from places at most n_bins - 1 edges a
    // feature, and fewer where values tie.
    return over_budget(histogram_bytes(mul_sat(nf, n_bins), nf, nt), kHistogram,
                       fmt::format("{} features x {} targets x {} bins", nf, nt, n_bins), budget);
}

namespace margbins {

MarginalBins from_edges(std::uint64_t p, std::uint64_t t, std::vector<std::vector<double>> edges) {
    if (auto msg = edge_count_rule(edges, p)) throw Refusal(*msg);
    MarginalBins h;
    h.p = p;
    h.n_targets = t;
    h.off.reserve(edges.size() + 1);
    h.off.push_back(0);
    // Running totals of the bins: lists of 2, 0 and 3 edges give off = 0, 3, 4, 8, so the last
    // entry is the bins of one target.
    for (const auto& e : edges) h.off.push_back(add_sat(h.off.back(), add_sat(e.size(), 1)));
    const std::size_t n = checked_count(static_cast<std::size_t>(t), static_cast<std::size_t>(h.off.back()),
                                        "marginal: the bin histogram");
    h.edges = std::move(edges);
    h.w.assign(n, 0.0);
    h.mean.assign(n, 0.0);
    h.m2.assign(n, 0.0);
    h.mean_lo.assign(n, 0.0);
    h.located.reserve(h.edges.size());
    return h;
}

// Learns each feature's edges from the held rows, weighted as they were handed in, without the
// decay between them. The result is finite, strictly increasing and above the least value, as
// from_edges demands.
std::vector<std::vector<double>> edges_from(std::span<const HeldRow> held, std::uint64_t p, const BinCfg& cfg) {
    std::vector<std::vector<double>> out(p);
    std::vector<std::pair<double, double>> pairs;  // (value, weight), reused for each feature
    std::vector<double> run;                       // running sums of the weights
    for (std::size_t f = 0; f < p; ++f) {
        pairs.clear();
        for (const HeldRow& row : held) {
            const double v = f < row.x.size() ? row.x[f] : std::numeric_limits<double>::quiet_NaN();
            if (std::isfinite(v) && std::isfinite(row.w) && row.w > 0) pairs.emplace_back(v, row.w);
        }
        const std::size_t J = pairs.size();
        // With fewer than two usable values the feature keeps an empty list, hence a single bin.
        if (cfg.n_bins < 2 || J < 2) continue;
        // Equal values keep the held order.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<double>& edges = out[f];
        const double lo = pairs.front().first;
        // Equal widths: values from 0 to 10 in 5 bins give edges 2, 4, 6, 8.
        if (cfg.rule == BinRule::Fixed) {
            const double hi = pairs.back().first;
            for (std::uint64_t k = 1; k < cfg.n_bins; ++k)
                edges.push_back(lo + static_cast<double>(k) * (hi - lo) / static_cast<double>(cfg.n_bins));
        } else {
            // Fills bins from the left, each aiming at an equal share of the weight still
            // unplaced. Values 1 to 6 of weight 1 in 3 bins: share 2 puts an edge at 3, then (6 -
            // 2) / 2 = 2 puts one at 5.
            run.resize(J);
            double sum = 0.0;
            for (std::size_t k = 0; k < J; ++k) run[k] = sum += pairs[k].second;
            const double total = run[J - 1];
            std::size_t r = 0;  // first pair of the bin being placed
            std::uint64_t left = cfg.n_bins;
            for (;;) {
                const double u = r == 0 ? 0.0 : run[r - 1];
                const double share = (total - u) / static_cast<double>(left);
                // Stops when no weight remains or the running sum has overflowed.
                if (!(std::isfinite(share) && share > 0)) break;
                const auto within = std::partition_point(run.begin() + static_cast<std::ptrdiff_t>(r), run.end(),
                                                         [&](double c) { return c - u <= share; });
                const auto x = static_cast<std::size_t>(within - run.begin());
                if (x == J) break;
                double edge = pairs[x].first;
                // One value alone outweighs the share. For 1, 1, 1, 2 in 4 bins the share is 1 and
                // the candidate edge is 1 again, so it moves up to 2.
                if (!(edge > pairs[r].first)) {
                    // A bin never splits equal values: the edge moves to the next greater one.
                    const auto next = std::find_if(pairs.begin() + static_cast<std::ptrdiff_t>(x), pairs.end(),
                                                   [&](const auto& q) { return q.first > pairs[x].first; });
                    if (next == pairs.end()) break;
                    edge = next->first;
                }
                edges.push_back(edge);
                // The edge just placed parts the last two bins; the last one takes all that
                // remains.
                if (left == 2) break;
                r = static_cast<std::size_t>(std::partition_point(pairs.begin() + static_cast<std::ptrdiff_t>(r),
                                                                  pairs.end(),
                                                                  [&](const auto& q) { return q.first < edge; }) -
                                             pairs.begin());
                --left;
            }
        }
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        // An edge at lo would leave nothing below it. A constant feature under the fixed rule has
        // all its edges at lo and so ends with none; a range that overflows gives infinite edges,
        // dropped here too.
        std::erase_if(edges, [&](double e) { return !std::isfinite(e) || !(e > lo); });
    }
    return out;
}

// Decays every bin at once by shrinking the shared scale, and touches the arrays only when that
// would fall below kScaleFloor. Means need no decay, as a common factor on the weights cancels in
// them.
void decay(MarginalBins& h, double factor) {
    if (!(std::isfinite(factor) && factor >= 0) || h.empty) return;
    if (factor * h.scale >= kScaleFloor) {
        h.scale = factor * h.scale;
        return;
    }
    const double s = h.scale;
    for (double& w : h.w) w = w * s * factor;
    for (double& m : h.m2) m = m * s * factor;
    h.scale = 1.0;
    // Weights can reach 0 through a zero factor or underflow; add() then restarts such a bin from
    // its next value.
    h.empty = std::all_of(h.w.begin(), h.w.end(), [](double w) { return w == 0.0; });
}

void push(MarginalBins& h, std::span<const double> x, std::span<const TargetEntry> y, double weight) {
    push_row(h, x, y, weight);
}

void push(MarginalBins& h, std::span<const double> x, std::span<const std::optional<double>> y, double weight) {
    push_row(h, x, y, weight);
}

std::int64_t bin_of(const MarginalBins& h, std::size_t f, double v) {
    if (!std::isfinite(v)) return -1;
    const auto& e = h.edges[f];
    // A value equal to an edge goes to the bin above it. With edges 3, 5 and off[f] = 4, 2.9 gives
    // 4, 3 gives 5 and 5 gives 6.
    const auto k = std::upper_bound(e.begin(), e.end(), v) - e.begin();
    return static_cast<std::int64_t>(h.off[f]) + k;
}

// Reads x[j] as feature n + j and numbers bins from the first bin of feature n. The list stops at
// the shorter of x and the features left, with -1 for a non-finite value.
void locate(const MarginalBins& h, std::size_t n, std::span<const double> x, std::vector<std::int64_t>& out) {
    out.clear();
    for (std::size_t j = 0; n + j < h.off.size() && n + j < h.edges.size() && j < x.size(); ++j) {
        const std::int64_t b = bin_of(h, n + j, x[j]);
        out.push_back(b < 0 ? -1 : b - static_cast<std::int64_t>(h.off[n]));
    }
}

// Weighted running mean and squared deviations, with the mean's rounding loss carried in lo. From
// weight 1 and mean 2, adding y = 5 at a = 1 gives d = 3, mean 3.5 and m2 = 1.5 × 3 = 4.5.
void add(std::int64_t v, double* w, double* mean, double* m2, double* lo, double a, double y) {
    const auto i = static_cast<std::size_t>(v);
    if (w[i] <= 0) {
        w[i] = a;
        mean[i] = y;
        m2[i] = 0.0;
        lo[i] = 0.0;
        return;
    }
    const double d = y - mean[i] - lo[i];
    const double h = a / (w[i] + a) * d + lo[i];
    const double s = mean[i] + h;
    lo[i] = h - (s - mean[i]);
    mean[i] = s;
    // A far value's squared deviation, times a weight over a small scale, can
    // pass the largest double (or meet a zero as NaN): held at the largest.
    const double m = m2[i] + (y - s - lo[i]) * (d * a);
    m2[i] = std::isfinite(m) ? m : std::numeric_limits<double>::max();
    // Updated last, because the step of the mean above needs the weight before this row.
    w[i] = w[i] + a;
}

// Until the histogram exists rows are held; the one that fills the hold fixes the edges, and the
// whole hold is replayed.
void step(Binned& b, const BinCfg& cfg, std::uint64_t p, std::uint64_t t, std::span<const double> x,
          std::span<const TargetEntry> y, double factor, double weight) {
    if (b.hist) {
        decay(*b.hist, factor);
        push(*b.hist, x, y, weight);
        return;
    }
    if (!(std::isfinite(weight) && weight > 0)) {
        // A row without weight is not held, but its decay must still reach the next one: factors
        // 0.9 and then 0.5 make that row's lam 0.45.
        b.pending_lam *= factor;
        return;
    }
    HeldRow& row = b.held.emplace_back();
    row.x.assign(x.begin(), x.end());
    row.y.reserve(y.size());
    for (const TargetEntry& e : y) row.y.push_back(e.usable ? std::optional<double>(e.value) : std::nullopt);
    row.lam = factor * b.pending_lam;
    row.w = weight;
    b.pending_lam = 1.0;
    // At or past the count: a restored hold of any length learns its edges too.
    if (b.held.size() < cfg.warm_rows) return;
    MarginalBins h = from_edges(p, t, edges_from(b.held, p, cfg));
    // Decay before push, in arrival order, as the live path above does, so the held rows end up
    // weighted as if the bins had been there from the start.
    for (const HeldRow& r : b.held) {
        decay(h, r.lam);
        push(h, r.x, r.y, r.w);
    }
    // Swapping with an empty vector releases the hold's memory, which clear() would keep.
    std::vector<HeldRow>().swap(b.held);
    b.hist = std::move(h);
}

}  // namespace margbins
}  // namespace tamsel
