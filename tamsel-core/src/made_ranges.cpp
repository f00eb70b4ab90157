/*
 * Judges whether stored numbers are ones that learning the rows described by a Seen could have
 * produced. A check returns nullopt when its value passes and otherwise a phrase giving the
 * allowed range, so a set result means refusal; the checks call one another on that footing.
 * Bounds on sums grow from the count of rows and the largest weight or step seen, through
 * rows_times, rounded_up and weighed_rows, which cap at the largest double and leave room for
 * rounding. Comparisons are written as what must hold, so that NaN falls through to the refusal;
 * turning one round would let it in. The later checks compare whole lists or two records of the
 * same quantity, and several pass over a wrong shape, which is not theirs to judge.
 */
#include "core/made_ranges.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/bocpd.hpp"
#include "core/codec/field_options.hpp"
#include "core/ewcov.hpp"
#include "core/gaps.hpp"
#include "core/handover.hpp"
#include "core/hmm.hpp"
#include "core/margbins.hpp"
#include "core/num/float_text.hpp"
#include "core/num/subnormal.hpp"
#include "core/seen.hpp"
#include "core/solve.hpp"
#include "core/window.hpp"

namespace tamsel::made {

namespace {

// Bounds are capped here rather than left to overflow, so that an infinite value still fails a
// `<=` against them.
constexpr double kTop = std::numeric_limits<double>::max();

// Where a sum of the rows' weights, decayed or not (each at most
// `heaviest`, `what` they are), plus what a spec gives (`given`), lies
// outside [0, what they weigh].
std::optional<std::string> weighed_rows(double v, const Seen& seen, double heaviest, const char* what,
                                        double given = 0.0) {
    // The test uses the bound widened for rounding, while the words show the plain one. With 3
    // rows of at most 2 and 1 given, the sum may reach 6 (and 3 roundings) plus 1, and the words
    // say 7. With no rows seen, nothing above `given` passes.
    const double most = rows_times(seen, heaviest);
    if (v >= 0.0 && v <= rounded_up(most, static_cast<double>(seen.rows)) + given) return std::nullopt;
    return "in [0, " + float_text(most + given) + "], what the " + std::to_string(seen.rows) + " rows seen weigh" +
           what + " (each at most " + float_text(heaviest) + ")" +
           (given > 0.0 ? " and " + float_text(given) + " for moments a spec gives" : std::string());
}

}  // namespace

// Infinity fails against kTop and NaN fails both comparisons, so a pass also means finite.
std::optional<std::string> detail::at_least_zero(double v) {
    if (v >= 0.0 && v <= kTop) return std::nullopt;
    return "in [0, inf)";
}

// Both ends pass: a factor of 0 and one of 1 are in range.
std::optional<std::string> factor(double v) {
    if (v >= 0.0 && v <= 1.0) return std::nullopt;
    return "in [0, 1]";
}

std::optional<std::string> finite(double v) {
    if (std::isfinite(v)) return std::nullopt;
    return "finite";
}

// Zero is refused, but the smallest subnormal passes.
std::optional<std::string> positive(double v) {
    if (v > 0.0 && v <= kTop) return std::nullopt;
    return "in (0, inf)";
}

std::optional<std::string> finite_or_nan(double v) {
    if (std::isfinite(v) || std::isnan(v)) return std::nullopt;
    return "finite or nan";
}

// A minimum over no values starts at inf, so that one infinity passes; -inf and NaN do not.
std::optional<std::string> least_seen(double v) {
    if (std::isfinite(v) || v == std::numeric_limits<double>::infinity()) return std::nullopt;
    return "finite or inf";
}

// The mirror of least_seen: a maximum over no values starts at -inf.
std::optional<std::string> greatest_seen(double v) {
    if (std::isfinite(v) || v == -std::numeric_limits<double>::infinity()) return std::nullopt;
    return "finite or -inf";
}

std::optional<std::string> any_number(double) { return std::nullopt; }

// The call below must stay qualified: inside this namespace a plain `usable` is this function,
// which would call itself without end. The two also answer in opposite senses, true there meaning
// usable and a set result here meaning not. The assertion ties the number in the words to the
// constant, so one cannot change without the other.
std::optional<std::string> usable(double v) {
    static_assert(kMaxUsable == 1e100);
    if (tamsel::usable(v)) return std::nullopt;
    return "in [-1e100, 1e100]";
}

std::string within(double lo, double hi) { return "in [" + float_text(lo) + ", " + float_text(hi) + "]"; }

// 2^336 is about 1.4e101, some fourteen times the largest usable value, which leaves a computed
// mean ample room for rounding.
std::optional<std::string> mean_of_usable(double v) {
    if (std::fabs(v) <= 0x1p336) return std::nullopt;
    return "in [-2^336, 2^336]";
}

// The bound is 2^-54 of the one mean_of_usable sets.
std::optional<std::string> mean_low_part(double v) {
    if (std::fabs(v) <= 0x1p282) return std::nullopt;
    return "in [-2^282, 2^282]";
}

// Each addition of non-negative terms rounds by a relative 2^-53 at most, so 2^-52 per term covers
// a running sum: 6 over 3 terms becomes 6 × (1 + 3 × 2^-52). A bound of 0 stays 0, and an
// overflowing product becomes kTop.
double rounded_up(double most, double terms) { return std::fmin(most * (1.0 + terms * 0x1p-52), kTop); }

// No rows must give 0 before the product is taken: 0 times an infinite per_row is NaN, and fmin
// would turn that into kTop, a bound that refuses no finite sum.
double rows_times(const Seen& seen, double per_row) {
    if (seen.rows == 0) return 0.0;
    return std::fmin(static_cast<double>(seen.rows) * per_row, kTop);
}

// The clock is a sum of steps, so 10 rows stepping at most 0.5 bring it to 5 at most, plus
// rounding.
std::optional<std::string> clock_of_rows(double v, const Seen& seen) {
    const double most = rows_times(seen, seen.max_step);
    if (v >= 0.0 && v <= rounded_up(most, static_cast<double>(seen.rows))) return std::nullopt;
    // A bound that reached the cap says nothing about the rows, so the words leave the figures
    // out.
    if (!(most < kTop)) return "in [0, inf)";
    return "in [0, " + float_text(most) + "], the " + std::to_string(seen.rows) + " rows seen each stepping at most " +
           float_text(seen.max_step);
}

// The bound is the square of 2^338, four times the bound on a mean. The magnitude is what counts,
// since a co-moment of two features may be negative.
std::optional<std::string> comoment_of_usable(double v) {
    if (std::fabs(v) <= 0x1p676) return std::nullopt;
    return "in [-2^676, 2^676]";
}

std::optional<std::string> non_negative_or_inf(double v) {
    if (v >= 0.0) return std::nullopt;
    return "in [0, inf]";
}

// A high part of 1024 allows a low part up to 2^-40. Where the high part is 0, or `hi` is shorter
// than `lo`, the low part must be exactly 0.
std::optional<std::string> low_parts(std::span<const double> lo, std::span<const double> hi) {
    for (std::size_t j = 0; j < lo.size(); ++j)
        if (!(std::fabs(lo[j]) <= 0x1p-50 * std::fabs(j < hi.size() ? hi[j] : 0.0)))
            return "each at most 2^-50 of its high part in magnitude";
    return std::nullopt;
}

// A single weight is not a sum, so it is held to the largest one seen with no room for rounding.
std::optional<std::string> weight_of_a_row(double v, const Seen& seen) {
    if (v >= 0.0 && v <= seen.max_weight) return std::nullopt;
    return "in [0, " + float_text(seen.max_weight) + "]";
}

std::optional<std::string> weight_of_rows(double v, const Seen& seen) {
    return weighed_rows(v, seen, seen.max_weight, "");
}

// A scale of 1 passes whatever the rows weigh. `held` is empty when the weight is in range, so it
// is read for the words only after that case has returned.
std::optional<std::string> system_scale(double v, const Seen& seen) {
    const auto held = weight_of_rows(v, seen);
    if (v == 1.0 || !held) return std::nullopt;
    return "1, or the weight its Gram block held at the solve: " + *held;
}

// Moments given by a spec count as a weight of 1 on top of the rows: 4 rows of at most 2 allow 9.
std::optional<std::string> weight_of_rows_or_given(double v, const Seen& seen) {
    return weighed_rows(v, seen, seen.max_weight, "", 1.0);
}

std::optional<std::string> squared_weight_of_rows(double v, const Seen& seen) {
    return weighed_rows(v, seen, std::fmin(seen.max_weight * seen.max_weight, kTop), " squared");
}

// Each row counts as at most 1, so the count of rows bounds the sum, decayed or not.
std::optional<std::string> rows_counted(double v, const Seen& seen) { return weighed_rows(v, seen, 1.0, ""); }

std::optional<std::string> variances_of(std::span<const double> c, std::uint64_t k) {
    // The square shape is tested by division because k * k could wrap round for a large k. A list
    // of another shape passes here unread. The diagonal is a stride of k + 1: entries 0, 4 and 8
    // for k = 3.
    if (k != 0 && c.size() % k == 0 && c.size() / k == k)
        for (std::size_t j = 0; j < c.size(); j += k + 1)
            if (!(c[j] >= 0.0))
                return "with each variance, its diagonal, at least 0 (not entry " + std::to_string(j) + ")";
    return std::nullopt;
}

std::optional<std::string> share_or_nan(double v) {
    if ((v >= 0.0 && v <= 1.0) || std::isnan(v)) return std::nullopt;
    return "in [0, 1] or nan";
}

std::optional<std::string> size_or_nan(double v) {
    if (v >= 0.0 || std::isnan(v)) return std::nullopt;
    return "in [0, inf] or nan";
}

std::optional<std::string> correlation_or_nan(double v) {
    if ((v >= -1.0 && v <= 1.0) || std::isnan(v)) return std::nullopt;
    return "in [-1, 1] or nan";
}

// at_least_zero returns nothing for a value in range, so the negated call is the passing case;
// support_or_nan reads factor the same way.
std::optional<std::string> dof_or_nan(double v) {
    if (std::isnan(v) || !detail::at_least_zero(v)) return std::nullopt;
    return "nan or in [0, inf)";
}

std::optional<std::string> support_or_nan(double v) {
    if (std::isnan(v) || !factor(v)) return std::nullopt;
    return "nan or in [0, 1]";
}

std::optional<std::string> low_part(double lo, double hi) { return low_parts({&lo, 1}, {&hi, 1}); }

std::optional<std::string> bin_edges(std::span<const double> e) {
    // Equal neighbours are refused, since two equal edges would bound an empty bin; an empty list
    // passes.
    for (std::size_t k = 0; k < e.size(); ++k)
        if (!std::isfinite(e[k]) || (k > 0 && !(e[k] > e[k - 1]))) return "finite and strictly increasing";
    return std::nullopt;
}

// The assertion keeps the number in the words equal to the floor.
std::optional<std::string> bin_scale(double s) {
    if (s >= margbins::kScaleFloor && s <= 1.0) return std::nullopt;
    static_assert(margbins::kScaleFloor == 1e-150);
    return "in [1e-150, 1]";
}

// Stored weights are multiplied back by the scale before they are compared: at a scale of 0.25 a
// stored 8 weighs 2, which 4 rows of at most 0.5 can make.
std::optional<std::string> bin_weights(std::span<const double> w, double scale, const Seen& seen) {
    if (!(scale >= margbins::kScaleFloor && scale <= 1.0)) return std::nullopt;  // the scale's own range refuses it
    const double most = rows_times(seen, seen.max_weight);
    // The division by the scale and the product back each round once more.
    const double bound = rounded_up(most, static_cast<double>(seen.rows) + 2.0);
    for (const double x : w)
        if (!(x * scale <= bound))
            return "with each bin's weight, w × scale, in [0, " + float_text(most) + "], what the " +
                   std::to_string(seen.rows) + " rows seen weigh (each at most " + float_text(seen.max_weight) + ")";
    return std::nullopt;
}

std::optional<std::string> marker_positions(std::span<const double> n, std::span<const double> q,
                                            std::uint64_t count) {
    for (std::size_t i = 0; i < n.size(); ++i)
        if (!std::isfinite(n[i]) || (i > 0 && !(n[i] > n[i - 1]))) return "finite and strictly rising";
    // A position counts values: the last marker's is the count (5 until
    // five are in), and no other passes it.
    const double most = std::fmax(static_cast<double>(count), 5.0);
    // The positions were just shown to rise strictly, so bounding the last one bounds them all.
    if (!n.empty() && !(n.back() <= most))
        return "rising to at most the count of values, " + std::to_string(count) + " (5 before five are in)";
    // Heights are compared only once five values are in; unlike positions, neighbouring heights
    // may be equal, as repeated values make them.
    if (count >= 5)
        for (std::size_t i = 1; i < q.size(); ++i)
            if (!(q[i] >= q[i - 1]))
                return "rising under heights q that do not fall once five values are in; q falls from " +
                       float_text(q[i - 1]) + " to " + float_text(q[i]) + " at marker " + std::to_string(i);
    return std::nullopt;
}

// After 100 values the position may reach 105, widened for the rounding of 100 additions.
std::optional<std::string> desired_position(double np, std::uint64_t count) {
    const double c = static_cast<double>(count);
    if (np <= rounded_up(c + 5.0, c)) return std::nullopt;
    return "at most " + float_text(c + 5.0) + ", the count of values " + std::to_string(count) + " plus 5";
}

std::optional<std::string> far_cut(double cut, double far_factor, double r2_typical) {
    if (cut == std::numeric_limits<double>::infinity() && r2_typical == 0.0) return std::nullopt;
    const double product = far_factor * r2_typical;
    // The cut must be the product itself, so the bits are compared and no tolerance is given: with
    // a factor of 3 and a typical value of 2, 6 passes and the next double does not.
    if (std::bit_cast<std::uint64_t>(cut) == std::bit_cast<std::uint64_t>(product)) return std::nullopt;
    return "= far_factor * r2_typical = " + float_text(product) + ", or inf while r2_typical is 0";
}

// `before` is the time of the snapshot ahead of this one, so the caller goes through them in
// order. Equal times pass.
std::optional<std::string> snapshot_time(double t, double before, double clock, std::size_t i) {
    if (!(t >= before))
        return "at or after snapshot times that rise from 0; they fall from " + float_text(before) + " to " +
               float_text(t) + " at snapshot " + std::to_string(i);
    // These words describe the clock, not the snapshot: it is the clock that must lie at or after
    // t.
    if (!(t <= clock))
        return "at or after every snapshot's time (snapshot " + std::to_string(i) + " is at " + float_text(t) + ")";
    return std::nullopt;
}

bool thinning_reaches(std::uint64_t read, std::uint64_t built, std::optional<std::uint64_t> largest_snapshot,
                      const Seen& seen) {
    // The order matters: the budget must be known to exist before its alternative is looked at.
    // Without a thinning budget or a snapshot size there is nothing to reach.
    if (!seen.budget || !std::holds_alternative<WindowThin>(*seen.budget) || !largest_snapshot) return false;
    const std::optional<std::uint64_t> times = window::thinnings(read, built);
    if (!times) return false;
    const double limit = window::limit_bytes(*seen.budget);
    // How many snapshots of the largest size fit the limit: 1000 bytes hold 3 of 300. Snapshots of
    // size 0 fit without end, and the case apart avoids dividing by zero.
    const double holds = *largest_snapshot == 0 ? std::numeric_limits<double>::infinity()
                                                : std::floor(limit / static_cast<double>(*largest_snapshot));
    return window::thinnings_reachable(*times, holds, seen.rows);
}

std::optional<std::string> run_comoments(std::span<const double> m2, std::size_t d, double n) {
    // A row lies within 1e100 of 0 and a run's mean within 1e101 (and a bit
    // for its low part), so a squared deviation stays below (2.1e101)².
    constexpr double kWidest = 5e202;
    // With n = 0 the bound is 0, so before a run has weight its entries must all be 0.
    const double most = n * kWidest;
    // A list of d entries holds the variances alone; another length is read as a full d × d
    // matrix, whose diagonal is each (d + 1)th entry. For d = 1 the two readings agree.
    const bool full = m2.size() != d;
    for (std::size_t e = 0; e < m2.size(); ++e) {
        const bool variance = !full || e % (d + 1) == 0;
        // Both checks return nothing for a value that passes, hence the negations.
        const bool made = variance ? !squares(m2[e]) : !finite(m2[e]);
        if (!made || !(std::fabs(m2[e]) <= most))
            return fmt::format(
                "variances in [0, inf) and co-moments finite, none past n × 5e202 in magnitude (n = {})", n);
    }
    return std::nullopt;
}

std::optional<std::string> log_joints(std::span<const double> logjoint, const BocpdCfg& cfg, const Seen& seen) {
    // A learned row moves an entry by a hazard term (the log of a
    // probability of at least 1 / the largest double: under 710 in
    // magnitude, and a log-sum over at most max_run + 1 entries adds under
    // 45) and the row's log density, or for a robust run a value between
    // it and the density's log at the run's prediction. A feature's
    // share of that density is a gamma-function ratio and the log of a
    // scale between the least and the largest double (each under 800), and
    // a penalty of at most (ν + d + 1) / 2 × 710, ν at most ν0 plus the
    // run's weight; the rounding of the gamma functions of a large ν is far
    // inside that. The bound below is that with room to spare.
    const double rows = static_cast<double>(seen.rows);
    const double d = static_cast<double>(cfg.n_features);
    // The whole weight of the rows seen stands in for a run's own weight, which cannot exceed it.
    const double heaviest = rounded_up(rows_times(seen, seen.max_weight), rows);
    const double nu = cfg.nu0() + heaviest + d + 1.0;
    // For d = 2, nu0 = 3 and 10 rows of weight at most 1, nu is about 16, a row moves an entry by
    // at most 2 × 18000 + 1000 = 37000, and ten rows by 370000.
    const double per_row = std::fmin(d * (1000.0 * nu + 2000.0) + 1000.0, kTop);
    const double most = rounded_up(rows_times(seen, per_row), rows);
    const auto words = [&] {
        std::string w = "finite or -inf, some of them finite";
        if (most < kTop)
            w += fmt::format(", the finite ones within {} of 0, where the {} rows seen can move them",
                             float_text(most), seen.rows);
        return w;
    };
    // An empty list counts as having a finite entry, so it passes.
    bool some = logjoint.empty();
    for (const double v : logjoint) {
        // The bound never exceeds kTop, so +inf and NaN are refused here, while -inf, the log of a
        // probability of 0, is let through by name.
        if (!(std::fabs(v) <= most || v == -std::numeric_limits<double>::infinity())) return words();
        some = some || std::isfinite(v);
    }
    // If each entry were -inf, no run would hold any probability.
    if (!some) return words();
    return std::nullopt;
}

std::optional<std::string> log_wealth(std::span<const double> log_e, std::span<const double> n_pos,
                                      std::span<const double> n_neg) {
    // Ten trials allow from -370 to 7, plus rounding; with no trials the entry must be 0. The walk
    // stops at the shortest of the three lists.
    for (std::size_t i = 0; i < log_e.size() && i < n_pos.size() && i < n_neg.size(); ++i) {
        const double t = n_pos[i] + n_neg[i];
        if (!(log_e[i] >= -rounded_up(37.0 * t, t) && log_e[i] <= rounded_up(0.7 * t, t)))
            return fmt::format("within [-37, 0.7] times its target's trials n_pos + n_neg ({}), not entry {}",
                               float_text(t), i);
    }
    return std::nullopt;
}

std::optional<std::string> target_weights_apart(std::span<const double> wj, const std::vector<EwCov>& cov) {
    // The two weights must agree exactly, with no room for rounding; a NaN on either side is
    // refused too.
    for (std::size_t t = 0; t < wj.size() && t < cov.size(); ++t)
        if (!(wj[t] == cov[t].w_sum)) return "with each target's weight the weight its accumulator cov holds (w_sum)";
    return std::nullopt;
}

std::optional<codec::MadeEntry> gram_weights_apart(const Acc& acc, bool pairwise) {
    const auto& blocks = acc.grams.grams;
    // Names the block at fault by its path in the accumulator, with the weight found and the one
    // it should equal.
    const auto apart = [&](std::size_t g, const std::string& held) {
        return codec::MadeEntry{".grams.grams[" + std::to_string(g) + "].w_sum", blocks[g].w_sum, "w_sum",
                                "equal to " + held + ", bit for bit"};
    };
    if (pairwise) {
        for (std::size_t g = 0; g < blocks.size(); ++g)
            if (!(blocks[g].w_sum == acc.cross.w))
                return apart(g, "the weight of every row (cross.w = " + float_text(acc.cross.w) + ")");
        return std::nullopt;
    }
    // `of` maps a target to its block, and targets may share one: with of = {0, 0, 1}, block 0
    // must match both wj[0] and wj[1]. An index past the blocks is skipped so that nothing outside
    // the list is read.
    const auto& of = acc.grams.of;
    for (std::size_t t = 0; t < of.size() && t < acc.wj.size(); ++t)
        if (of[t] < blocks.size() && !(blocks[of[t]].w_sum == acc.wj[t]))
            return apart(of[t], "the weight of target " + std::to_string(t) + "'s rows (wj[" + std::to_string(t) +
                                    "] = " + float_text(acc.wj[t]) + ")");
    return std::nullopt;
}

std::optional<std::string> symmetric(std::span<const double> p) {
    // The side is the root cut to a whole number and then squared again: 9 entries give 3, while 8
    // give 2 and are passed over as not square.
    const auto n = static_cast<std::size_t>(std::sqrt(static_cast<double>(p.size())));
    if (n * n != p.size()) return std::nullopt;  // the shape check refuses it
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (!(p[i * n + j] == p[j * n + i]))
                return "symmetric, each p[i][j] equal to p[j][i] (not p[" + std::to_string(i) + "][" + std::to_string(j) +
                       "])";
    return std::nullopt;
}

std::optional<codec::MadeEntry> ComomentsOfRows::operator()(const EwCov& acc) const {
    // Stops at the first entry out of range and gives its place relative to this accumulator, so
    // that a caller can put its own path in front.
    for (std::size_t j = 0; j < acc.c.size(); ++j)
        if (std::optional<std::string> range = comoment_of_usable(acc.c[j]))
            return codec::MadeEntry{".c[" + std::to_string(j) + "]", acc.c[j], "co-moments",
                                    *range + ", what usable rows make"};
    return std::nullopt;
}

std::optional<codec::MadeEntry> ComomentsOfRows::operator()(const std::vector<EwCov>& accs) const {
    for (std::size_t i = 0; i < accs.size(); ++i)
        if (std::optional<codec::MadeEntry> entry = (*this)(accs[i])) {
            // The index goes in front of the inner place, giving for example [2].c[5].
            entry->place = "[" + std::to_string(i) + "]" + entry->place;
            return entry;
        }
    return std::nullopt;
}

std::optional<std::string> pending_block(const Pending& pd, double w_sum) {
    const std::size_t n_rows = std::min(pd.lam.size(), pd.w.size());
    // An empty block's w_open is a spent block's, set again by its next row.
    if (n_rows == 0) return std::nullopt;
    // Replays the block: the weight so far is decayed by the row's factor, then the row's weight
    // is added. Opening at 4 with two rows of factor 0.5 and weight 1, it goes to 3 and then 2.5.
    double held = pd.w_open;
    for (std::size_t r = 0; r < n_rows; ++r) held = pd.w[r] + pd.lam[r] * held;
    // Twice w_sum, and per row a few units of the subnormal rounding: the
    // flush's sums and w_sum's running one round apart by less.
    const double slack = static_cast<double>(n_rows + 1) * 0x1p-1068;
    // The slack matters where w_sum is close to 0 and doubling it gives almost no room; 2^-1068 is
    // 64 times the smallest subnormal.
    if (held <= 2.0 * w_sum + slack) return std::nullopt;
    return fmt::format("a block that, with the weight held when it opened, decayed to now, weighs about w_sum = {} "
                       "at most (this one weighs {})",
                       w_sum, held);
}

std::optional<std::string> hmm_state(const EwCov& s, const HmmCfg& cfg) {
    if (!(s.w_sum >= 0.0 && s.w_sum <= kTop)) return "with w_sum in [0, inf)";
    const auto n = static_cast<std::size_t>(cfg.n_features);
    // This must come before the loop, which indexes c as an n × n matrix.
    if (s.c.size() != n * n) return std::nullopt;  // the restore's shape check refuses it
    for (std::size_t j = 0; j < n; ++j) {
        const double c = s.c[j * n + j];
        // A variance of exactly 0 passes only if the prior lifts it above 0.
        if (!(c >= 0.0 && plus_scaled(c, cfg.precision_prior, s.precision_scale) > 0.0))
            return "with each c[j][j] at least 0 and c[j][j] + precision_prior * precision_scale above 0";
    }
    // A diagonal covariance needs no more than positive variances, so the factorisation is left to
    // the other kinds.
    if (cfg.covariance == Covariance::Diagonal) return std::nullopt;
    std::vector<double> sigma(n * n);
    ewcov::regularised(s, cfg.precision_prior, n, sigma);
    solve::CholFactor f;
    // Positive variances are not enough for a full matrix: with no prior, rows (1, 2) and (2, 1)
    // pass the loop above but have no Cholesky factor.
    if (!solve::cholesky_factor(sigma, n, f))
        return "with co-moments c that, with precision_prior * precision_scale on the diagonal, are positive definite";
    return std::nullopt;
}

std::optional<std::string> warm_row(std::span<const double> x, double w, const Seen& seen) {
    // The bound of usable values written as usable's words write it.
    const auto words = [&] {
        return "rows of usable values, each with a weight in [0, " +
               (seen.max_weight == kMaxUsable ? std::string("1e100") : float_text(seen.max_weight)) + "]";
    };
    // `usable` here is this namespace's check, so a set result means the value is not usable.
    for (double v : x)
        if (usable(v)) return words();
    if (weight_of_a_row(w, seen)) return words();
    return std::nullopt;
}

}  // namespace tamsel::made
