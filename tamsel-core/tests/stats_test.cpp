#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "testing/numbers.hpp"

namespace {

using namespace tamsel;
using tamsel::testing::kNaN;
using tamsel::testing::kInf;

std::string refusal_of(auto&& f) {
    try {
        f();
    } catch (const Refusal& e) {
        return e.what();
    }
    return "(no refusal)";
}

// Jain and Chlamtac's worked example: the median of 20 observations, with
// the marker heights (two decimals) and positions after each observation
// from the sixth on.
TEST(P2Quantile, PublishedWorkedExample) {
    const double xs[20] = {0.02, 0.15, 0.74,  3.39,  0.83, 22.37, 10.15, 15.43, 38.62, 15.92,
                           34.60, 10.28, 1.47, 0.40, 0.05, 11.39, 0.27,  0.42,  0.09,  11.37};
    struct Row { double q[5]; double n[5]; };
    const Row rows[15] = {
        {{0.02, 0.15, 0.74, 0.83, 22.37}, {1, 2, 3, 4, 6}},
        {{0.02, 0.15, 0.74, 4.46, 22.37}, {1, 2, 3, 5, 7}},
        {{0.02, 0.15, 2.18, 8.59, 22.37}, {1, 2, 4, 6, 8}},
        {{0.02, 0.87, 4.75, 15.52, 38.62}, {1, 3, 5, 7, 9}},
        {{0.02, 0.87, 4.75, 15.52, 38.62}, {1, 3, 5, 7, 10}},
        {{0.02, 0.87, 9.27, 21.57, 38.62}, {1, 3, 6, 8, 11}},
        {{0.02, 0.87, 9.27, 21.57, 38.62}, {1, 3, 6, 9, 12}},
        {{0.02, 2.13, 9.27, 21.57, 38.62}, {1, 4, 7, 10, 13}},
        {{0.02, 2.13, 9.27, 21.57, 38.62}, {1, 5, 8, 11, 14}},
        {{0.02, 0.73, 6.30, 21.57, 38.62}, {1, 5, 8, 12, 15}},
        {{0.02, 0.73, 6.30, 21.57, 38.62}, {1, 5, 8, 13, 16}},
        {{0.02, 0.59, 6.30, 17.20, 38.62}, {1, 5, 9, 13, 17}},
        {{0.02, 0.59, 6.30, 17.20, 38.62}, {1, 6, 10, 14, 18}},
        {{0.02, 0.49, 4.44, 17.20, 38.62}, {1, 6, 10, 15, 19}},
        {{0.02, 0.49, 4.44, 17.20, 38.62}, {1, 6, 10, 16, 20}},
    };
    auto e = P2Quantile::create(0.5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::isnan(e.estimate()));
        e.push(xs[i]);
    }
    EXPECT_EQ(e.q, (std::array<double, 5>{0.02, 0.15, 0.74, 0.83, 3.39}));
    for (int i = 5; i < 20; ++i) {
        e.push(xs[i]);
        const Row& r = rows[i - 5];
        for (int j = 0; j < 5; ++j) {
            EXPECT_NEAR(e.q[j], r.q[j], 0.005 + 1e-12) << "after " << i + 1 << " marker " << j;
            EXPECT_EQ(e.n[j], r.n[j]) << "after " << i + 1 << " marker " << j;
        }
        EXPECT_NEAR(e.np[2], 1 + 0.5 * (i + 1 - 1), 1e-12);
    }
    EXPECT_EQ(e.count, 20u);
    EXPECT_NEAR(e.estimate(), 4.44, 0.005);
}

