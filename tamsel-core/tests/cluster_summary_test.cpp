// The clustering models' shared pieces: distances against hand sums and a
// long-double reference, a summary's weight, centre and spread against the
// weighted mean and mean squared distance of its rows, and the feature
// moments against a brute-force weighted computation over the stored rows,
// with the long-run moments' median start, restarts, clamp and weight cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/summary.hpp"
#include "testing/numbers.hpp"

namespace tamsel {
namespace {

using tamsel::testing::kInf;
using tamsel::testing::kNaN;

TEST(ClusterDistance, WeightedSquaredAndOverflowSafe) {
    const std::vector<double> x{1.0, 2.0, 4.0}, c{0.0, 0.0, 1.0}, mw{2.0, 0.5, 1.0};
    EXPECT_EQ(summary::dist2(x, c, mw), 2.0 * 1 + 0.5 * 4 + 9.0);
    EXPECT_NEAR(summary::dist(x, c, mw), std::sqrt(13.0), 1e-15);
    // Only the centre's features count.
    EXPECT_EQ(summary::dist2(x, std::vector<double>{0.0}, mw), 2.0);
    EXPECT_EQ(summary::dist(x, std::vector<double>{}, mw), 0.0);
    // Where the squares overflow, the scaled form does not.
    const std::vector<double> big{1e200, -1e200};
    const std::vector<double> zero{0.0, 0.0}, ones{1.0, 1.0};
    EXPECT_EQ(summary::dist2(big, zero, ones), kInf);
    const long double ref = std::sqrt(2.0L) * 1e200L;
    EXPECT_NEAR(summary::dist(big, zero, ones) / static_cast<double>(ref), 1.0, 1e-15);
    // An infinite term stays infinite; a NaN term is passed over in the scale.
    EXPECT_EQ(summary::dist(std::vector<double>{kInf, 1.0}, zero, ones), kInf);
    EXPECT_TRUE(std::isnan(summary::dist(std::vector<double>{kNaN, 1.0}, zero, ones)));
}

// The weighted mean of the rows and their weighted mean squared distance
// from it, in long double.
struct Spread {
    double n;
    std::vector<double> c;
    double r2;
};
Spread spread_of(const std::vector<std::vector<double>>& rows, const std::vector<double>& w,
                 const std::vector<double>& mw) {
    long double total = 0;
    std::vector<long double> mean(rows[0].size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        total += w[i];
        for (std::size_t f = 0; f < mean.size(); ++f) mean[f] += w[i] * rows[i][f];
    }
    for (auto& m : mean) m /= total;
    long double r2 = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t f = 0; f < mean.size(); ++f) r2 += w[i] * mw[f] * (rows[i][f] - mean[f]) * (rows[i][f] - mean[f]);
    Spread s{static_cast<double>(total), {}, static_cast<double>(r2 / total)};
    for (auto m : mean) s.c.push_back(static_cast<double>(m));
    return s;
}

TEST(ClusterSummary, PushKeepsTheWeightedMeanAndSpreadOfItsRows) {
    std::mt19937_64 gen(5);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.2, 3.0);
    const std::vector<double> mw{1.0, 4.0, 0.25};
    std::vector<std::vector<double>> rows;
    std::vector<double> w;
    ClusterSummary s{0.0, {0.0, 0.0, 0.0}, 0.0};
    for (int i = 0; i < 200; ++i) {
        rows.push_back({3 + z(gen), -1 + 2 * z(gen), 100 + z(gen)});
        w.push_back(u(gen));
        s.push(rows.back(), mw, w.back());
    }
    const Spread ref = spread_of(rows, w, mw);
    EXPECT_NEAR(s.n, ref.n, 1e-12 * ref.n);
    for (int f = 0; f < 3; ++f) EXPECT_NEAR(s.c[f], ref.c[f], 1e-12 * std::max(1.0, std::fabs(ref.c[f])));
    EXPECT_NEAR(s.r2, ref.r2, 1e-11 * ref.r2);
}

