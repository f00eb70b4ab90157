// Holt smoothing against the recursion written over the stored observations
// in absolute clock time (each target's own observation times, the row
// weight as a decayed sum over all earlier rows), and the rows that matter
// on their own: the first and second observation, equal times, gaps,
// weightless rows, withheld forecasts, a restore without pending gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/holt.hpp"
#include "holt_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

double factor(double h, double t) { return std::isinf(h) ? 1.0 : std::pow(0.5, t / h); }

// The forecasts of row r from the rows before it, recomputed from scratch.
std::vector<double> reference_forecast(const HoltCfg& cfg, const std::vector<Row>& rows, std::size_t r) {
    const std::vector<double> clock = clocks(rows);
    double w_sum = 0;
    if (r > 0)
        for (std::size_t i = 0; i < r; ++i) w_sum += rows[i].w * factor(cfg.level_halflife, clock[r - 1] - clock[i]);
    std::vector<double> out(cfg.n_targets, kNaN);
    for (std::size_t t = 0; t < cfg.n_targets; ++t) {
        bool seen = false;
        double level = 0, trend = 0, wl = 0, wt = 0, last = 0;
        for (std::size_t i = 0; i < r; ++i) {
            const Row& row = rows[i];
            if (!(row.w > 0) || !row.y[t].usable) continue;
            const double y = row.y[t].value;
            if (!seen) {
                seen = true;
                level = y;
                wl = row.w;
            } else {
                const double h = clock[i] - last;
                const double f = level + trend * h;
                const double old = level;
                const double decayed_l = factor(cfg.level_halflife, h) * wl;
                level = (row.w * y + decayed_l * f) / (row.w + decayed_l);
                wl = row.w + decayed_l;
                if (h > 0) {
                    const double decayed_t = factor(cfg.trend_halflife, h) * wt;
                    trend = (row.w * (level - old) / h + decayed_t * trend) / (row.w + decayed_t);
                    wt = row.w + decayed_t;
                }
            }
            last = clock[i];
        }
        if (seen && cfg.min_periods <= w_sum) out[t] = level + trend * (clock[r] - last);
    }
    return out;
}

TEST(HoltNumerics, MatchesTheRecursionInClockTime) {
    HoltCfg flat = holt::base_cfg();
    flat.level_halflife = flat.trend_halflife = kInf;
    HoltCfg fast = holt::base_cfg();
    fast.level_halflife = 1.5;
    fast.trend_halflife = 3.0;
    fast.min_periods = 5.0;
    for (const HoltCfg& cfg : {holt::base_cfg(), flat, fast}) {
        Holt m(cfg);
        const auto rows = holt::make_rows(80, 17);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::vector<double> want = reference_forecast(cfg, rows, r);
            const std::vector<double> got = values(learn(m, rows[r]));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t t = 0; t < got.size(); ++t) {
                ASSERT_EQ(std::isnan(got[t]), std::isnan(want[t])) << r << " " << t;
                if (!std::isnan(want[t])) {
                    EXPECT_NEAR(got[t], want[t], 1e-9 * std::fmax(1.0, std::fabs(want[t])));
                }
            }
        }
    }
}

Row obs(double y, double dt, double w = 1.0) { return {{}, {target_entry(y)}, dt, w}; }
Row gap(double dt, double w = 1.0) { return {{}, {TargetEntry{}}, dt, w}; }

HoltCfg one_target() {
    HoltCfg c;
    c.n_targets = 1;
    c.level_halflife = 4.0;
    c.trend_halflife = 8.0;
    return c;
}

// The first observation sets the level and forecasts nothing; the second,
// h later, makes the level the weighted mean of the new value and the old
// level and the trend exactly their difference over h.
TEST(HoltRows, FirstAndSecondObservation) {
    Holt m(one_target());
    EXPECT_TRUE(std::isnan(learn(m, obs(10.0, 0.0, 2.0)).pred[0]));
    EXPECT_EQ(m.level[0], 10.0);
    EXPECT_EQ(m.w_level[0], 2.0);
    EXPECT_EQ(m.trend[0], 0.0);
    const StepResult s = learn(m, obs(13.0, 2.0, 1.0));
    EXPECT_EQ(s.pred[0], 10.0);
    const double old = std::exp2(-2.0 / 4.0) * 2.0;
    const double level = (13.0 + old * 10.0) / (1.0 + old);
    EXPECT_DOUBLE_EQ(m.level[0], level);
    EXPECT_DOUBLE_EQ(m.trend[0], (level - 10.0) / 2.0);
    EXPECT_EQ(m.w_trend[0], 1.0);
    EXPECT_EQ(m.since[0], 0.0);
}

