/*
 * Chooses starting centres from weighted rows: seed checks the input, then hands it to one of four
 * rules. The farthest and k-means++ rules keep a table of each row's distance to its nearest
 * centre and lower it after every new centre. The Lloyd rule refines several k-means++ starts and
 * keeps the cheapest. Random draws come from one generator passed by reference, so the number and
 * order of draws are part of the result.
 */
#include "core/seed.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/base/error.hpp"
#include "core/num/saturate.hpp"

namespace tamsel::kmeans {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kLloydRuns = 10;
constexpr int kLloydIterations = 10;

// Rows, row weights and feature weights are indexed together; a short list is
// a caller's mistake, refused rather than read past.
void check_lengths(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
                   std::span<const double> feature_weights) {
    if (row_weights.size() != rows.size())
        throw Internal("cluster seeding needs one weight per row");
    // front() is evaluated only inside the loop, so an empty list of rows passes.
    for (const auto& r : rows)
        if (r.size() > feature_weights.size() || r.size() != rows.front().size())
            throw Internal("cluster seeding needs rows of one length and a weight per feature");
}

// The nearest-centre table: each row's smallest distance to a chosen centre.
// A NaN distance never replaces an entry.
void lower_to(std::vector<double>& nearest, std::span<const std::vector<double>> rows,
              std::span<const double> centre, std::span<const double> fw) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
        // Only the newest centre is compared, since the table already covers the earlier ones.
        const double d = seed_dist2(rows[j], centre, fw);
        if (d < nearest[j]) nearest[j] = d;
    }
}

// Takes the first k distinct rows in input order. With rows 1, 1, 2 and k = 2 it keeps 1 and 2;
// with k = 3 only two are distinct, so it gives none, or 1, 1, 2 if duplicates are allowed. The
// caller must ensure at least k rows.
std::optional<Rows> seed_first(std::span<const std::vector<double>> rows, std::size_t k,
                               bool allow_duplicates) {
    Rows kept;
    for (const auto& r : rows) {
        if (kept.size() == k) break;
        // Element-wise float equality: a row holding a NaN equals nothing.
        const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const std::vector<double>& c) {
            return c.size() == r.size() && std::equal(c.begin(), c.end(), r.begin());
        });
        if (!repeat) kept.push_back(r);
    }
    if (kept.size() == k) return kept;
    if (!allow_duplicates) return std::nullopt;
    return Rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
}

// Starts at row 0 and repeatedly adds the row farthest from its nearest centre, ignoring row
// weights. For rows 0, 1, 10 with unit feature weight the table is 0, 1, 100, so 10 is next; it
// then becomes 0, 1, 0, so 1 follows. Ties go to the lowest index, and once all distances are zero
// row 0 is repeated.
Rows seed_farthest(std::span<const std::vector<double>> rows, std::size_t k, std::span<const double> fw) {
    Rows centres;
    centres.reserve(k);
    std::vector<double> nearest(rows.size(), kInf);
    centres.push_back(rows[0]);
    lower_to(nearest, rows, centres.back(), fw);
    while (centres.size() < k) {
        std::size_t pick = 0;
        for (std::size_t j = 1; j < rows.size(); ++j)
            if (nearest[j] > nearest[pick]) pick = j;
        centres.push_back(rows[pick]);
        lower_to(nearest, rows, centres.back(), fw);
    }
    return centres;
}

// Weighted cost of a set of centres: each row's weight times its smallest
// distance (which a NaN distance never lowers).
double cost_of(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
               const Rows& centres, std::span<const double> fw) {
    double cost = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double best = kInf;
        for (const auto& c : centres) {
            const double d = seed_dist2(rows[i], c, fw);
            if (d < best) best = d;
        }
        cost += row_weights[i] * best;
    }
    return cost;
}

// Ten Lloyd iterations in place. A centre that draws no weight stays put.
void lloyd_iterate(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
                   Rows& centres, std::span<const double> fw) {
    const std::size_t d = rows.front().size();
    std::vector<double> weight(centres.size());
    std::vector<std::vector<double>> sum(centres.size(), std::vector<double>(d));
    for (int it = 0; it < kLloydIterations; ++it) {
        // Sums restart each iteration; centres move only after all rows are assigned, so row order
        // does not affect which centre a row joins.
        std::fill(weight.begin(), weight.end(), 0.0);
        for (auto& s : sum) std::fill(s.begin(), s.end(), 0.0);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::size_t j = 0;
            double best = kInf;
            for (std::size_t c = 0; c < centres.size(); ++c) {
                const double dist = seed_dist2(rows[i], centres[c], fw);
                if (dist < best) {
                    best = dist;
                    j = c;
                }
            }
            weight[j] += row_weights[i];
            // Weights 1 and 3 on values 0 and 4 give sum 12 and weight 4, so the centre moves to
            // 3.
            for (std::size_t f = 0; f < d; ++f) sum[j][f] += row_weights[i] * rows[i][f];
        }
        for (std::size_t c = 0; c < centres.size(); ++c) {
            if (!(weight[c] > 0.0)) continue;
            for (std::size_t f = 0; f < d; ++f) centres[c][f] = sum[c][f] / weight[c];
        }
    }
}

