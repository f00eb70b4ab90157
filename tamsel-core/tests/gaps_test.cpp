/*
 * Checks the decayed, weighted accumulator Acc by computing the same quantities a second way,
 * straight from the rows. Seeded rows go through acc::push, while final_weights and brute derive
 * the expected weights, means and covariances without any recursion over moments. Further tests
 * take snapshots, subtract them again to get a live view of a window, and blend an accumulator
 * with a twin. Tolerances are used where the two routes round differently, exact equality where
 * both sides should do the same arithmetic.
 */
#include "core/gaps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/base/error.hpp"
#include "core/window.hpp"
#include "testing/numbers.hpp"

namespace {

using namespace tamsel;
// Working storage of the updates under test, as the records' owners keep it.
EwCovScratch work;
// One scratch serves accumulators of different sizes across the tests, so a push must not depend
// on what an earlier one left in it.
AccScratch acc_work;
using tamsel::testing::kNaN;

// b is the factor applied to the history when this row arrives; it does not touch the row's own
// weight w.
struct Row {
    std::vector<double> x;
    std::vector<TargetEntry> y;
    double b = 1.0;
    double w = 1.0;
};

// Deterministic rows: k columns (a constant 1 first), n_targets targets
// with gaps, weights in [0, 2] with some zeros, decay factors in (0.9, 1].
std::vector<Row> make_rows(std::size_t n, std::size_t k, std::size_t n_targets,
                           std::uint64_t seed, bool gaps = true) {
    std::uint64_t s = seed;
    // Shifting by 11 keeps the top 53 bits, and the divisor is 2^53, so the result lies in [0, 1)
    // and is exact in a double. The unsigned product wraps, which is well defined.
    auto next = [&s] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.x.push_back(1.0);
        // Column j lies in [j - 1, j + 2), so the columns have different means and centring
        // matters.
        for (std::size_t j = 1; j < k; ++j) r.x.push_back(3 * next() - 1 + double(j));
        for (std::size_t t = 0; t < n_targets; ++t) {
            // The chance of a gap grows with t: for three targets about 1/12, 1/6 and 1/4. With
            // gaps off no number is drawn here, so the same seed gives different rows, not the
            // same rows with the gaps filled.
            const bool present = !gaps || next() > 0.25 * double(t + 1) / double(n_targets);
            // The value is computed even for a missing target, which keeps the later draws
            // independent of the gap. 1 % k keeps the index in range when k is 1.
            const double v = 2 * r.x[1 % k] - r.x[k - 1] + next() + double(t);
            r.y.push_back(present ? target_entry(v) : target_entry(kNaN));
        }
        r.b = 0.9 + 0.1 * next();
        r.w = next() < 0.1 ? 0.0 : 2 * next();
        rows.push_back(std::move(r));
    }
    return rows;
}

// Each row's weight at the end: its own weight times every later decay factor.
std::vector<double> final_weights(const std::vector<Row>& rows) {
    // The walk is backwards, and a row's b joins the product only after its own weight is set,
    // because b decays just the rows before it. With w = 1, 1 and b = 1, 0.5 the result is 0.5, 1.
    std::vector<double> out(rows.size());
    double later = 1.0;
    for (std::size_t i = rows.size(); i-- > 0;) {
        out[i] = rows[i].w * later;
        later *= rows[i].b;
    }
    return out;
}

