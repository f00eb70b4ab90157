// Incremental k-means against a reference written over the stored rows:
// decayed weighted sums per cluster give each centre, its weight and its
// spread, and each row's outputs are its distances to those centres. Then
// the warm-up (buffering, the bulk filter before seeding), far rows, a merge
// that frees a slot for a new cluster, a revival, a cluster the rows left
// behind brought back, the typical radius beside a radius far above the
// others, radii every row of a window lies beyond, and the rows that are not
// learned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/kmeans.hpp"
#include "core/base/error.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

// Rows around three centres in turn, uneven steps and weights.
std::vector<Row> blob_rows(std::size_t n, unsigned seed) {
    static const double centre[3][2] = {{0, 0}, {4, 0}, {0, 4}};
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const auto& c = centre[r % 3];
        rows.push_back({{c[0] + 0.3 * d.z(), c[1] + 0.3 * d.z()}, {}, d.dt(r), d.w()});
    }
    return rows;
}

KMeansCfg plain_cfg() {
    KMeansCfg c;
    c.n_features = 2;
    c.k = 3;
    c.decay = Lam{0.97};
    c.min_periods = 0.0;
    c.warm_rows = 9;
    c.seed_rule = SeedRule::First;
    c.update_every = 1;
    c.split_merge = 0.0;
    c.standardize = false;
    return c;
}

// The plain configuration with k clusters seeded from k rows, a half-life
// of 5, and split/merge passes every `every` rows that revive a cluster
// below dead_frac of an even share.
KMeansCfg passes_cfg(std::uint64_t k, std::uint32_t every, double dead_frac) {
    KMeansCfg c = plain_cfg();
    c.k = k;
    c.warm_rows = k;
    c.decay = Halflife{5.0};
    c.split_merge = 0.5;
    c.split_merge_every = every;
    c.dead_frac = dead_frac;
    return c;
}

double sq(const std::vector<double>& x, const std::vector<long double>& c) {
    long double s = 0;
    for (std::size_t f = 0; f < x.size(); ++f) s += (x[f] - c[f]) * (x[f] - c[f]);
    return static_cast<double>(s);
}

// The clusters as decayed weighted sums over their rows: Σw·x, Σw and
// Σw·d², d² taken to the centre as it stood when the row came.
struct RefCluster {
    std::vector<long double> sum;
    long double w = 0, r2w = 0;
    std::vector<long double> centre;
};

TEST(KMeans, CentresAreTheDecayedWeightedMeansOfTheirRows) {
    std::vector<Row> rows = blob_rows(240, 3);
    rows[40].x[1] = kNaN;  // not learned, but decays
    rows[41].w = 0.0;      // scored, not learned
    const KMeansCfg cfg = plain_cfg();
    KMeans m(cfg);

    std::vector<std::vector<double>> held;
    std::vector<long double> held_w;
    std::vector<RefCluster> ref;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const long double f = std::pow(0.97L, static_cast<long double>(row.dt));
        for (auto& hw : held_w) hw *= f;
        for (auto& c : ref) {
            for (auto& s : c.sum) s *= f;
            c.w *= f;
            c.r2w *= f;
        }
        const std::vector<double> out = values(learn(m, row));
        const bool finite = std::isfinite(row.x[0]) && std::isfinite(row.x[1]);
        if (ref.empty() || !finite) {
            for (double v : out) EXPECT_TRUE(std::isnan(v)) << r;
        } else {
            std::vector<std::pair<double, std::size_t>> d;
            for (std::size_t j = 0; j < ref.size(); ++j) d.push_back({sq(row.x, ref[j].centre), j});
            std::sort(d.begin(), d.end());
            EXPECT_EQ(out[0], static_cast<double>(d[0].second)) << r;
            EXPECT_NEAR(out[1], std::sqrt(d[0].first), 1e-11) << r;
            EXPECT_NEAR(out[2], std::sqrt(d[1].first), 1e-11) << r;
        }
        if (!finite || !(row.w > 0)) continue;
        if (ref.empty()) {
            held.push_back(row.x);
            held_w.push_back(row.w);
            if (held.size() < 9) continue;
            // Seeded with the first three rows (all distinct); each held row
            // goes to its nearest seed.
            ref.resize(3);
            for (std::size_t j = 0; j < 3; ++j) ref[j].sum.assign(2, 0);
            for (std::size_t i = 0; i < held.size(); ++i) {
                std::size_t best = 0;
                double bd = kInf;
                for (std::size_t j = 0; j < 3; ++j) {
                    const double dj = sq(held[i], {held[j][0], held[j][1]});
                    if (dj < bd) bd = dj, best = j;
                }
                for (int c = 0; c < 2; ++c) ref[best].sum[c] += held_w[i] * held[i][c];
                ref[best].w += held_w[i];
                ref[best].r2w += held_w[i] * bd;
            }
        } else {
            std::size_t best = 0;
            for (std::size_t j = 1; j < 3; ++j)
                if (sq(row.x, ref[j].centre) < sq(row.x, ref[best].centre)) best = j;
            const double d2 = sq(row.x, ref[best].centre);
            for (int c = 0; c < 2; ++c) ref[best].sum[c] += row.w * row.x[c];
            ref[best].w += row.w;
            ref[best].r2w += row.w * d2;
        }
        for (auto& c : ref) c.centre = {c.sum[0] / c.w, c.sum[1] / c.w};
    }
    ASSERT_EQ(m.clusters.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        const ClusterSummary& c = m.clusters[j];
        EXPECT_NEAR(c.n, static_cast<double>(ref[j].w), 1e-12 * c.n);
        EXPECT_NEAR(c.c[0], static_cast<double>(ref[j].centre[0]), 1e-12);
        EXPECT_NEAR(c.c[1], static_cast<double>(ref[j].centre[1]), 1e-12);
        EXPECT_NEAR(c.r2, static_cast<double>(ref[j].r2w / ref[j].w), 1e-12);
    }
    EXPECT_EQ(*coef_rows(m), (std::vector<std::vector<double>>{m.clusters[0].c, m.clusters[1].c, m.clusters[2].c}));
}

