// The pa model: single steps worked out by hand in each mode, the weight
// rule, the insensitive band, rows that learn nothing, the geometry of a
// step (after it the same row is predicted at the band's edge, or as far as
// the mode's limit lets it go), and bounds with a sum after every row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/pa.hpp"
#include "model_test_support.hpp"
#include "online_rows.hpp"

namespace tamsel::testing {
namespace {

PaCfg one_feature(PaMode mode, double c = 1.0) {
    PaCfg cfg;
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.mode = mode;
    cfg.c = c;
    cfg.eps = 0.1;
    cfg.min_periods = 1;
    return cfg;
}

double step(Pa& m, double x, double y, double w = 1.0) {
    const std::vector<double> xs{x};
    const std::vector<TargetEntry> ys{target_entry(y)};
    return m.update(xs, ys, 0.0, w).pred[0];
}

double predicted(const Pa& m, double x) {
    const std::vector<double> xs{x};
    return m.predict(xs, {}, 0.0).pred[0];
}

TEST(PaStep, EachModeOnTheSameRow) {
    struct Case {
        const char* what;
        PaMode mode;
        double c, w, tau;
    };
    // o = 0, t = 0.9, f = 2.
    const Case cases[] = {
        {"pa", PaMode::Pa, 1.0, 1.0, 0.45},
        {"pa1 capped", PaMode::Pa1, 0.2, 1.0, 0.2},
        {"pa1 under its cap", PaMode::Pa1, 1.0, 1.0, 0.45},
        {"pa2", PaMode::Pa2, 1.0, 1.0, 0.9 / 2.5},
        {"half weight", PaMode::Pa, 1.0, 0.5, 0.225},
        {"weight above 1", PaMode::Pa, 1.0, 3.0, 0.45},
    };
    for (const auto& c : cases) {
        Pa m(one_feature(c.mode, c.c));
        EXPECT_TRUE(std::isnan(step(m, 1, 1, c.w))) << c.what;
        EXPECT_DOUBLE_EQ(m.beta[0][0], c.tau) << c.what;
        EXPECT_DOUBLE_EQ(m.beta[0][1], c.tau) << c.what;
    }
    // The full step lands on the band's edge.
    Pa m(one_feature(PaMode::Pa));
    step(m, 1, 1);
    EXPECT_DOUBLE_EQ(predicted(m, 1), 0.9);
}

TEST(PaStep, TheBandIsPassive) {
    PaCfg cfg = one_feature(PaMode::Pa);
    cfg.eps = 0.5;
    Pa m(cfg);
    m.beta[0] = {0.25, 0.25};
    step(m, 1, 0.9);  // inside the band
    EXPECT_EQ(m.beta[0], (std::vector<double>{0.25, 0.25}));
    step(m, 1, 1.0);  // exactly at its edge: the loss is 0
    EXPECT_EQ(m.beta[0], (std::vector<double>{0.25, 0.25}));
    step(m, 1, kNaN);  // a missing target
    EXPECT_EQ(m.beta[0], (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(m.w_sum, 3.0);
}

TEST(PaStep, AZeroRowWithoutInterceptLearnsNothing) {
    PaCfg cfg = one_feature(PaMode::Pa);
    cfg.add_intercept = false;
    Pa m(cfg);
    step(m, 1, 2);
    const std::vector<double> learned = m.beta[0];
    EXPECT_DOUBLE_EQ(step(m, 0, 5), 0.0);  // predicted once ready
    EXPECT_EQ(m.beta[0], learned);
    EXPECT_EQ(m.w_sum, 2.0);
    // A weight of 0 learns nothing either, and a decayed weight gates.
    cfg.decay = Halflife{1.0};
    cfg.min_periods = 1.5;
    Pa d(cfg);
    step(d, 1, 1, 0.0);
    EXPECT_EQ(d.beta[0][0], 0.0);
    const std::vector<double> x{1};
    const std::vector<TargetEntry> y{target_entry(1)};
    d.update(x, y, 0.0, 1.0);
    d.update(x, y, 0.0, 1.0);
    // The gate reads the held weight before the row, not decayed to it.
    EXPECT_FALSE(std::isnan(d.update(x, y, 3.0, 1.0).pred[0]));
    EXPECT_DOUBLE_EQ(d.w_sum, 1.0 + 0.125 * 2.0);
    EXPECT_TRUE(std::isnan(d.update(x, y, 0.0, 1.0).pred[0]));  // 1.25 < 1.5
}

// Over random rows, a step leaves the same row's residual at
//   pa:  eps;   pa1: max(eps, |r| − c f);   pa2: the closed form of τ,
// the residual shrinking by τ f and never changing sign.
TEST(PaStep, AfterAStepTheRowSitsWhereTheModeSays) {
    const std::vector<Row> rows = online::make_rows(200, 12);
    for (PaMode mode : {PaMode::Pa, PaMode::Pa1, PaMode::Pa2}) {
        PaCfg cfg;
        cfg.n_features = 3;
        cfg.n_targets = 1;
        cfg.add_intercept = true;
        cfg.mode = mode;
        cfg.c = 0.05;
        cfg.eps = 0.2;
        Pa m(cfg);
        int moved = 0;
        for (const Row& r : rows) {
            Row one = r;
            one.y.resize(1);
            one.w = 1.0;
            const double before = one.y[0].value - score(m, one).pred[0];
            double f = 1;
            for (double v : one.x) f += v * v;
            learn(m, one);
            const double after = one.y[0].value - score(m, one).pred[0];
            const double t = std::fabs(before) - cfg.eps;
            if (t <= 0) {
                EXPECT_EQ(after, before);
                continue;
            }
            ++moved;
            double tau = t / f;
            if (mode == PaMode::Pa1) tau = std::min(tau, cfg.c);
            if (mode == PaMode::Pa2) tau = t / (f + 0.5 / cfg.c);
            EXPECT_NEAR(std::fabs(after), std::fabs(before) - tau * f, 1e-12 * (1 + std::fabs(before)));
            EXPECT_GE(after * before, 0.0);
        }
        EXPECT_GT(moved, 50);
    }
}

TEST(PaConstraint, BoundsAndSumHoldAfterEveryRow) {
    const std::vector<Row> rows = online::make_rows(100, 13);
    PaCfg cfg;
    cfg.n_features = 3;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.mode = PaMode::Pa;
    cfg.constraint = Constraint{{-0.5, 0, -1}, {1, 0.25, 1}, 0.5};
    Pa m(cfg);
    for (const auto& b : m.beta) {
        EXPECT_EQ(b[0], 0.0);  // the intercept is never projected
        EXPECT_NEAR(b[1] + b[2] + b[3], 0.5, 1e-15);
    }
    for (const Row& r : rows) {
        learn(m, r);
        for (const auto& b : m.beta) {
            EXPECT_NEAR(b[1] + b[2] + b[3], 0.5, 1e-12);
            for (std::size_t j = 0; j < 3; ++j) {
                EXPECT_GE(b[j + 1], cfg.constraint->lo[j]);
                EXPECT_LE(b[j + 1], cfg.constraint->hi[j]);
            }
        }
    }
}

}  // namespace
}  // namespace tamsel::testing