Rows seed_lloyd(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
                std::size_t k, std::span<const double> fw, SplitMix64& rng) {
    Rows best;
    double best_cost = 0.0;
    for (int run = 0; run < kLloydRuns; ++run) {
        // The generator carries on from the previous run; restarting it here would make all runs
        // identical.
        Rows centres = seed_kmeanspp(rows, row_weights, k, fw, rng);
        lloyd_iterate(rows, row_weights, centres, fw);
        const double cost = cost_of(rows, row_weights, centres, fw);
        // The first run is taken whatever its cost; later ones must be strictly cheaper, so a tie
        // keeps the earlier run.
        if (run == 0 || best_cost > cost) {
            best = std::move(centres);
            best_cost = cost;
        }
    }
    return best;
}

}  // namespace

std::uint64_t SplitMix64::next() {
    // Unsigned wraparound is intended, and the odd increment visits all 2^64 states before
    // repeating.
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// 53 bits convert to double exactly, so the largest result is 1 − 2^-53 and rounding cannot reach
// 1.
double SplitMix64::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double seed_dist2(std::span<const double> x, std::span<const double> c,
                  std::span<const double> feature_weights) noexcept {
    const std::size_t n = std::min({x.size(), c.size(), feature_weights.size()});
    double s = 0.0;
    for (std::size_t f = 0; f < n; ++f) {
        const double e = x[f] - c[f];
        s += feature_weights[f] * (e * e);
    }
    return s;
}

// Draws exactly once on either path. For scores 1, 0, 3 and u = 0.5 the target is 2: the running
// sum goes 1, then 4, so index 2 is returned.
std::size_t weighted_pick(std::span<const double> scores, SplitMix64& rng) {
    const double u = rng.uniform();
    double total = 0.0;
    for (const double p : scores) total += p;
    if (std::isfinite(total) && total > 0.0) {
        const double target = u * total;
        double running = 0.0;
        std::size_t last = 0;
        for (std::size_t i = 0; i < scores.size(); ++i) {
            // Zero scores are skipped so that the rounding fallback cannot return one either.
            if (!(scores[i] > 0.0)) continue;
            running += scores[i];
            last = i;
            if (running > target) return i;
        }
        return last;  // rounding left the walk short of the target
    }
    // With u = 0.7 and five scores, 3.5 floors to 3. The cap below keeps the index in range should
    // the product round up to the size.
    const auto i = saturate_unsigned<std::uint64_t>(std::floor(u * static_cast<double>(scores.size())));
    return static_cast<std::size_t>(std::min<std::uint64_t>(i, scores.size() - 1));
}

Rows seed_kmeanspp(std::span<const std::vector<double>> rows, std::span<const double> row_weights, std::uint64_t k,
                   std::span<const double> feature_weights, SplitMix64& rng) {
    Rows centres;
    if (rows.empty() || k == 0) return centres;
    centres.reserve(static_cast<std::size_t>(k));
    std::vector<double> nearest(rows.size(), kInf);
    std::vector<double> scores(rows.size());
    centres.push_back(rows[weighted_pick(row_weights, rng)]);
    lower_to(nearest, rows, centres.back(), feature_weights);
    while (centres.size() < k) {
        // A finite row already chosen has distance 0 and so score 0. It can recur only when the
        // scores have no usable total, as when every row coincides with a centre, and the pick
        // turns uniform.
        for (std::size_t i = 0; i < rows.size(); ++i) scores[i] = row_weights[i] * nearest[i];
        centres.push_back(rows[weighted_pick(scores, rng)]);
        lower_to(nearest, rows, centres.back(), feature_weights);
    }
    return centres;
}

std::optional<Rows> seed(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
                         std::uint64_t k, SeedRule rule, std::uint64_t seed_value, bool allow_duplicates,
                         std::span<const double> feature_weights) {
    // These two exits leave k between 1 and the row count, which the rules rely on when they read
    // the first row and when k is narrowed.
    if (rows.size() < k) return std::nullopt;
    if (k == 0) return Rows{};
    check_lengths(rows, row_weights, feature_weights);
    const auto kk = static_cast<std::size_t>(k);
    SplitMix64 rng{seed_value};
    switch (rule) {
        case SeedRule::First: return seed_first(rows, kk, allow_duplicates);
        case SeedRule::Farthest: return seed_farthest(rows, kk, feature_weights);
        case SeedRule::KMeansPP: return seed_kmeanspp(rows, row_weights, kk, feature_weights, rng);
        case SeedRule::Lloyd: return seed_lloyd(rows, row_weights, kk, feature_weights, rng);
    }
    throw Internal("unknown seed rule");
}

}  // namespace tamsel::kmeans