TEST(KMeans, StandardisedDistancesUseTheMomentsWeights) {
    KMeansCfg cfg = plain_cfg();
    cfg.standardize = true;
    cfg.scale_floor = 0.1;
    KMeans m(cfg);
    std::vector<Row> rows = blob_rows(120, 8);
    for (Row& r : rows) r.x[1] *= 100.0;
    for (const Row& row : rows) {
        const std::vector<double> mw(m.mw.begin(), m.mw.end());
        const auto centres = coef_rows(m);
        const std::vector<double> out = values(learn(m, row));
        if (!centres) continue;
        double best = kInf;
        for (const auto& c : *centres) {
            double d2 = 0;
            for (int f = 0; f < 2; ++f) d2 += mw[f] * (row.x[f] - c[f]) * (row.x[f] - c[f]);
            best = std::min(best, d2);
        }
        EXPECT_NEAR(out[1], std::sqrt(best), 1e-12);
    }
    // The weights are the inverse short-run variances (floored by the long-run ones).
    for (int f = 0; f < 2; ++f) {
        const double v = std::max(cfg.scale_floor * m.moments.var_long()[f], m.moments.var()[f]);
        EXPECT_DOUBLE_EQ(m.mw[f], 1.0 / v);
    }
}

TEST(KMeans, WarmUpWaitsForKLearnableRowsAndTheSeedingRowStaysUnscored) {
    KMeansCfg cfg = plain_cfg();
    cfg.k = 4;
    cfg.warm_rows = 2;  // fewer than k: k rows are held
    KMeans m(cfg);
    const std::vector<Row> rows = blob_rows(6, 1);
    std::vector<Row> fed;
    for (std::size_t r = 0; r < 4; ++r) {
        // A row that is not learnable is not held.
        Row nan_row = rows[r];
        nan_row.x[0] = kNaN;
        learn(m, nan_row);
        Row light = rows[r];
        light.w = -1.0;
        for (double v : values(learn(m, light))) EXPECT_TRUE(std::isnan(v));
        for (double v : values(learn(m, rows[r]))) EXPECT_TRUE(std::isnan(v)) << r;
        EXPECT_EQ(m.clusters.empty(), r < 3) << r;
    }
    EXPECT_TRUE(m.buf.empty() && m.buf_w.empty());
    const std::vector<double> next = values(learn(m, rows[4]));
    EXPECT_FALSE(std::isnan(next[0]));
    // k = 1 reports no second distance.
    KMeansCfg one = plain_cfg();
    one.k = 1;
    one.warm_rows = 1;
    KMeans single(one);
    learn(single, rows[0]);
    const std::vector<double> out = values(learn(single, rows[1]));
    EXPECT_EQ(out[0], 0.0);
    EXPECT_TRUE(std::isnan(out[2]));
}