// Brute-force weighted population of rows [from, n) where `keep` holds:
// weight, sum of squared weights, means of x and y, covariance of x, and
// covariance of x with y.
struct Pop {
    // w and q are plain sums; the means and covariances are divided by w.
    double w = 0, q = 0, my = 0, vy = 0;
    std::vector<double> mx, cxx, cxy;
};
// Three passes, since the means need the total weight and the centred products need the final
// means. When the y results are to be read, keep has to reject the rows where target t is missing.
// If the kept weight is 0, the later passes skip every row, so there is no division by zero and
// the moments stay 0.
template <class Keep>
Pop brute(const std::vector<Row>& rows, const std::vector<double>& fw, std::size_t from,
          std::size_t t, Keep keep) {
    const std::size_t k = rows[0].x.size();
    Pop p;
    p.mx.assign(k, 0);
    p.cxx.assign(k * k, 0);
    p.cxy.assign(k, 0);
    for (std::size_t i = from; i < rows.size(); ++i)
        if (keep(i)) {
            p.w += fw[i];
            p.q += fw[i] * fw[i];
        }
    for (std::size_t i = from; i < rows.size(); ++i) {
        if (!keep(i) || p.w == 0) continue;
        for (std::size_t j = 0; j < k; ++j) p.mx[j] += fw[i] * rows[i].x[j] / p.w;
        if (t < rows[i].y.size()) p.my += fw[i] * rows[i].y[t].value / p.w;
    }
    for (std::size_t i = from; i < rows.size(); ++i) {
        if (!keep(i) || p.w == 0) continue;
        const double dy = t < rows[i].y.size() ? rows[i].y[t].value - p.my : 0.0;
        p.vy += fw[i] * dy * dy / p.w;
        for (std::size_t a = 0; a < k; ++a) {
            const double da = rows[i].x[a] - p.mx[a];
            p.cxy[a] += fw[i] * da * dy / p.w;
            for (std::size_t b = 0; b < k; ++b)
                p.cxx[a * k + b] += fw[i] * da * (rows[i].x[b] - p.mx[b]) / p.w;
        }
    }
    return p;
}

void expect_close(double got, double want, double tol, const char* what) {
    // The bound is relative for large values and absolute near zero: a want of 99 allows 100 ×
    // tol, a want of 0 allows tol.
    EXPECT_NEAR(got, want, tol * (1 + std::fabs(want))) << what;
}

void expect_block_matches(const EwCov& g, const Pop& p, double tol) {
    expect_close(g.w_sum, p.w, tol, "w_sum");
    expect_close(*g.q_sum, p.q, tol, "q_sum");
    const std::size_t k = g.k;
    // A mean is held as a main part plus a small compensation, and the list of compensations may
    // be empty. The sum of the two is what has to match.
    for (std::size_t j = 0; j < k; ++j)
        expect_close(g.m[j] + (g.m_lo.size() == k ? g.m_lo[j] : 0.0), p.mx[j], tol, "mean");
    for (std::size_t j = 0; j < k * k; ++j) expect_close(g.c[j], p.cxx[j], tol, "comoment");
}

// pairwise selects one block shared by the targets; otherwise a target has a block over its own
// rows. block_rows must not change any result, so each form runs with 0 and with 5.
struct Mode {
    bool pairwise;
    std::uint64_t block_rows;
};

// Every Gram block, cross-moment, weight and target moment equals the
// weighted population computed directly from the rows.
TEST(Acc, MatchesBruteForceWeightedGram) {
    const std::size_t k = 4, n_targets = 3;
    const auto rows = make_rows(300, k, n_targets, 7);
    const auto fw = final_weights(rows);
    for (Mode mode : {Mode{false, 0}, Mode{true, 0}, Mode{false, 5}, Mode{true, 5}}) {
        SCOPED_TRACE(::testing::Message() << "pairwise " << mode.pairwise << " block_rows "
                                        << mode.block_rows);
        Acc a = acc::make(n_targets, k, mode.block_rows, false);
        for (const Row& r : rows) acc::push(a, r.x, r.y, mode.pairwise, r.b, r.w, acc_work);
        const auto blocks =
            acc::blocks(a.grams.grams, a.grams.of, a.cross, a.wj, mode.pairwise);
        // The shared block learns a row whichever targets are missing, so it is compared with the
        // population of all rows.
        if (mode.pairwise) {
            ASSERT_EQ(blocks.size(), 1u);
            expect_block_matches(blocks[0].gram, brute(rows, fw, 0, 0, [](std::size_t) { return true; }),
                                 1e-10);
        } else {
            EXPECT_EQ(blocks.size(), n_targets);  // the gaps differ per target
        }
        // Rows without the first target are kept here, so the y side of this population means
        // nothing. Only its weight and its means of x are read.
        const Pop all = brute(rows, fw, 0, 0, [](std::size_t) { return true; });
        expect_close(a.cross.w, all.w, 1e-12, "cross w");
        for (std::size_t j = 0; j < k; ++j)
            expect_close(a.cross.m[j] + a.cross.m_lo[j], all.mx[j], 1e-10, "cross m");
        for (std::size_t t = 0; t < n_targets; ++t) {
            // The per-target figures cover only the rows where that target is usable, in both
            // modes, and so do the means of x in mj.
            const Pop p = brute(rows, fw, 0, t, [&](std::size_t i) { return rows[i].y[t].usable; });
            if (!mode.pairwise) expect_block_matches(blocks[a.grams.of[t]].gram, p, 1e-10);
            expect_close(a.wj[t], p.w, 1e-12, "wj");
            expect_close(a.tm.q[t], p.q, 1e-12, "tm.q");
            expect_close(a.tm.mean[t] + a.tm.mean_lo[t], p.my, 1e-10, "tm.mean");
            expect_close(a.tm.var[t], p.vy, 1e-10, "tm.var");
            expect_close(a.cross.my[t] + a.cross.my_lo[t], p.my, 1e-10, "my");
            // Raw moments undo the centring: the mean of x × y is the covariance plus the product
            // of the means. They are formed from the main parts without the compensation, hence
            // the exact comparison below.
            const auto raw = acc::raw_moments(a.cross, t);
            for (std::size_t j = 0; j < k; ++j) {
                expect_close(a.cross.mj[t][j] + a.cross.mj_lo[t][j], p.mx[j], 1e-10, "mj");
                expect_close(a.cross.c[t][j], p.cxy[j], 1e-10, "c");
                EXPECT_EQ(raw[j], a.cross.c[t][j] + a.cross.mj[t][j] * a.cross.my[t]);
            }
        }
    }
}

