// Snapshots of the regression accumulator and its live view after a decayed
// snapshot is taken away.
#include <algorithm>
#include <cmath>

#include "core/gaps.hpp"
#include "core/window.hpp"

namespace tamsel::acc {
namespace {

template <class Rows>
void copy_rows(const Rows& from, Rows& to) {
    to.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) to[i].assign(from[i].begin(), from[i].end());
}

template <class Rows>
std::uint64_t row_values(const Rows& rows) noexcept {
    std::uint64_t n = 0;
    for (const auto& r : rows) n += r.size();
    return n;
}

// A target past the end of the snapshot's weights reads as weight 0, so nothing is subtracted for
// it.
double at_or_zero(const std::vector<double>& v, std::size_t i) noexcept {
    return i < v.size() ? v[i] : 0.0;
}

// A zero cross of the accumulator's shape, reusing `out`'s storage.
void zero_cross_like(const Cross& shape, double w, Cross& out) {
    const std::size_t n_targets = shape.my.size();
    const std::size_t k = shape.m.size();
    out.w = w;
    out.m.assign(k, 0.0);
    out.my.assign(n_targets, 0.0);
    out.mj.resize(n_targets);
    out.c.resize(n_targets);
    out.mj_lo.resize(n_targets);
    for (std::size_t t = 0; t < n_targets; ++t) {
        // Rows take the lengths of the shape's own rows, and k only for a target the shape has no
        // row for.
        out.mj[t].assign(t < shape.mj.size() ? shape.mj[t].size() : k, 0.0);
        out.c[t].assign(t < shape.c.size() ? shape.c[t].size() : k, 0.0);
        out.mj_lo[t].assign(out.mj[t].size(), 0.0);
    }
    out.m_lo.assign(k, 0.0);
    out.my_lo.assign(n_targets, 0.0);
}

}  // namespace

// Takes the state as it will weigh after a decay by f. Storage in `out` is reused, so every field
// is overwritten or cleared here; one left out would carry values from an earlier snapshot.
void snapshot_into(const Acc& a, double f, AccSnap& out) {
    const auto& blocks = a.grams.grams;
    out.grams.grams.resize(blocks.size());
    for (std::size_t g = 0; g < blocks.size(); ++g) ewcov::snapshot_into(blocks[g], f, out.grams.grams[g]);
    out.grams.of.assign(a.grams.of.begin(), a.grams.of.end());
    out.wj.resize(a.wj.size());
    for (std::size_t t = 0; t < a.wj.size(); ++t) out.wj[t] = a.wj[t] * f;
    // Means and cross-moments are normalised, so only the weight scales.
    const Cross& c = a.cross;
    out.cross.w = c.w * f;
    out.cross.m.assign(c.m.begin(), c.m.end());
    copy_rows(c.mj, out.cross.mj);
    out.cross.my.assign(c.my.begin(), c.my.end());
    copy_rows(c.c, out.cross.c);
    // The low-order parts are dropped: live_into reads only the main values of a snapshot's cross.
    out.cross.m_lo.clear();
    out.cross.my_lo.clear();
    out.cross.mj_lo.clear();
}

AccSnap snapshot(const Acc& a, double f) {
    AccSnap s;
    snapshot_into(a, f, s);
    return s;
}

// Counts eight bytes per stored value by size, not by capacity, so spare storage in reused vectors
// is not included.
std::uint64_t heap_bytes(const AccSnap& s) noexcept {
    std::uint64_t total = 8;
    for (const Moments& m : s.grams.grams) total += snapshot_bytes(m);
    const Cross& c = s.cross;
    const std::uint64_t values = s.grams.of.size() + s.wj.size() + c.m.size() + c.my.size() +
                                 c.m_lo.size() + c.my_lo.size() + row_values(c.mj) +
                                 row_values(c.c) + row_values(c.mj_lo);
    return total + 8 * values;
}

// Returns false, with `out` untouched, when the snapshot holds no weight. True with every weight 0
// means that the subtraction left nothing.
bool live_weights_into(const Acc& a, const AccSnap& s, double f, LiveWeights& out) {
    if (s.cross.w == 0.0) return false;
    const std::size_t n_targets = a.wj.size();
    const double w = a.cross.w;
    out.total = w - f * s.cross.w;
    out.per_target.assign(n_targets, 0.0);
    // A remainder within 1e-12 of the whole is rounding, not weight. The test is negated so that
    // NaN also lands here. With w = 10, a snapshot weight of 8 and f = 0.5, the total is 6 and the
    // view goes on.
    if (!(std::isfinite(out.total) && out.total > 1e-12 * w)) {
        out.total = 0.0;
        return true;
    }
    for (std::size_t t = 0; t < n_targets; ++t) {
        const double r = a.wj[t] - f * at_or_zero(s.wj, t);
        if (std::isfinite(r) && r > 1e-12 * a.wj[t]) out.per_target[t] = r;
    }
    return true;
}