TEST(KMeans, RowsBeyondMinPeriodsAreScoredAndUnlearnableRowsStillDecay) {
    KMeansCfg cfg = plain_cfg();
    cfg.min_periods = 1e9;
    KMeans m(cfg);
    for (const Row& row : blob_rows(30, 2)) learn(m, row);
    ASSERT_FALSE(m.clusters.empty());
    for (double v : values(learn(m, blob_rows(1, 4)[0]))) EXPECT_TRUE(std::isnan(v));
    // A NaN row decays every weight by its factor and learns nothing.
    const KMeans before = m;
    Row nan_row = blob_rows(1, 4)[0];
    nan_row.x[0] = kNaN;
    nan_row.dt = 2.0;
    learn(m, nan_row);
    const double f = std::pow(0.97, 2.0);
    EXPECT_DOUBLE_EQ(m.moments.w, before.moments.w * f);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_DOUBLE_EQ(m.clusters[j].n, before.clusters[j].n * f);
        EXPECT_EQ(m.clusters[j].c, before.clusters[j].c);
    }
    EXPECT_EQ(m.rows, before.rows);
}

// Two groups of rows and a far outlier: the bulk filter keeps the outlier
// from taking a centre, and it lands in a far summary instead.
TEST(KMeans, SeedingSetsFarRowsAside) {
    KMeansCfg cfg = plain_cfg();
    cfg.k = 2;
    cfg.warm_rows = 12;
    cfg.seed_rule = SeedRule::Farthest;
    cfg.split_merge = 0.5;
    cfg.decay = Halflife{kInf};
    KMeans m(cfg);
    std::vector<Row> rows;
    for (int i = 0; i < 11; ++i) {
        const double base = i < 5 ? 0.0 : 10.0;
        rows.push_back({{base + 0.1 * (i % 3), 0.2 * (i % 2)}, {}, 1.0, 1.0 + i % 2});
    }
    rows.insert(rows.begin() + 7, Row{{1000.0, 1000.0}, {}, 1.0, 1.0});
    for (const Row& row : rows) learn(m, row);
    ASSERT_EQ(m.clusters.size(), 2u);
    // Each centre is the weighted mean of its group alone.
    for (int g = 0; g < 2; ++g) {
        double sw = 0, sx = 0, sy = 0;
        for (const Row& row : rows)
            if (row.x[0] < 500 && (row.x[0] < 5) == (g == 0)) sw += row.w, sx += row.w * row.x[0], sy += row.w * row.x[1];
        const auto& c = m.clusters[g].c;
        EXPECT_NEAR(c[0], sx / sw, 1e-12) << g;
        EXPECT_NEAR(c[1], sy / sw, 1e-12) << g;
        EXPECT_DOUBLE_EQ(m.clusters[g].n, sw);
    }
    EXPECT_EQ(m.far[1].n, 1.0);
    EXPECT_EQ(m.far[1].c, (std::vector<double>{1000.0, 1000.0}));
    EXPECT_EQ(m.far_rows, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(m.window_w, 17.0);  // every held row's weight
}

// Three clusters seeded on top of each other, then rows far away: at the
// next pass two of the overlapping clusters merge and the freed slot starts
// a cluster at the far rows.
TEST(KMeans, AMergeFreesASlotForTheFarRows) {
    KMeansCfg cfg = plain_cfg();
    cfg.warm_rows = 3;
    cfg.decay = Halflife{kInf};
    cfg.split_merge = 5.0;  // clusters overlapping this much merge
    cfg.split_merge_every = 60;
    cfg.dead_frac = 0.0;
    KMeans m(cfg);
    const auto near = [](int i) { return Row{{0.1 * (i % 3) + 0.01 * (i % 7), 0.05 * (i % 5)}, {}, 1.0, 1.0}; };
    int i = 0;
    for (; i < 45; ++i) learn(m, near(i));
    ASSERT_EQ(m.clusters.size(), 3u);
    EXPECT_LT(m.far_cut, kInf);  // every cluster is mature
    for (int j = 0; j < 10; ++j, ++i) learn(m, Row{{100.0, 100.0}, {}, 1.0, 1.0});
    EXPECT_EQ(m.n_merges, 0u);
    // The pass comes with the 60th learned row after seeding.
    for (; i < 62; ++i) learn(m, near(i));
    EXPECT_EQ(m.n_merges, 0u);
    learn(m, near(i++));
    EXPECT_EQ(m.n_merges, 1u);
    EXPECT_EQ(m.n_dead, 0u);
    // The new cluster sits on the far rows with the typical radius, counted mature.
    const auto at = std::find_if(m.clusters.begin(), m.clusters.end(),
                                 [](const ClusterSummary& c) { return c.c == std::vector<double>{100.0, 100.0}; });
    ASSERT_NE(at, m.clusters.end());
    const auto slot = static_cast<std::size_t>(at - m.clusters.begin());
    EXPECT_EQ(at->r2, m.r2_typical);
    EXPECT_EQ(m.rows[slot], 10u);
    // The pass empties the far summaries and the window.
    EXPECT_EQ(m.window_w, 0.0);
    for (const ClusterSummary& f : m.far) EXPECT_EQ(f.n, 0.0);
    EXPECT_EQ(m.far_rows, (std::vector<std::uint64_t>{0, 0, 0}));
    // Rows there now belong to it.
    EXPECT_EQ(values(learn(m, Row{{100.0, 100.0}, {}, 1.0, 1.0}))[0], static_cast<double>(slot));
}

// Two clusters (too few to merge): one dwindles under decay while the rows
// go elsewhere, and is revived at the heaviest far summary.
TEST(KMeans, ADwindlingClusterIsRevivedAtTheFarRows) {
    KMeans m(passes_cfg(2, 40, 0.5));
    learn(m, Row{{0.0, 0.0}, {}, 0.0, 1.0});
    learn(m, Row{{50.0, 0.0}, {}, 1.0, 1.0});
    ASSERT_EQ(m.clusters.size(), 2u);
    int i = 0;
    for (; i < 30; ++i) learn(m, Row{{0.01 * (i % 4), 0.02 * (i % 3)}, {}, 1.0, 1.0});
    for (; i < 38; ++i) learn(m, Row{{-200.0, 7.0}, {}, 1.0, 1.0});
    EXPECT_EQ(m.n_dead, 0u);
    for (; i < 40; ++i) learn(m, Row{{0.01 * (i % 4), 0.02 * (i % 3)}, {}, 1.0, 1.0});
    EXPECT_EQ(m.n_dead, 1u);
    EXPECT_EQ(m.n_merges, 0u);
    EXPECT_EQ(m.clusters[1].c, (std::vector<double>{-200.0, 7.0}));
    EXPECT_EQ(m.rows[1], 10u);
}

// Three clusters seeded apart, then rows around the first alone: the other
// two dwindle with no row far from the first, so no far summary frees them.
// One left a hundred radii behind is brought back at a row beyond the
// heaviest's radius, taking half its weight and its radius; one nearer, or
// rows that gather at one point, leave them where they are.
TEST(KMeans, AClusterTheRowsLeftBehindIsBroughtBackAtTheirSpread) {
    const auto run = [](double apart, bool spread) {
        KMeans m(passes_cfg(3, 20, 0.05));
        for (const std::vector<double>& x : {std::vector<double>{0.0, 0.0}, {apart, 0.0}, {0.0, apart}})
            learn(m, Row{x, {}, 1.0, 1.0});
        EXPECT_EQ(m.clusters.size(), 3u);
        // Wide along the first feature, narrow along the second.
        const std::vector<std::vector<double>> around = {{-3.0, 0.0}, {0.0, 0.1}, {0.0, -0.1}, {3.0, 0.0}};
        for (int i = 0; i < 40; ++i) {
            const std::vector<double> x = spread ? around[i % 4] : std::vector<double>{0.0, 0.0};
            const double heaviest = m.clusters[0].n;
            learn(m, Row{x, {}, 1.0, 1.0});
            if (m.n_dead == 1) {
                EXPECT_EQ(i, 19);  // the pass comes with the 20th row
                EXPECT_EQ(m.clusters[1].c, x);
                // The row folded in, then the heaviest split at it.
                const ClusterSummary& from = m.clusters[0];
                EXPECT_GT(x[0] * x[0], from.r2);
                EXPECT_EQ(m.clusters[1].r2, from.r2);
                EXPECT_EQ(from.n, 0.5 * (heaviest * std::exp2(-1.0 / 5.0) + 1.0));
                EXPECT_EQ(m.clusters[1].n, from.n);
                EXPECT_EQ(m.rows[1], 10u);
                break;
            }
        }
        return m.n_dead;
    };
    EXPECT_EQ(run(1000.0, true), 1u);
    EXPECT_EQ(run(20.0, true), 0u);    // 400 squared, within 1e4 radii squared
    EXPECT_EQ(run(1000.0, false), 0u);  // every row at the centre
}

// Radii a stretch left at a scale far above the others': the typical radius
// is the mean of the others, not the rounding left of their sum less the
// largest (0, which would make every row far).
TEST(KMeans, TheTypicalRadiusBesideARadiusThatDwarfsTheOthers) {
    KMeansCfg cfg = plain_cfg();
    cfg.warm_rows = 3;
    cfg.decay = Halflife{kInf};
    cfg.split_merge = 0.5;
    cfg.split_merge_every = 1000;
    KMeans m(cfg);
    for (const std::vector<double>& x : {std::vector<double>{0.0, 0.0}, {10.0, 0.0}, {0.0, 10.0}})
        learn(m, Row{x, {}, 1.0, 1.0});
    KMeansState s = m.saved();
    s.clusters[0].r2 = 1e20;
    s.clusters[1].r2 = 2e-10;
    s.clusters[2].r2 = 4e-10;
    s.rows = {10, 10, 10};
    KMeans r = KMeans::restore_record(s);
    // A row at the first centre: it folds in with d2 0, and the radii stand.
    learn(r, Row{{0.0, 0.0}, {}, 1.0, 1.0});
    EXPECT_DOUBLE_EQ(r.r2_typical, 3e-10);
    // A row a thousandth of that typical radius from the first centre is
    // near, and learned.
    const std::uint64_t learned = r.rows[0];
    learn(r, Row{{std::sqrt(3e-16), 0.0}, {}, 1.0, 1.0});
    EXPECT_EQ(r.far_rows[0], 0u);
    EXPECT_EQ(r.rows[0], learned + 1);
}

// Radii left far below the rows in the distance weights' units (by weights
// that grew as a stretch at a far larger scale left the variances): every
// row of a window is far. Standardised, the pass measures the far rows'
// own distance into the radii, and the next rows are near and learned;
// raw, the far rows count at the cut, and the rows stay far.
TEST(KMeans, RadiiBehindEveryRowOfAWindowAreMeasuredAfreshWhenStandardised) {
    const std::vector<std::vector<double>> centre = {{0.0, 0.0}, {100.0, 0.0}, {0.0, 100.0}};
    // Row i: around centre i % 3, at ±3 along the first feature or ±0.1
    // along the second.
    const auto row = [&](int i) {
        static const double off[4][2] = {{-3.0, 0.0}, {0.0, 0.1}, {0.0, -0.1}, {3.0, 0.0}};
        const auto& c = centre[static_cast<std::size_t>(i % 3)];
        const auto& o = off[(i / 3) % 4];
        return Row{{c[0] + o[0], c[1] + o[1]}, {}, 1.0, 1.0};
    };
    for (const bool standardize : {true, false}) {
        KMeansCfg cfg = passes_cfg(3, 20, 0.0);
        cfg.standardize = standardize;
        KMeans m(cfg);
        for (const std::vector<double>& x : centre) learn(m, Row{x, {}, 1.0, 1.0});
        KMeansState s = m.saved();
        for (ClusterSummary& c : s.clusters) c.r2 = 1e-30;
        s.rows = {10, 10, 10};
        s.r2_typical = 1e-30;
        s.far_cut = s.far_factor * s.r2_typical;
        KMeans r = KMeans::restore_record(s);
        for (int i = 0; i < 19; ++i) learn(r, row(i));
        EXPECT_EQ(r.far_rows[0] + r.far_rows[1] + r.far_rows[2], 19u) << standardize;
        // The 20th row is far too, and the pass comes with it.
        learn(r, row(19));
        if (standardize) {
            // Near the far rows' mean squared distance from their centre:
            // three of cluster 0's seven at ±3 along the first feature, the
            // rest nearly at it.
            const double spread = 3.0 * 9.0 / 7.0 * r.mw[0];
            EXPECT_GT(r.clusters[0].r2, 0.5 * spread);
            EXPECT_LT(r.clusters[0].r2, 1.5 * spread);
        } else {
            EXPECT_LT(r.clusters[0].r2, 1e-20);
        }
        const std::uint64_t learned = r.rows[0];
        learn(r, row(0));
        EXPECT_EQ(r.far_rows[0], standardize ? 0u : 1u) << standardize;
        EXPECT_EQ(r.rows[0], standardize ? learned + 1 : learned) << standardize;
    }
}

TEST(KMeans, WithoutSplitMergeNoRowIsFar) {
    KMeans m(plain_cfg());
    std::vector<Row> rows = blob_rows(300, 6);
    rows[200].x = {500.0, 500.0};
    for (const Row& row : rows) learn(m, row);
    EXPECT_EQ(m.far_cut, kInf);
    EXPECT_EQ(m.r2_typical, 0.0);
    EXPECT_EQ(m.window_w, 0.0);
    for (const ClusterSummary& f : m.far) EXPECT_EQ(f.n, 0.0);
    EXPECT_EQ(m.since_sm, 291u);
}

TEST(KMeans, MiniBatchesFoldEveryUpdateEveryRows) {
    KMeansCfg cfg = plain_cfg();
    cfg.update_every = 4;
    cfg.decay = Halflife{kInf};
    KMeans m(cfg);
    const std::vector<Row> rows = blob_rows(9, 12);
    for (const Row& row : rows) learn(m, row);
    const KMeans seeded = m;
    const std::vector<Row> more = blob_rows(4, 13);
    for (std::size_t r = 0; r < 3; ++r) learn(m, more[r]);
    // Three rows in the batches, the centres untouched.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(m.clusters[j], seeded.clusters[j]);
    EXPECT_EQ(m.since, 3u);
    learn(m, more[3]);
    EXPECT_EQ(m.since, 0u);
    double moved = 0;
    for (std::size_t j = 0; j < 3; ++j) {
        moved += std::fabs(m.clusters[j].n - seeded.clusters[j].n);
        EXPECT_EQ(m.batch[j].n, 0.0);
        EXPECT_EQ(m.batch[j].c, (std::vector<double>{0.0, 0.0}));
    }
    double fed = 0;
    for (const Row& r : more) fed += r.w;
    EXPECT_NEAR(moved, fed, 1e-12);
}

// A saved configuration is not checked again on restore; one that asks for
// no clusters keeps buffering rather than index a cluster it does not have.
TEST(KMeans, ARestoredConfigurationOfNoClustersLearnsWithoutReadingPastItsLists) {
    KMeansState saved = KMeans(plain_cfg()).saved();
    saved.cfg.edit().k = 0;
    saved.cfg.edit().warm_rows = 2;
    KMeans m = KMeans::restore_record(saved);
    for (const Row& row : blob_rows(5, 1)) {
        for (double v : values(learn(m, row))) EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_TRUE(m.clusters.empty());
    EXPECT_EQ(m.buf.size(), 5u);
}

// The counts that size the clusters and the warm-up rows are bounded on
// restore as when built: a warming model would hold rows until it has that
// many.
TEST(KMeans, ARestoredCountPastTheBoundIsRefused) {
    const KMeansState good = KMeans(plain_cfg()).saved();
    KMeansState saved = good;
    saved.cfg.edit().k = ~std::uint64_t{0};
    EXPECT_EQ(restore_error_of<KMeans>(saved),
              "invalid state: kmeans: k must be <= 4096 (got 18446744073709551615); the centres cannot be held in "
              "memory");
    saved = good;
    saved.cfg.edit().warm_rows = std::uint64_t{1} << 40;
    EXPECT_EQ(restore_error_of<KMeans>(saved),
              "invalid state: kmeans: warm_rows must be <= 1048576 (got 1099511627776); the warm-up rows cannot "
              "be held in memory");
}

}  // namespace
}  // namespace tamsel::testing