// Targets share a block while they have been present in the same rows of weight. The first such
// row where they part must copy the history for the target left behind.
TEST(Acc, OwnRowsSplitsAtTheFirstDivergence) {
    Acc a = acc::make(2, 2, 0, false);
    const std::vector<double> x1 = {1.0, 2.0}, x2 = {1.0, 4.0}, x3 = {1.0, 7.0};
    const std::vector<TargetEntry> both = {target_entry(1), target_entry(2)};
    const std::vector<TargetEntry> first = {target_entry(1), target_entry(kNaN)};
    acc::push(a, x1, both, false, 1.0, 1.0, acc_work);
    acc::push(a, x2, both, false, 0.5, 1.0, acc_work);
    // The same divergence in a weightless row: no split, the block only decays.
    acc::push(a, x3, first, false, 0.5, 0.0, acc_work);
    ASSERT_EQ(a.grams.grams.size(), 1u);
    EXPECT_EQ(a.grams.of, (std::vector<std::uint64_t>{0, 0}));
    // (1 × 0.5 + 1) × 0.5 + 0 = 0.75: the weightless row still decays what came before.
    EXPECT_DOUBLE_EQ(a.grams.grams[0].w_sum, 0.75);
    // A copy, not a reference: the next push adds a block, which may move the vector's storage.
    const EwCov before = a.grams.grams[0];
    // The first row of weight where only the first target is present splits.
    acc::push(a, x3, first, false, 0.5, 1.0, acc_work);
    ASSERT_EQ(a.grams.grams.size(), 2u);
    EXPECT_EQ(a.grams.of, (std::vector<std::uint64_t>{0, 1}));
    const EwCov& moved = a.grams.grams[1];
    EXPECT_EQ(moved.w_sum, 0.5 * before.w_sum);  // decayed history, without the row
    EXPECT_EQ(moved.m, before.m);
    EXPECT_EQ(moved.c, before.c);
    // The row was not learned by the block that split off, so its count stays while its weight
    // decays.
    EXPECT_EQ(moved.rows_learned, before.rows_learned);
    // The first target's block decays and learns the row: 0.375 + 1 = 1.375.
    EXPECT_DOUBLE_EQ(a.grams.grams[0].w_sum, 0.5 * 0.75 + 1.0);
    EXPECT_EQ(acc::targets_of(a.grams.of, 1), (std::vector<std::uint64_t>{1}));
    // After the split both blocks are named by a target, which a valid shape requires.
    EXPECT_TRUE(acc::fits(a, 2, 2));
}