// Two observations at the same time move the level, not the trend.
TEST(HoltRows, EqualTimesLeaveTheTrend) {
    Holt m(one_target());
    learn(m, obs(1.0, 0.0));
    learn(m, obs(3.0, 1.0));
    const double trend = m.trend[0], w_trend = m.w_trend[0], level = m.level[0];
    learn(m, obs(5.0, 0.0));
    EXPECT_EQ(m.trend[0], trend);
    EXPECT_EQ(m.w_trend[0], w_trend);
    EXPECT_NE(m.level[0], level);
}

// A missing target is forecast across its whole gap, and its next
// observation decays over the whole gap; weightless rows grow the gap too
// and only decay w_sum.
TEST(HoltRows, GapsAndWeightlessRows) {
    Holt m(one_target());
    learn(m, obs(1.0, 0.0));
    learn(m, obs(2.0, 1.0));
    const double level = m.level[0], trend = m.trend[0], wl = m.w_level[0];
    EXPECT_EQ(learn(m, gap(1.5)).pred[0], level + trend * 1.5);
    const double w_sum = m.w_sum;
    EXPECT_EQ(learn(m, obs(9.0, 2.0, 0.0)).pred[0], level + trend * 3.5);
    EXPECT_EQ(m.since[0], 3.5);
    EXPECT_DOUBLE_EQ(m.w_sum, std::exp2(-2.0 / 4.0) * w_sum);
    EXPECT_EQ(m.level[0], level);
    const double f = level + trend * 4.0;
    EXPECT_EQ(learn(m, obs(4.0, 0.5)).pred[0], f);
    const double old = std::exp2(-4.0 / 4.0) * wl;
    EXPECT_DOUBLE_EQ(m.level[0], (4.0 + old * f) / (1.0 + old));
    EXPECT_EQ(m.since[0], 0.0);
}

// Forecasts wait for min_periods while levels and trends learn.
TEST(HoltRows, WithheldForecastsStillLearn) {
    HoltCfg cfg = one_target();
    cfg.min_periods = 2.5;
    Holt m(cfg);
    EXPECT_TRUE(std::isnan(learn(m, obs(1.0, 0.0)).pred[0]));
    EXPECT_TRUE(std::isnan(learn(m, obs(2.0, 1.0)).pred[0]));
    EXPECT_NE(m.trend[0], 0.0);
    EXPECT_TRUE(std::isnan(learn(m, obs(3.0, 1.0)).pred[0]));  // w_sum before it: 1 + 2^(-1/4)
    EXPECT_TRUE(std::isfinite(learn(m, obs(4.0, 0.0)).pred[0]));
}

// Level and trend per target, NaN for a target never seen; the level
// weights decayed to the present.
TEST(HoltRows, CoefficientsAndWeights) {
    HoltCfg cfg = one_target();
    cfg.n_targets = 2;
    Holt m(cfg);
    learn(m, {{}, {target_entry(1.0), TargetEntry{}}, 0.0, 1.0});
    learn(m, {{}, {target_entry(3.0), TargetEntry{}}, 2.0, 1.0});
    learn(m, {{}, {TargetEntry{}, TargetEntry{}}, 3.0, 1.0});
    const auto coef = coef_rows(m);
    ASSERT_TRUE(coef.has_value());
    EXPECT_EQ((*coef)[0], (std::vector<double>{m.level[0], m.trend[0]}));
    EXPECT_TRUE(std::isnan((*coef)[1][0]) && std::isnan((*coef)[1][1]));
    std::vector<double> w{7.0};
    ASSERT_TRUE(m.target_weights(w));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_DOUBLE_EQ(w[0], m.w_level[0] * std::exp2(-3.0 / 4.0));
    EXPECT_EQ(w[1], 0.0);
    // An infinite level half-life hands the weights over unchanged.
    cfg.level_halflife = kInf;
    Holt flat(cfg);
    learn(flat, {{}, {target_entry(1.0), target_entry(2.0)}, 0.0, 1.5});
    learn(flat, {{}, {TargetEntry{}, TargetEntry{}}, 9.0, 1.0});
    flat.target_weights(w);
    EXPECT_EQ(w, flat.w_level);
}

// A saved state whose `since` list is empty, or of another length, restores
// with no pending gaps.
TEST(HoltRows, RestoreWithoutPendingGaps) {
    const Holt m = holt::trained(holt::base_cfg(), 10);
    for (std::vector<double> since : {std::vector<double>{}, std::vector<double>{1, 2, 3}}) {
        Holt saved = m;
        saved.since = since;
        const Holt back = restored(saved);
        EXPECT_EQ(back.since, (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(back.level, m.level);
    }
}

}  // namespace
}  // namespace tamsel::testing