std::optional<LiveWeights> live_weights(const Acc& a, const AccSnap& s, double f) {
    LiveWeights out;
    if (!live_weights_into(a, s, f, out)) return std::nullopt;
    return out;
}

// Recovers the moments of the rows learned since the snapshot by undoing a weighted merge: whole =
// live + f × snapshot. The cross is solved first, then the Gram blocks, and last the cross-moments
// are checked against the finished blocks. False leaves `out` untouched.
bool live_into(const Acc& a, const AccSnap& s, double f, LiveAcc& out, bool* lost) {
    if (s.cross.w == 0.0) return false;
    const Cross& cr = a.cross;
    const Cross& sc = s.cross;
    const auto& blocks = a.grams.grams;
    const auto& of = a.grams.of;
    const std::size_t n_targets = a.wj.size();
    out.grams.resize(blocks.size());
    out.wj.assign(n_targets, 0.0);

    // The same cut as in live_weights_into, so both report an empty window for the same weights.
    const double total = cr.w - f * sc.w;
    if (!(std::isfinite(total) && total > 1e-12 * cr.w)) {
        for (std::size_t g = 0; g < blocks.size(); ++g) window::emptied_into(blocks[g], out.grams[g]);
        zero_cross_like(cr, 0.0, out.cross);
        return true;
    }

    zero_cross_like(cr, total, out.cross);
    Cross& lc = out.cross;
    // The live mean is the whole's mean moved away from the snapshot's by held weight over live
    // weight. Weight 10 at mean 2 less weight 4 at mean 0.5 leaves weight 6: the shift is 2/3 and
    // the mean 2 + 1.5 × 2/3 = 3.
    const double shift = f * sc.w / total;
    const std::size_t nm = std::min(cr.m.size(), sc.m.size());
    for (std::size_t j = 0; j < nm; ++j) lc.m[j] = cr.m[j] - (sc.m[j] - cr.m[j]) * shift;

    for (std::size_t t = 0; t < n_targets; ++t) {
        const double held = f * at_or_zero(s.wj, t);
        const double r = a.wj[t] - held;
        // A target with no weight left keeps the zeros already written for its weight, means and
        // cross-moments.
        if (!(std::isfinite(r) && r > 1e-12 * a.wj[t])) continue;
        out.wj[t] = r;
        if (t >= sc.mj.size() || t >= sc.c.size() || t >= sc.my.size()) continue;
        const double nt = held / r;
        const double pt = a.wj[t] / r;
        const double dmy = sc.my[t] - cr.my[t];
        const std::size_t n = std::min({cr.c[t].size(), sc.c[t].size(), cr.mj[t].size(),
                                        sc.mj[t].size(), lc.c[t].size(), lc.mj[t].size()});
        for (std::size_t j = 0; j < n; ++j) {
            const double dmj = sc.mj[t][j] - cr.mj[t][j];
            // The last term removes the spread between the two groups' means. Take a snapshot of
            // weight 1 at x = y = 0 and one later row at x = y = 2: the whole has means 1 and c =
            // 1, nt = 1, pt = 2, and both differences are -1. So c = 2 - 0 - 2 = 0, as for a
            // single row, and the mean is 1 + 1 = 2.
            lc.c[t][j] = pt * cr.c[t][j] - nt * sc.c[t][j] - nt * pt * dmj * dmy;
            lc.mj[t][j] = cr.mj[t][j] - nt * dmj;
        }
        lc.my[t] = cr.my[t] - nt * dmy;
    }

    // Each block pairs with the snapshot block its first target used then: a
    // block split off later holds the rows both halves learned before.
    for (std::size_t g = 0; g < blocks.size(); ++g) {
        const std::size_t t = first_target_of(of, g);
        bool done = false;
        if (t < of.size() && t < s.grams.of.size() && s.grams.of[t] < s.grams.grams.size())
            done = window::subtract_snapshot_into(blocks[g], s.grams.grams[s.grams.of[t]], f,
                                                  out.grams[g], lost);
        // A block without a snapshot partner, or whose subtraction reports false, is emptied;
        // `out` may be reused and would otherwise show an earlier view.
        if (!done) window::emptied_into(blocks[g], out.grams[g]);
    }

    // A column the window leaves without variance has no cross-moment either.
    for (std::size_t t = 0; t < n_targets; ++t) {
        if (out.wj[t] == 0.0 || t >= of.size() || of[t] >= out.grams.size()) continue;
        const EwCov& g = out.grams[of[t]];
        // The diagonal is read as j × k + j, which needs the full k × k layout.
        if (g.c.size() != g.k * g.k) continue;
        const std::size_t n = std::min<std::size_t>(g.k, lc.c[t].size());
        for (std::size_t j = 0; j < n; ++j) {
            const double v = g.c[j * g.k + j];
            // A variance that rounding took below 0 counts as 0. NaN matches neither test and
            // leaves the cross-moment alone.
            if ((v < 0.0 ? 0.0 : v) == 0.0) lc.c[t][j] = 0.0;
        }
    }
    return true;
}