TEST(Acc, AbsentAndWeightlessTargetsOnlyDecay) {
    // Pairwise, every target absent: the block still learns the row.
    Acc a = acc::make(2, 2, 0, false);
    const std::vector<TargetEntry> both = {target_entry(1), target_entry(3)};
    // 1e101 is finite but counts as missing here, just like NaN.
    const std::vector<TargetEntry> none = {target_entry(kNaN), target_entry(1e101)};
    acc::push(a, std::vector<double>{1, 2}, both, true, 1.0, 2.0, acc_work);
    acc::push(a, std::vector<double>{1, 4}, none, true, 0.5, 1.0, acc_work);
    // 2 × 0.5 + 1 = 2: the pairwise block takes the row although no target is present.
    EXPECT_EQ(a.grams.grams[0].w_sum, 2.0);
    // The first row has decayed to weight 1, level with the second, so the mean of 2 and 4 is 3.
    EXPECT_EQ(a.grams.grams[0].m[1], 3.0);
    // The targets learn nothing from the second row, so their weight just halves, from 2 to 1.
    EXPECT_EQ(a.wj, (std::vector<double>{1.0, 1.0}));
    // A squared weight decays by b²: 2² × 0.5² = 1.
    EXPECT_EQ(a.tm.q, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(a.cross.w, 2.0);

    // A present target in a row of weight 0: moments stay, wj and q decay by b and b².
    Acc z = acc::make(1, 2, 0, false);
    // Two rows with different targets come first, so the moments are not zero and an unwanted
    // change to them would show.
    acc::push(z, std::vector<double>{1, 2}, std::vector<TargetEntry>{target_entry(5)}, false, 1,
              2.0, acc_work);
    acc::push(z, std::vector<double>{1, 8}, std::vector<TargetEntry>{target_entry(1)}, false, 1,
              1.0, acc_work);
    const Acc kept = z;
    // The outlying target -40 and the new x = 9 would shift the means visibly if a row of weight 0
    // were learned.
    acc::push(z, std::vector<double>{1, 9}, std::vector<TargetEntry>{target_entry(-40)}, false,
              0.5, 0.0, acc_work);
    EXPECT_EQ(z.cross.mj, kept.cross.mj);
    EXPECT_EQ(z.cross.c, kept.cross.c);
    EXPECT_EQ(z.cross.my, kept.cross.my);
    EXPECT_EQ(z.tm.mean, kept.tm.mean);
    EXPECT_EQ(z.tm.var, kept.tm.var);
    EXPECT_EQ(z.wj[0], 0.5 * kept.wj[0]);
    EXPECT_EQ(z.tm.q[0], 0.25 * kept.tm.q[0]);
    EXPECT_EQ(z.cross.m, kept.cross.m);
}

TEST(Acc, SnapshotAndHeapEstimate) {
    Acc a = acc::make(2, 3, 0, true);
    const auto rows = make_rows(10, 3, 2, 3);
    for (const Row& r : rows) acc::push(a, r.x, r.y, false, r.b, r.w, acc_work);
    // The factor scales the weights and, squared, the sums of squared weights. Means and
    // covariances do not depend on a common scale and are copied as they are.
    AccSnap s = acc::snapshot(a, 0.5);
    EXPECT_EQ(s.cross.w, 0.5 * a.cross.w);
    EXPECT_EQ(s.cross.m, a.cross.m);
    EXPECT_EQ(s.cross.c, a.cross.c);
    // A snapshot carries no compensation: its means are the main parts alone.
    EXPECT_TRUE(s.cross.m_lo.empty() && s.cross.my_lo.empty() && s.cross.mj_lo.empty());
    EXPECT_EQ(s.wj[1], 0.5 * a.wj[1]);
    ASSERT_EQ(s.grams.grams.size(), a.grams.grams.size());
    EXPECT_EQ(s.grams.grams[0].w, 0.5 * a.grams.grams[0].w_sum);
    EXPECT_EQ(*s.grams.grams[0].q, 0.25 * *a.grams.grams[0].q_sum);
    EXPECT_EQ(s.grams.grams[0].rows, a.grams.grams[0].rows_learned);
    // 8 + per block (8 × (3 + 9) + 24) + 8 × (of 2 + wj 2 + m 3 + my 2 + mj 6 + c 6).
    const std::uint64_t blocks = s.grams.grams.size();
    // A block takes 8 × 12 + 24 = 120 bytes and the lists hold 2 + 2 + 3 + 2 + 6 + 6 = 21 numbers,
    // so two blocks give 8 + 240 + 168 = 416.
    EXPECT_EQ(acc::heap_bytes(s), 8 + blocks * 120 + 8 * 21);
    // Reusing a snapshot's storage gives the same snapshot.
    Acc other = acc::make(2, 3, 0, true);
    const auto more = make_rows(30, 3, 2, 8);
    for (const Row& r : more) acc::push(other, r.x, r.y, false, r.b, r.w, acc_work);
    // The storage to be reused starts with another accumulator's data, so anything snapshot_into
    // failed to overwrite would show up below.
    AccSnap reused = acc::snapshot(other, 1.0);
    acc::snapshot_into(a, 0.5, reused);
    EXPECT_EQ(reused.cross.mj, s.cross.mj);
    EXPECT_EQ(reused.grams.of, s.grams.of);
    EXPECT_EQ(acc::heap_bytes(reused), acc::heap_bytes(s));
}

// The live view equals the weighted population of the rows learned since the
// snapshot, block by block and target by target.
TEST(AccLive, MatchesBruteForceOverTheWindow) {
    const std::size_t k = 3, n_targets = 2, n = 120, from = 70;
    const auto rows = make_rows(n, k, n_targets, 11);
    const auto fw = final_weights(rows);
    for (bool pairwise : {false, true}) {
        SCOPED_TRACE(pairwise);
        Acc a = acc::make(n_targets, k, 0, true);
        AccSnap snap;
        for (std::size_t i = 0; i < n; ++i) {
            // The snapshot must come before row 70 is pushed and takes that row's b, so it holds
            // rows 0 to 69 as they weigh once row 70 has arrived.
            if (i == from) snap = acc::snapshot(a, rows[i].b);
            acc::push(a, rows[i].x, rows[i].y, pairwise, rows[i].b, rows[i].w, acc_work);
        }
        // f brings the snapshot forward to the last row. It starts from row 71, because the b of
        // row 70 is already in the snapshot; counting it twice would subtract too little.
        double f = 1.0;
        for (std::size_t i = from + 1; i < n; ++i) f *= rows[i].b;
        auto live = acc::live(a, snap, f);
        ASSERT_TRUE(live);
        // The weights alone can be had without building the whole view, and they must agree with
        // it.
        auto weights = acc::live_weights(a, snap, f);
        ASSERT_TRUE(weights);
        // The expected window starts at the row pushed right after the snapshot, with the weights
        // it has at the end of the whole run.
        const Pop all = brute(rows, fw, from, 0, [](std::size_t) { return true; });
        expect_close(live->cross.w, all.w, 1e-10, "w");
        expect_close(weights->total, all.w, 1e-10, "total");
        for (std::size_t j = 0; j < k; ++j) expect_close(live->cross.m[j], all.mx[j], 1e-9, "m");
        for (std::size_t t = 0; t < n_targets; ++t) {
            const Pop p = brute(rows, fw, from, t, [&](std::size_t i) { return rows[i].y[t].usable; });
            expect_close(live->wj[t], p.w, 1e-10, "wj");
            expect_close(weights->per_target[t], p.w, 1e-10, "live weight");
            expect_close(live->cross.my[t], p.my, 1e-9, "my");
            for (std::size_t j = 0; j < k; ++j) {
                expect_close(live->cross.mj[t][j], p.mx[j], 1e-9, "mj");
                // The constant column has no variance in the window: its cross-moment is 0.
                if (j == 0)
                    EXPECT_EQ(live->cross.c[t][j], 0.0);
                else
                    expect_close(live->cross.c[t][j], p.cxy[j], 1e-9, "c");
            }
            // The view keeps the accumulator's block numbers, so the accumulator's own map finds
            // the block of a target.
            const EwCov& g = live->grams[a.grams.of[t]];
            // In pairwise mode the block covers every row of the window; otherwise it covers those
            // where target t is present.
            const Pop gp = pairwise ? all : p;
            expect_close(g.w_sum, gp.w, 1e-10, "block w");
            for (std::size_t j = 0; j < k; ++j) expect_close(g.m[j], gp.mx[j], 1e-9, "block m");
            for (std::size_t j = 0; j < k * k; ++j) expect_close(g.c[j], gp.cxx[j], 1e-9, "block c");
        }
    }
}

TEST(AccLive, EmptySnapshotAndExpiredWindow) {
    Acc a = acc::make(2, 2, 0, true);
    // Taken before any row, so its weight is 0 and the factor 0.9 has no effect.
    const AccSnap empty = acc::snapshot(a, 0.9);
    // Without gaps the targets stay together in one block.
    const auto rows = make_rows(20, 2, 2, 5, false);
    for (const Row& r : rows) acc::push(a, r.x, r.y, false, r.b, r.w, acc_work);
    // A snapshot of weight exactly 0 gives no view: the caller reads the accumulator.
    EXPECT_FALSE(acc::live(a, empty, 1.0));
    EXPECT_FALSE(acc::live_weights(a, empty, 1.0));

    // A snapshot that holds (almost) everything: the whole view is empty.
    AccSnap all = acc::snapshot(a, 1.0);
    auto live = acc::live(a, all, 1.0);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->cross.w, 0.0);
    EXPECT_EQ(live->wj, (std::vector<double>{0.0, 0.0}));
    // An empty window keeps its blocks, with weight 0 and zero co-moments, so a block number stays
    // usable as an index.
    ASSERT_EQ(live->grams.size(), a.grams.grams.size());
    EXPECT_EQ(live->grams[0].w_sum, 0.0);
    EXPECT_EQ(live->grams[0].c, (std::vector<double>(4, 0.0)));
    EXPECT_EQ(live->grams[0].runs.off, a.grams.grams[0].runs.off);
    auto w = acc::live_weights(a, all, 1.0);
    EXPECT_EQ(w->total, 0.0);
    EXPECT_EQ(w->per_target, (std::vector<double>{0.0, 0.0}));
}