TEST(ClusterSummary, PushEdges) {
    const std::vector<double> mw{1.0, 1.0};
    // Into an empty summary the row becomes the centre.
    ClusterSummary s{0.0, {5.0, 5.0}, 7.0};
    s.push(std::vector<double>{1.0, 2.0}, mw, 2.0);
    EXPECT_EQ(s.c, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(s.r2, 0.0);
    EXPECT_EQ(s.n, 2.0);
    // The centre itself only shrinks the spread by n / (n + w).
    s.r2 = 3.0;
    s.push(std::vector<double>{1.0, 2.0}, mw, 1.0);
    EXPECT_EQ(s.c, (std::vector<double>{1.0, 2.0}));
    EXPECT_DOUBLE_EQ(s.r2, 3.0 * 2.0 / 3.0);
    // A weight that leaves nothing changes nothing.
    const ClusterSummary before = s;
    s.push(std::vector<double>{9.0, 9.0}, mw, -3.0);
    EXPECT_EQ(s, before);
    // An overflowing distance still moves the centre but keeps the spread.
    s.push(std::vector<double>{1e300, 2.0}, mw, 3.0);
    EXPECT_EQ(s.r2, before.r2);
    EXPECT_EQ(s.n, 6.0);
    EXPECT_DOUBLE_EQ(s.c[0], 1.0 + (1e300 - 1.0) * 0.5);
}

TEST(ClusterSummary, MergeIsThePooledSummary) {
    const std::vector<double> mw{2.0, 1.0};
    const std::vector<std::vector<double>> a_rows{{0, 1}, {2, 2}, {1, -1}}, b_rows{{5, 5}, {6, 4}};
    const std::vector<double> a_w{1, 2, 0.5}, b_w{3, 1};
    ClusterSummary a{0, {0, 0}, 0}, b{0, {0, 0}, 0};
    for (std::size_t i = 0; i < a_rows.size(); ++i) a.push(a_rows[i], mw, a_w[i]);
    for (std::size_t i = 0; i < b_rows.size(); ++i) b.push(b_rows[i], mw, b_w[i]);
    a.merge(b, mw);
    std::vector<std::vector<double>> all = a_rows;
    all.insert(all.end(), b_rows.begin(), b_rows.end());
    std::vector<double> all_w = a_w;
    all_w.insert(all_w.end(), b_w.begin(), b_w.end());
    const Spread ref = spread_of(all, all_w, mw);
    EXPECT_NEAR(a.n, ref.n, 1e-14);
    EXPECT_NEAR(a.c[0], ref.c[0], 1e-14);
    EXPECT_NEAR(a.c[1], ref.c[1], 1e-14);
    EXPECT_NEAR(a.r2, ref.r2, 1e-13);
    // Equal weights: the midpoint, and the mean spread plus a quarter of D².
    ClusterSummary p{2, {0, 0}, 1}, q{2, {2, 0}, 3};
    p.merge(q, mw);
    EXPECT_EQ(p.c, (std::vector<double>{1, 0}));
    EXPECT_EQ(p.r2, (1 + 3) / 2.0 + 8.0 / 4);
    // Nothing to pool: unchanged.
    ClusterSummary e{0, {1, 1}, 0};
    e.merge(ClusterSummary{0, {9, 9}, 5}, mw);
    EXPECT_EQ(e, (ClusterSummary{0, {1, 1}, 0}));
}

// ---- feature moments ----

TEST(FeatureMoments, ShortRunMomentsMatchTheDecayedWeightedRows) {
    // Rows with uneven decay factors and weights, one feature far off zero
    // (where the compensated mean matters).
    std::mt19937_64 gen(11);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    struct Row {
        double x[2], f, w;
    };
    std::vector<Row> rows;
    FeatureMoments m = FeatureMoments::fresh(2);
    for (int i = 0; i < 300; ++i) {
        Row r{{2 * z(gen), 1e6 + z(gen)}, std::pow(0.97, 1 + 2 * u(gen)), 0.5 + u(gen)};
        rows.push_back(r);
        m.decay(r.f, 1.0);
        m.push(r.x, r.w);
    }
    long double total = 0, mean[2] = {}, var[2] = {};
    std::vector<long double> e(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        long double later = 1;
        for (std::size_t s = r + 1; s < rows.size(); ++s) later *= rows[s].f;
        e[r] = rows[r].w * later;  // a row's own factor decays what came before it
        total += e[r];
        for (int j = 0; j < 2; ++j) mean[j] += e[r] * rows[r].x[j];
    }
    for (auto& v : mean) v /= total;
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (int j = 0; j < 2; ++j) var[j] += e[r] * (rows[r].x[j] - mean[j]) * (rows[r].x[j] - mean[j]);
    EXPECT_NEAR(m.w, static_cast<double>(total), 1e-12 * static_cast<double>(total));
    for (int j = 0; j < 2; ++j) {
        const double v = static_cast<double>(var[j] / total);
        EXPECT_NEAR(m.var()[j], v, 1e-10 * v);
        EXPECT_NEAR(m.mean()[j] + m.mean_lo()[j], static_cast<double>(mean[j]), 1e-9 * std::sqrt(v));
    }
}

TEST(FeatureMoments, NothingToLearnChangesNothing) {
    FeatureMoments m = FeatureMoments::fresh(2);
    const FeatureMoments fresh = m;
    m.push(std::vector<double>{1.0, 2.0}, 0.0);
    EXPECT_EQ(m, fresh);
    m.push(std::vector<double>{1.0, 2.0}, -1.0);
    EXPECT_EQ(m, fresh);
}

TEST(FeatureMoments, LongRunStartsAtTheMedianOfFiveValues) {
    FeatureMoments m = FeatureMoments::fresh(1);
    const double vals[] = {4.0, -1.0, 10.0, 2.0, 3.0};
    const double wts[] = {1.0, 3.0, 0.5, 2.0, 4.0};
    for (int i = 0; i < 4; ++i) {
        m.push(std::vector<double>{vals[i]}, wts[i]);
        EXPECT_EQ(m.n_start(0), static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(m.var_long()[0], 0.0);
    }
    m.push(std::vector<double>{vals[4]}, wts[4]);
    EXPECT_EQ(m.n_start(0), 5u);
    // Median 3; squared deviations 1, 16, 49, 1, 0 have median 1; weights' median 2.
    EXPECT_EQ(m.mean_long()[0], 3.0);
    EXPECT_EQ(m.var_long()[0], 1.0);
    EXPECT_EQ(m.w_long()[0], 10.0);
    // The slots keep the values in arrival order.
    EXPECT_EQ(codec_as(m).start, (std::vector<double>{4.0, -1.0, 10.0, 2.0, 3.0}));
    EXPECT_EQ(codec_as(m).start_w, (std::vector<double>{1.0, 3.0, 0.5, 2.0, 4.0}));
}

TEST(FeatureMoments, LongRunUpdateCapsWeightAndClampsDeviations) {
    const auto started = [] {
        FeatureMoments m = FeatureMoments::fresh(1);
        for (double v : {-2.0, -1.0, 0.0, 1.0, 2.0}) m.push(std::vector<double>{v}, 1.0);
        return m;  // mean 0, var 1 (median of 4, 1, 0, 1, 4), weight 5
    };
    {
        // A row 50 deviations out moves the mean as one 10 deviations out would.
        FeatureMoments far = started(), ten = started();
        far.push(std::vector<double>{50.0}, 1.0);
        ten.push(std::vector<double>{10.0}, 1.0);
        EXPECT_EQ(far.mean_long()[0], ten.mean_long()[0]);
        EXPECT_EQ(far.var_long()[0], ten.var_long()[0]);
        EXPECT_DOUBLE_EQ(far.mean_long()[0], 10.0 / 6.0);
        EXPECT_DOUBLE_EQ(far.var_long()[0], 5.0 / 6 * 1.0 + 5.0 / 6 * 1.0 / 6 * 100.0);
        EXPECT_EQ(far.w_long()[0], 6.0);
    }
    {
        // A row heavier than the history counts with the history's weight.
        FeatureMoments heavy = started();
        heavy.push(std::vector<double>{4.0}, 100.0);
        EXPECT_DOUBLE_EQ(heavy.mean_long()[0], 2.0);
        EXPECT_EQ(heavy.w_long()[0], 10.0);
        EXPECT_DOUBLE_EQ(heavy.var_long()[0], 0.5 * 1.0 + 0.25 * 16.0);
    }
    {
        // The slow factor decays the long-run weight only.
        FeatureMoments d = started();
        d.decay(0.5, 0.25);
        EXPECT_EQ(d.w_long()[0], 1.25);
        EXPECT_EQ(d.w, 2.5);
    }
}

TEST(FeatureMoments, AFeatureWithoutSpreadRestartsOnANewValue) {
    FeatureMoments same = FeatureMoments::fresh(1);
    for (int i = 0; i < 5; ++i) same.push(std::vector<double>{7.0}, 1.0);
    EXPECT_EQ(same.var_long()[0], 0.0);
    FeatureMoments still = same;
    still.push(std::vector<double>{7.0}, 1.0);
    EXPECT_EQ(still.n_start(0), 5u);
    EXPECT_EQ(still.w_long()[0], 6.0);
    same.push(std::vector<double>{8.0}, 2.0);
    EXPECT_EQ(same.n_start(0), 1u);
    EXPECT_EQ(same.w_long()[0], 0.0);
    EXPECT_EQ(same.start()[0], 8.0);
    EXPECT_EQ(same.start_w()[0], 2.0);
}

// Moments held as a saved record reads them.
FeatureMoments read_back(FeatureMomentsRecord rec) {
    FeatureMoments m;
    codec_from(std::move(rec), m);
    return m;
}

// A running long run whose variance the short run has left more than 1e4
// times behind starts afresh on the row, as one without spread does; at the
// bound, or beside a short run of no spread, it learns the row.
TEST(FeatureMoments, ALongRunFarAboveTheShortRunRestarts) {
    const auto running = [](double var_long, double var) {
        FeatureMomentsRecord rec = codec_as(FeatureMoments::fresh(1));
        rec.w = 1.0;
        rec.var = {var};
        rec.w_long = {10.0};
        rec.var_long = {var_long};
        rec.start = {-1.0, 0.0, 0.0, 0.0, 1.0};
        rec.start_w = std::vector<double>(5, 1.0);
        rec.n_start = {5};
        return read_back(rec);
    };
    // A row at the mean of weight 1 halves the short-run variance to 0.5.
    FeatureMoments at_bound = running(5000.0, 1.0);
    at_bound.push(std::vector<double>{0.0}, 1.0);
    EXPECT_EQ(at_bound.var()[0], 0.5);
    EXPECT_EQ(at_bound.n_start(0), 5u);
    EXPECT_EQ(at_bound.w_long()[0], 11.0);
    EXPECT_EQ(at_bound.var_long()[0], 10.0 / 11.0 * 5000.0);
    FeatureMoments past = running(std::nextafter(5000.0, kInf), 1.0);
    past.push(std::vector<double>{0.0}, 2.0);
    EXPECT_EQ(past.n_start(0), 1u);
    EXPECT_EQ(past.w_long()[0], 0.0);
    EXPECT_EQ(past.start()[0], 0.0);
    EXPECT_EQ(past.start_w()[0], 2.0);
    FeatureMoments flat = running(1.0, 0.0);
    flat.push(std::vector<double>{0.0}, 1.0);
    EXPECT_EQ(flat.var()[0], 0.0);
    EXPECT_EQ(flat.n_start(0), 5u);
}

// Rows of unit spread, a stretch of them at 1e30 for 20 half-lives, then
// unit rows again: the long run starts afresh once the short run has left it
// far behind, so the floor it sets falls with the short run's spread rather
// than eight times more slowly (from 1e59 it would take 1,600 half-lives).
TEST(FeatureMoments, TheFloorForgetsAStretchAtAFarLargerScaleWithTheShortRun) {
    const double h = 50.0;
    const double f = std::exp2(-1.0 / h), f8 = std::exp2(-0.125 / h);
    std::mt19937_64 gen(3);
    std::normal_distribution<double> z;
    FeatureMoments m = FeatureMoments::fresh(1);
    const auto feed = [&](int n, double scale) {
        for (int i = 0; i < n; ++i) {
            m.decay(f, f8);
            m.push(std::vector<double>{scale * z(gen)}, 1.0);
        }
    };
    feed(1000, 1.0);
    feed(1000, 1e30);
    EXPECT_GT(m.var_long()[0], 1e55);
    // 210 half-lives: the short run is back at the rows' spread.
    feed(10500, 1.0);
    EXPECT_LT(m.var()[0], 4.0);
    std::vector<double> mw(1);
    m.metric_weights(true, 0.1, mw);
    EXPECT_GT(mw[0], 0.25);
    EXPECT_LT(m.var_long()[0], 10.0);
}

TEST(FeatureMoments, MetricWeights) {
    FeatureMomentsRecord rec = codec_as(FeatureMoments::fresh(4));
    rec.var = {4.0, 0.0, 1e-320, 2.0};
    rec.var_long = {90.0, 0.0, 0.0, 1.0};
    FeatureMoments m = read_back(rec);
    std::vector<double> mw(4, 7.0);
    m.metric_weights(true, 0.1, mw);
    // The floor of 9 wins over 4; no spread gives 1; an inverse that
    // overflows gives 1; 2 wins over the floor of 0.1.
    EXPECT_EQ(mw, (std::vector<double>{1.0 / 9.0, 1.0, 1.0, 0.5}));
    m.metric_weights(false, 0.1, mw);
    EXPECT_EQ(mw, (std::vector<double>(4, 1.0)));
    // A long-run list shorter than the features floors nothing, and until
    // a row is learned the moments floor by it as read.
    rec.var_long.clear();
    m = read_back(rec);
    m.metric_weights(true, 0.1, mw);
    EXPECT_EQ(mw[0], 0.25);
}

TEST(FeatureMoments, RestoredListsAreRepairedByTheNextLearnedRow) {
    FeatureMomentsRecord old;
    old.mean = {1.0, 2.0};
    old.var = {0.0, 0.0};
    old.w = 1.0;
    FeatureMoments m = read_back(old);
    EXPECT_TRUE(m.of_features(2));
    // Held as read until a row is learned: decaying keeps its lists as they were.
    m.decay(0.5, 0.5);
    FeatureMomentsRecord decayed = old;
    decayed.w = 0.5;
    EXPECT_EQ(codec_as(m), decayed);
    m.push(std::vector<double>{3.0, 2.0}, 1.5);
    const FeatureMomentsRecord repaired = codec_as(m);
    EXPECT_EQ(repaired.mean_lo.size(), 2u);
    EXPECT_EQ(repaired.start.size(), 10u);
    EXPECT_EQ(repaired.n_start, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(m.mean()[0] + m.mean_lo()[0], 2.5);
    // A count past five restarts every feature's long-run part.
    FeatureMoments good = FeatureMoments::fresh(2);
    for (int i = 0; i < 6; ++i) good.push(std::vector<double>{double(i), double(-i)}, 1.0);
    FeatureMomentsRecord rec = codec_as(good);
    rec.n_start[1] = 6;
    FeatureMoments bad = read_back(rec);
    EXPECT_EQ(codec_as(bad), rec);
    bad.push(std::vector<double>{1.0, 1.0}, 1.0);
    EXPECT_EQ(codec_as(bad).n_start, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(codec_as(bad).mean_long, (std::vector<double>{0.0, 0.0}));
    // Lists of two lengths are of no number of features.
    rec.var.push_back(1.0);
    bad = read_back(rec);
    EXPECT_FALSE(bad.of_features(2));
    EXPECT_FALSE(bad.of_features(3));
    EXPECT_EQ(codec_as(bad), rec);
}

TEST(FeatureMoments, HeldMomentsSaveAsTheirRecord) {
    FeatureMoments m = FeatureMoments::fresh(3);
    for (int i = 0; i < 7; ++i) {
        m.decay(0.9, 0.99);
        m.push(std::vector<double>{double(i), 2.0 * i, 1e6 - i}, 1.0 + i);
    }
    const FeatureMomentsRecord rec = codec_as(m);
    EXPECT_EQ(rec.mean.size(), 3u);
    EXPECT_EQ(rec.n_start, (std::vector<std::uint32_t>{5, 5, 5}));
    // Each feature's first five values and their weights, feature by feature.
    EXPECT_EQ(rec.start, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0, 0.0, 2.0, 4.0, 6.0, 8.0, 1e6, 1e6 - 1,
                                              1e6 - 2, 1e6 - 3, 1e6 - 4}));
    EXPECT_EQ(rec.start_w,
              (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 1.0, 2.0, 3.0, 4.0, 5.0, 1.0, 2.0, 3.0, 4.0, 5.0}));
    EXPECT_EQ(read_back(rec), m);
}

}  // namespace
}  // namespace tamsel