TEST(P2Quantile, FirstFiveAndSkips) {
    auto e = P2Quantile::create(0.5);
    for (double x : {4.0, 2.0, kNaN, 5.0, kInf, 1.0}) e.push(x);
    EXPECT_EQ(e.count, 4u);
    EXPECT_TRUE(std::isnan(e.estimate()));
    e.push(3.0);
    EXPECT_EQ(e.q, (std::array<double, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(e.estimate(), 3.0);
    e.push(-kInf);
    EXPECT_EQ(e.count, 5u);

    for (double p : {0.0, 1.0, -0.5, kNaN})
        EXPECT_EQ(refusal_of([&] { P2Quantile::create(p); }), "P2Quantile: p must be in (0, 1)");
}

// Markers read back from a saved state may hold NaN: a finite value then
// finds no cell between them and lands in the top one, never past the markers.
TEST(P2Quantile, NaNMarkersFromAStateStayInBounds) {
    auto e = P2Quantile::create(0.5);
    e.q = {kNaN, kNaN, kNaN, kNaN, kNaN};
    e.count = 5;
    e.push(1.0);
    EXPECT_EQ(e.count, 6u);
    EXPECT_EQ(e.n, (std::array<double, 5>{1, 2, 3, 4, 6}));
}

TEST(P2Quantile, TracksQuantilesOfALongSeries) {
    // A deterministic uniform-looking series on [0, 1): the 0.9 quantile estimate
    // lands near 0.9.
    auto e = P2Quantile::create(0.9);
    double x = 0.5;
    for (int i = 0; i < 20000; ++i) {
        x = std::fmod(x + 0.6180339887498949, 1.0);
        e.push(x);
    }
    EXPECT_NEAR(e.estimate(), 0.9, 0.01);
}

TEST(Conformal, CheckAndStart) {
    EXPECT_EQ(refusal_of([] { Conformal::check(1.0, 0.01); }),
              "conformal coverage must be strictly between 0 and 1, got 1");
    EXPECT_EQ(refusal_of([] { Conformal::check(kNaN, kNaN); }),
              "conformal coverage must be strictly between 0 and 1, got NaN");
    EXPECT_EQ(refusal_of([] { Conformal::check(0.9, 0.0); }),
              "conformal_rate must be finite and > 0, got 0");
    EXPECT_EQ(refusal_of([] { Conformal::check(0.9, kInf); }),
              "conformal_rate must be finite and > 0, got inf");

    auto c = Conformal::check(0.9, 0.01);
    EXPECT_NEAR(c.alpha, 0.1, 1e-15);
    EXPECT_TRUE(std::isnan(c.q));
    EXPECT_TRUE(std::isnan(c.lower(1.0)));
    EXPECT_TRUE(std::isnan(c.coverage()));
    c.cov_w = 3.0;
    c.update(0.5, 2.0, 2.0, 0.5, 1.0, std::nullopt);  // the starting row
    EXPECT_NEAR(c.q / 2, 1.6449, 5e-5);
    EXPECT_NEAR(c.q, 2 * 1.6448536269514722, 2e-9 * c.q);
    EXPECT_EQ(c.cov, 0.0);
    EXPECT_EQ(c.cov_w, 1.5);  // the starting row only decays
}

// The largest coverage below 1 misses at 2^-53, where 1 - alpha / 2 rounds
// to 1: the interval starts at the tail's width all the same (the reference
// is scipy's norm.isf(2**-54)) instead of never starting.
TEST(Conformal, StartsAtTheLargestCoverageBelowOne) {
    auto c = Conformal::check(std::nextafter(1.0, 0.0), 0.01);
    EXPECT_EQ(c.alpha, 0x1p-53);
    c.update(0.5, 2.0, 2.0, 0.5, 1.0, std::nullopt);
    EXPECT_NEAR(c.q, 2 * 8.292361075813597, 1e-9 * c.q);
    EXPECT_TRUE(std::isfinite(c.lower(1.0)));
}

TEST(Conformal, StepsTowardTheMissRate) {
    Conformal base{0.1, 0.05, 1.0, 0.0, 0.0};
    Conformal miss = base;
    miss.update(2.0, 1.0, 1.0, 1.0, 1.0, std::nullopt);
    EXPECT_DOUBLE_EQ(miss.q, 1.045);
    EXPECT_EQ(miss.cov, 0.0);
    EXPECT_EQ(miss.cov_w, 1.0);
    Conformal hit = base;
    hit.update(0.5, 1.0, 1.0, 1.0, 1.0, std::nullopt);
    EXPECT_DOUBLE_EQ(hit.q, 0.995);
    EXPECT_EQ(hit.cov, 1.0);
    // A given width judges the hit: |r| = 0.5 > width 0.4 is a miss.
    Conformal judged = base;
    judged.update(0.5, 1.0, 1.0, 1.0, 1.0, 0.4);
    EXPECT_DOUBLE_EQ(judged.q, 1.045);
    // Coverage is the decayed weighted hit rate: hit (w 1), then a miss (w 3) at a = 0.5.
    hit.update(5.0, 1.0, 1.0, 0.5, 3.0, std::nullopt);
    EXPECT_DOUBLE_EQ(hit.cov, (0.0 * 3 + 0.5 * 1 * 1.0) / 3.5);
    EXPECT_DOUBLE_EQ(hit.cov_w, 3.5);
    // Zero weight, a NaN residual or an unusable width only decay cov_w.
    for (auto step : {+[](Conformal& c) { c.update(1.0, 1.0, 1.0, 0.5, 0.0, std::nullopt); },
                      +[](Conformal& c) { c.update(kNaN, 1.0, 1.0, 0.5, 1.0, std::nullopt); },
                      +[](Conformal& c) { c.update(1.0, 1.0, 1.0, 0.5, 1.0, kNaN); }}) {
        Conformal c{0.1, 0.05, 1.0, 0.7, 2.0};
        step(c);
        EXPECT_EQ(c.q, 1.0);
        EXPECT_EQ(c.cov, 0.7);
        EXPECT_EQ(c.cov_w, 1.0);
    }
    // The half-width never goes below 0; without a usable scale it does not move.
    Conformal low{0.9, 10.0, 0.1, 0.0, 0.0};
    low.update(0.0, 1.0, 1.0, 1.0, 1.0, std::nullopt);
    EXPECT_EQ(low.q, 0.0);
    Conformal still = base;
    still.update(2.0, kNaN, kNaN, 1.0, 1.0, std::nullopt);
    EXPECT_EQ(still.q, 1.0);
}

// The half-width is a multiple of the spread: the miss moves the multiple,
// and the spread the next row is shown with carries the width. A spread
// that swells with a spike and falls back leaves the width where the misses
// put it, not where the swollen spread's steps pumped it.
TEST(Conformal, TheWidthFollowsTheSpread) {
    Conformal c{0.1, 0.05, 1.0, 0.0, 0.0};
    c.update(0.5, 1.0, 2.0, 1.0, 1.0, std::nullopt);  // a hit, then the spread doubles
    EXPECT_DOUBLE_EQ(c.q, 2 * 0.995);
    // A spike misses at 1.6 spreads of 1 and swells the spread to 1e5; the
    // next row, a hit, is shown with 1e5 and brings the spread back to 1.
    Conformal spike{0.1, 0.05, 1.6, 0.0, 0.0};
    spike.update(1e6, 1.0, 1e5, 1.0, 1.0, std::nullopt);
    EXPECT_DOUBLE_EQ(spike.q, (1.6 + 0.045) * 1e5);
    spike.update(1.0, 1e5, 1.0, 1.0, 1.0, std::nullopt);
    EXPECT_NEAR(spike.q, 1.6 + 0.045 - 0.005, 1e-12);
    // Without a usable spread after the row, the width keeps the row's.
    for (double next : {kNaN, 0.0, -1.0, kInf}) {
        Conformal k{0.1, 0.05, 1.0, 0.0, 0.0};
        k.update(2.0, 0.5, next, 1.0, 1.0, std::nullopt);
        EXPECT_DOUBLE_EQ(k.q, 1.0 + 0.045 * 0.5) << next;
    }
    // The interval starts in units of the spread it is next shown with.
    Conformal start = Conformal::check(0.9, 0.01);
    start.update(0.5, 2.0, 4.0, 1.0, 1.0, std::nullopt);
    EXPECT_NEAR(start.q, 4 * 1.6448536269514722, 2e-9 * start.q);
    // A width past the largest double in units of the spread starts afresh.
    Conformal wide{0.1, 0.05, 1e300, 0.0, 0.0};
    wide.update(0.5, 1e-10, 1e-10, 1.0, 1.0, std::nullopt);
    EXPECT_EQ(wide.q, kInf);
    wide.update(0.5, 1.0, 3.0, 1.0, 1.0, std::nullopt);
    EXPECT_NEAR(wide.q, 3 * 1.6448536269514722, 2e-9 * wide.q);
}

// A width carried over rows without a spread (a window whose residuals are
// all alike reads 0) is in no spread's units: when a spread comes back, the
// interval starts afresh with it, whatever the row, rather than take the
// carried width for millions of that spread.
TEST(Conformal, AWidthCarriedWithoutASpreadStartsAfresh) {
    const double z = 1.6448536269514722;
    struct Case { double r, s, w; };
    for (const Case& k : {Case{2.0, 0.0, 1.0}, Case{2.0, kNaN, 1.0}, Case{kNaN, 0.0, 1.0}, Case{2.0, 0.0, 0.0}}) {
        Conformal c{0.1, 0.05, 1e-8, 0.5, 2.0};
        c.update(k.r, k.s, 0.0, 1.0, k.w, std::nullopt);  // still no spread: the width is kept
        EXPECT_EQ(c.q, 1e-8) << k.r << ' ' << k.s << ' ' << k.w;
        c.update(k.r, k.s, 5e-16, 1.0, k.w, std::nullopt);
        EXPECT_NEAR(c.q, z * 5e-16, 2e-9 * c.q) << k.r << ' ' << k.s << ' ' << k.w;
    }
    // The row is still judged against the width it was shown with: a miss.
    Conformal judged{0.1, 0.05, 1e-8, 1.0, 1.0};
    judged.update(2.0, 0.0, 0.5, 1.0, 1.0, std::nullopt);
    EXPECT_EQ(judged.cov, 0.5);
    EXPECT_NEAR(judged.q, z * 0.5, 2e-9 * judged.q);
    // An interval not started yet starts only on a row shown with a spread.
    Conformal fresh = Conformal::check(0.9, 0.05);
    fresh.update(2.0, kNaN, 0.5, 1.0, 1.0, std::nullopt);
    EXPECT_TRUE(std::isnan(fresh.q));
}

TEST(NormalQuantile, AgainstReferenceValues) {
    struct Case { double p, z; };
    const Case cases[] = {
        {0.5, 0.0},
        {0.95, 1.6448536269514722},
        {0.975, 1.959963984540054},
        {0.01, -2.3263478740408408},   // lower region
        {0.999, 3.090232306167813},    // upper region
        {0.02425, -1.972961051311885},  // first point of the central region
        {1e-10, -6.361340902404056},
    };
    // Reference values from scipy.stats.norm.ppf; the approximation is good to 1.15e-9.
    for (const Case& c : cases)
        EXPECT_NEAR(normal_quantile(c.p), c.z, 1.2e-9 * std::fabs(c.z) + 1e-15) << c.p;
    for (double p : {0.0, 1.0, -1.0, kNaN}) EXPECT_TRUE(std::isnan(normal_quantile(p)));
}

TEST(EwAutoCorr, MatchesClosedForm) {
    EXPECT_EQ(refusal_of([] { EwAutoCorr::create(0); }), "EwAutoCorr: lag must be >= 1");
    EXPECT_EQ(refusal_of([] { EwAutoCorr::create(std::uint64_t{1} << 62); }),
              "EwAutoCorr: 4611686018427387904 × 1 values cannot be held in memory");
    auto e = EwAutoCorr::create(1);
    e.push(1.0, 1.0);
    EXPECT_EQ(e.cross, 0.0);
    EXPECT_TRUE(std::isnan(e.autocorr()));
    e.push(kNaN, 1.0);
    EXPECT_EQ(e.buf.size(), 1u);
    e.push(2.0, 1.0);
    e.push(3.0, 1.0);
    EXPECT_EQ(e.w, 3.0);
    EXPECT_DOUBLE_EQ(e.mean + e.mean_lo, 2.0);
    EXPECT_DOUBLE_EQ(e.var, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(e.cross, 1.0 / 6.0);
    EXPECT_EQ(std::vector<double>(e.buf.begin(), e.buf.end()), (std::vector<double>{2.0, 3.0}));
    EXPECT_DOUBLE_EQ(e.autocorr(), 0.25);
}

// The variance step is e × f × δ² + e × var with δ² formed first; the
// reference below writes that order out, and the series is one where the
// left-to-right product e × f × δ × δ rounds differently.
TEST(EwAutoCorr, VarianceStepOrder) {
    const double xs[] = {0.3, 1.7, -2.9, 4.1, 0.7, 5.3, -1.1, 2.2};
    auto e = EwAutoCorr::create(1);
    double w = 0, mean = 0, lo = 0, var = 0;
    for (double x : xs) {
        e.push(x, 1.0);
        const double d = x - mean - lo;
        const double held = 1.0 * w;
        const double old_share = held / (1 + held), new_share = 1 / (1 + held);
        var = (old_share * new_share) * (d * d) + old_share * var;
        const double y = lo + new_share * d, t = mean + y;
        lo = y - (t - mean);
        mean = t;
        w = 1 + held;
        EXPECT_EQ(e.var, var) << x;
    }
    EXPECT_EQ(e.var, 6.1960937499999975);
}

// Long after its history has wrapped, the value `lag` back is the one the
// series had then: a reference keeping the whole series gives the same
// recursion, bit for bit, with skipped values left out of both.
TEST(EwAutoCorr, HistoryWrapsToTheValueLagBack) {
    for (std::uint64_t lag : {1u, 3u, 10u}) {
        auto e = EwAutoCorr::create(lag);
        std::vector<double> seen;
        double w = 0, mean = 0, lo = 0, var = 0, cross = 0;
        for (int i = 0; i < 200; ++i) {
            const double x = i % 17 == 5 ? kInf : std::sin(0.7 * i) + 0.01 * i;
            const double a = i % 5 == 0 ? 0.5 : 0.97;
            e.push(x, a);
            if (!std::isfinite(x)) continue;
            seen.push_back(x);
            const double d = x - mean - lo;
            const double held = a * w;
            const double old_share = held / (1 + held), new_share = 1 / (1 + held);
            var = old_share * new_share * (d * d) + old_share * var;
            if (seen.size() > lag) {
                const double back = seen[seen.size() - 1 - lag];
                cross = old_share * new_share * d * (back - mean - lo) + old_share * cross;
            } else {
                cross = old_share * cross;
            }
            const double y = lo + new_share * d, t = mean + y;
            lo = y - (t - mean);
            mean = t;
            w = 1 + held;
            ASSERT_EQ(e.cross, cross) << "lag " << lag << " value " << i;
            ASSERT_EQ(e.var, var);
        }
        const std::vector<double> last(seen.end() - static_cast<std::ptrdiff_t>(lag) - 1, seen.end());
        EXPECT_EQ(std::vector<double>(e.buf.begin(), e.buf.end()), last);
    }
}

// Brute force: the recursion equals the weighted sums over the series with
// weights a^(age), deviations from the running means as the recursion defines
// them; checked here for a = 1 against the population variance and the lag-2
// sum of products of deviations from the mean before each value.
TEST(EwAutoCorr, LagTwoAgainstDirectSums) {
    const std::vector<double> xs = {3, -1, 4, 1, -5, 9, 2, 6};
    auto e = EwAutoCorr::create(2);
    for (double x : xs) e.push(x, 1.0);
    double mean = 0, var = 0;
    for (double x : xs) mean += x;
    mean /= xs.size();
    for (double x : xs) var += (x - mean) * (x - mean);
    var /= xs.size();
    EXPECT_NEAR(e.mean + e.mean_lo, mean, 1e-14);
    EXPECT_NEAR(e.var, var, 1e-12);
    EXPECT_EQ(std::vector<double>(e.buf.begin(), e.buf.end()), (std::vector<double>{9, 2, 6}));
    // Recursive reference written from the definition with running sums.
    double w = 0, m = 0, c = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double f = 1 / (w + 1), old = w / (w + 1);
        const double d = xs[i] - m;
        c = i >= 2 ? old * f * d * (xs[i - 2] - m) + old * c : old * c;
        m += f * d;
        w += 1;
    }
    EXPECT_NEAR(e.cross, c, 1e-12);
}

}  // namespace