TEST(AccBlend, ShrinkOneTakesTheTwinAndZeroChangesNothing) {
    const auto rows = make_rows(50, 3, 2, 9);
    Acc main = acc::make(2, 3, 0, false), twin = acc::make(2, 3, 0, false);
    // The twin sees the same rows but decays by the square root of b. As b is at most 1, it keeps
    // more of the old rows, and the two states differ.
    for (const Row& r : rows) {
        acc::push(main, r.x, r.y, false, r.b, r.w, acc_work);
        acc::push(twin, r.x, r.y, false, std::sqrt(r.b), r.w, acc_work);
    }
    // session_blend writes its result into its first argument, so each shrink gets its own copy.
    Acc same = main;
    // A shrink of 0 reports false and leaves the state alone; a shrink above 0 that changes it
    // reports true.
    EXPECT_FALSE(acc::session_blend(same, twin, 0.0, work));
    EXPECT_EQ(same.cross.c, main.cross.c);
    EXPECT_EQ(same.wj, main.wj);

    Acc blended = main;
    EXPECT_TRUE(acc::session_blend(blended, twin, 1.0, work));
    ASSERT_EQ(blended.grams.grams.size(), twin.grams.grams.size());
    for (std::size_t g = 0; g < twin.grams.grams.size(); ++g) {
        const EwCov& b = blended.grams.grams[g];
        // The two accumulators may number their blocks differently, so the matching block is found
        // through a target that the blended one serves.
        const EwCov& h = twin.grams.grams[twin.grams.of[acc::targets_of(blended.grams.of, g)[0]]];
        EXPECT_EQ(b.m, h.m);
        EXPECT_EQ(b.c, h.c);
        EXPECT_EQ(b.w_sum, h.w_sum);
        // The blend writes the means anew, so the old compensation no longer applies. The lists
        // are zeroed but keep their length.
        EXPECT_EQ(b.m_lo, std::vector<double>(3, 0.0));
    }
    EXPECT_EQ(blended.wj, twin.wj);
    EXPECT_EQ(blended.tm.mean, twin.tm.mean);
    EXPECT_EQ(blended.tm.var, twin.tm.var);
    EXPECT_EQ(blended.tm.q, twin.tm.q);
    EXPECT_EQ(blended.tm.mean_lo, (std::vector<double>{0, 0}));
    EXPECT_EQ(blended.cross.w, twin.cross.w);
    EXPECT_EQ(blended.cross.m, twin.cross.m);
    EXPECT_EQ(blended.cross.mj, twin.cross.mj);
    EXPECT_EQ(blended.cross.my, twin.cross.my);
    EXPECT_EQ(blended.cross.c, twin.cross.c);
    EXPECT_EQ(blended.cross.my_lo, (std::vector<double>{0, 0}));
    EXPECT_EQ(blended.cross.m_lo, std::vector<double>(3, 0.0));
}