bool dwarfed(const Acc& a, std::span<const double> x, std::span<const TargetEntry> targets, bool pairwise) {
    const auto& blocks = a.grams.grams;
    const std::size_t n_blocks = blocks.size();
    const std::uint64_t* of = a.grams.of.data();
    const TargetMoments& tm = a.tm;
    const double* mean = tm.mean.data();
    const double* var = tm.var.data();
    const std::size_t n = std::min({targets.size(), a.grams.of.size(), tm.mean.size(), tm.var.size()});
    // A present target's value against its moments.
    bool hit = false;
    for (std::size_t t = 0; t < n; ++t) {
        const double d = targets[t].value - mean[t];
        // Comparing squares avoids a root. The var > 0 term keeps a target with no spread yet from
        // flagging every value that differs from its mean. An absent target may hold NaN, but
        // `usable` masks it.
        hit |= targets[t].usable & (d * d > window::kDwarfs * var[t]) & (var[t] > 0);
    }
    if (hit) return true;
    // The row against the blocks that learn it: every block under pairwise,
    // else the blocks of the present targets (one whose targets are all
    // absent only decays; targets that share a block mostly follow each
    // other).
    if (pairwise) {
        for (const EwCov& g : blocks)
            if (window::dwarfed(g, x)) return true;
        return false;
    }
    // n_blocks is no block's index, so the first present target is never skipped as a repeat. Only
    // neighbouring repeats are skipped: {0, 0, 1} tests two blocks, {0, 1, 0} tests block 0 twice
    // with the same answer.
    std::size_t last = n_blocks;
    for (std::size_t t = 0; t < n; ++t) {
        if (!targets[t].usable || of[t] == last || of[t] >= n_blocks) continue;
        last = static_cast<std::size_t>(of[t]);
        if (window::dwarfed(blocks[last], x)) return true;
    }
    return false;
}

// Keeps the block layout and the target-to-block map of `a` while zeroing the weights, cross and
// target moments.
void emptied_into(const Acc& a, Acc& out) {
    const auto& blocks = a.grams.grams;
    out.grams.grams.resize(blocks.size());
    for (std::size_t g = 0; g < blocks.size(); ++g) window::emptied_into(blocks[g], out.grams.grams[g]);
    out.grams.of = a.grams.of;
    out.wj.assign(a.wj.size(), 0.0);
    zero_cross_like(a.cross, 0.0, out.cross);
    const std::size_t nt = a.tm.mean.size();
    out.tm.mean.assign(nt, 0.0);
    out.tm.var.assign(nt, 0.0);
    out.tm.q.assign(nt, 0.0);
    out.tm.mean_lo.assign(nt, 0.0);
}

// Every block of `a` is compared with the first block of `b` alone, so the answer covers `b` only
// as far as its blocks are made like its first. An accumulator without blocks matches nothing.
bool made_alike(const Acc& a, const Acc& b) {
    if (a.grams.grams.empty() || b.grams.grams.empty()) return false;
    for (const EwCov& g : a.grams.grams)
        if (!ewcov::made_alike(g, b.grams.grams.front())) return false;
    return true;
}

// Empty only when the snapshot holds no weight; a window with nothing left still gives a view,
// with zero weights.
std::optional<LiveAcc> live(const Acc& a, const AccSnap& s, double f) {
    LiveAcc out;
    if (!live_into(a, s, f, out)) return std::nullopt;
    return out;
}

}  // namespace tamsel::acc