// Pooling half of each population equals the population of both row sets with
// halved weights, computed directly.
TEST(AccBlend, HalfShrinkPoolsThePopulations) {
    // No gaps and pairwise pushes leave a single block on each side, so one population describes
    // the whole state.
    const auto r1 = make_rows(40, 2, 1, 21, false);
    const auto r2 = make_rows(40, 2, 1, 22, false);
    Acc main = acc::make(1, 2, 0, false), twin = acc::make(1, 2, 0, false);
    for (const Row& r : r1) acc::push(main, r.x, r.y, true, r.b, r.w, acc_work);
    for (const Row& r : r2) acc::push(twin, r.x, r.y, true, r.b, r.w, acc_work);
    ASSERT_TRUE(acc::session_blend(main, twin, 0.5, work));
    std::vector<Row> both = r1;
    both.insert(both.end(), r2.begin(), r2.end());
    // Each set is weighted by its own decay factors before the two are joined. Running
    // final_weights over the joined rows would let the second set's factors shrink the first.
    std::vector<double> fw = final_weights(r1);
    const auto fw2 = final_weights(r2);
    fw.insert(fw.end(), fw2.begin(), fw2.end());
    // A shrink of 0.5 gives both sides the share 0.5.
    for (double& v : fw) v *= 0.5;
    Pop p = brute(both, fw, 0, 0, [](std::size_t) { return true; });
    expect_close(main.cross.w, p.w, 1e-12, "w");
    expect_close(main.wj[0], p.w, 1e-12, "wj");
    expect_close(main.tm.mean[0], p.my, 1e-10, "mean");
    expect_close(main.tm.var[0], p.vy, 1e-10, "var");
    expect_close(main.cross.my[0], p.my, 1e-10, "my");
    for (std::size_t j = 0; j < 2; ++j) {
        expect_close(main.cross.m[j], p.mx[j], 1e-10, "m");
        expect_close(main.cross.c[0][j], p.cxy[j], 1e-10, "c");
    }
    // Sums of squared weights are mixed by the shares, not pooled.
    const Acc before = [&] {
        Acc m = acc::make(1, 2, 0, false);
        for (const Row& r : r1) acc::push(m, r.x, r.y, true, r.b, r.w, acc_work);
        return m;
    }();
    const EwCov& g0 = before.grams.grams[0];
    const EwCov& h0 = twin.grams.grams[0];
    // The shares follow the halved weights: block weights of 3 and 1 would give 0.75 and 0.25.
    const double a0 = 0.5 * g0.w_sum / (0.5 * g0.w_sum + 0.5 * h0.w_sum);
    const double a1 = 0.5 * h0.w_sum / (0.5 * g0.w_sum + 0.5 * h0.w_sum);
    EXPECT_EQ(*main.grams.grams[0].q_sum, a0 * *g0.q_sum + a1 * *h0.q_sum);
    // The blended value, already checked above, is put in as the expected one, so the block
    // comparison tests the weight, means and co-moments against the pooled rows.
    p.q = *main.grams.grams[0].q_sum;
    expect_block_matches(main.grams.grams[0], p, 1e-10);
}

// The blended co-moments are a0 × g.c + a1 × h.c + a0 × a1 × d dᵀ with the
// entry di × dj of the outer product formed first: written out here from the
// blocks before the blend, entry by entry, and therefore exactly symmetric.
TEST(AccBlend, BlockCoMomentsTermByTerm) {
    const auto r1 = make_rows(30, 3, 1, 31, false);
    const auto r2 = make_rows(30, 3, 1, 32, false);
    Acc main = acc::make(1, 3, 0, false), twin = acc::make(1, 3, 0, false);
    for (const Row& r : r1) acc::push(main, r.x, r.y, true, r.b, r.w, acc_work);
    // The extra 0.8 makes the twin forget faster, so the two weights, and hence the shares, are
    // unequal.
    for (const Row& r : r2) acc::push(twin, r.x, r.y, true, 0.8 * r.b, r.w, acc_work);
    // Copies, because the blend overwrites main's block.
    const EwCov g = main.grams.grams[0], h = twin.grams.grams[0];
    const double shrink = 0.37;
    ASSERT_TRUE(acc::session_blend(main, twin, shrink, work));
    const double b0 = (1 - shrink) * g.w_sum, b1 = shrink * h.w_sum;
    const double a0 = b0 / (b0 + b1), a1 = b1 / (b0 + b1);
    const EwCov& got = main.grams.grams[0];
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            const double di = g.m[i] - h.m[i], dj = g.m[j] - h.m[j];
            // The brackets matter: floating-point products depend on their grouping, and the
            // comparison is exact. di × dj equals dj × di to the bit, so this grouping also gives
            // equal entries on both sides of the diagonal.
            const double want = a0 * g.c[i * 3 + j] + a1 * h.c[i * 3 + j] + (a0 * a1) * (di * dj);
            EXPECT_EQ(got.c[i * 3 + j], want) << i << " " << j;
            EXPECT_EQ(got.c[i * 3 + j], got.c[j * 3 + i]) << i << " " << j;
        }
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(got.m[j], a0 * g.m[j] + a1 * h.m[j]);
    EXPECT_EQ(got.w_sum, b0 + b1);
    // The prior scale is mixed by the shrink alone, unlike the means, which use the shares that
    // also count the weights.
    EXPECT_EQ(got.prior_scale, (1 - shrink) * g.prior_scale + shrink * h.prior_scale);
}

TEST(Acc, RefusesAShapeThatCannotBeHeld) {
    // 2^40 targets with 2^30 columns need 2^70 entries, and a block of 2^33 columns needs 2^66.
    // Both counts overflow 64 bits, so make has to refuse before it sizes any list from a wrapped
    // product.
    EXPECT_THROW(acc::make(std::size_t{1} << 40, std::size_t{1} << 30, 0, false), Refusal);
    EXPECT_THROW(acc::make(1, std::size_t{1} << 33, 0, false), Refusal);
}

TEST(AccRestore, UpgradeAndShapeCheck) {
    // In the old form mj holds the deviation from the mean m. The upgrade adds m back, 2.0 + 0.5 =
    // 2.5, and starts the compensation at zero.
    Cross old;
    old.m = {2.0};
    old.mj = {{0.5}};
    acc::upgrade_deviation(old);
    EXPECT_EQ(old.mj, (std::vector<std::vector<double>>{{2.5}}));
    EXPECT_EQ(old.mj_lo, (std::vector<std::vector<double>>{{0.0}}));

    Acc a = acc::make(2, 3, 0, false);
    EXPECT_TRUE(acc::fits(a, 2, 3));
    EXPECT_FALSE(acc::fits(a, 3, 3));
    EXPECT_FALSE(acc::fits(a, 2, 4));
    Acc no_lo = a;
    // An empty compensation list is a valid shape, since such a state can be carried on from zero.
    no_lo.cross.mj_lo.clear();
    EXPECT_TRUE(acc::fits(no_lo, 2, 3));
    Acc orphan = a;
    orphan.grams.grams.push_back(orphan.grams.grams[0]);  // no target names block 1
    EXPECT_FALSE(acc::fits(orphan, 2, 3));
    Acc past = a;
    // Target 1 now names block 5 while only block 0 exists, so a lookup would read past the end.
    past.grams.of[1] = 5;
    EXPECT_FALSE(acc::fits(past, 2, 3));
    Acc short_var = a;
    short_var.tm.var.pop_back();
    EXPECT_FALSE(acc::fits(short_var, 2, 3));
    Acc short_row = a;
    // The number of rows still matches the targets, so the length of each inner list has to be
    // checked too.
    short_row.cross.c[1].pop_back();
    EXPECT_FALSE(acc::fits(short_row, 2, 3));
    // A restored state with empty compensation lists learns as usual.
    no_lo.cross.m_lo.clear();
    no_lo.cross.my_lo.clear();
    no_lo.tm.mean_lo.clear();
    const auto rows = make_rows(5, 3, 2, 4);
    // The pushes must work with the missing lists, and the check below shows them restored to one
    // per target.
    for (const Row& r : rows) acc::push(no_lo, r.x, r.y, false, r.b, r.w, acc_work);
    EXPECT_EQ(no_lo.cross.mj_lo.size(), 2u);
}

}  // namespace
