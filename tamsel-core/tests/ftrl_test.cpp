// The ftrl model: the first steps worked out by hand, the L1 threshold, the
// scale under decay, target clamping and strict 0/1 targets, the overflow
// guard, and whole runs without decay against the textbook per-coordinate
// FTRL-Proximal learner (its closed-form weights from z and n).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/ftrl.hpp"
#include "ftrl_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

FtrlCfg one_feature() {
    FtrlCfg cfg;
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.decay = Halflife{kInf};
    cfg.min_periods = 0;
    return cfg;
}

double step(Ftrl& m, double x, double y, double dt = 0.0, double w = 1.0) {
    const std::vector<double> xs{x};
    const std::vector<TargetEntry> ys{target_entry(y)};
    return m.update(xs, ys, dt, w).pred[0];
}

TEST(FtrlStep, TheFirstRowByHand) {
    Ftrl m(one_feature());
    EXPECT_EQ(step(m, 1, 1), 0.5);
    for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_EQ(m.zz[0][j], -0.5);
        EXPECT_EQ(m.n[0][j], 0.25);
        EXPECT_EQ(m.prox[0][j], 5.0);
    }
    EXPECT_EQ((*coef_rows(m))[0], (std::vector<double>{0.03125, 0.03125}));
    // The L1 threshold keeps both at exactly 0.
    FtrlCfg l1 = one_feature();
    l1.l1 = 1;
    Ftrl t(l1);
    step(t, 1, 1);
    EXPECT_EQ((*coef_rows(t))[0], (std::vector<double>{0.0, 0.0}));
    // A fresh squared model predicts 0.
    FtrlCfg sq = one_feature();
    sq.loss = FtrlLoss::Squared;
    Ftrl s(sq);
    EXPECT_EQ(step(s, 3, 1), 0.0);
}

TEST(FtrlStep, UnderDecayTheProximalSumSetsTheScale) {
    FtrlCfg cfg = one_feature();
    cfg.decay = Halflife{2.0};
    Ftrl m(cfg);
    step(m, 1, 1);
    // At dt = 0 the scale is prox + beta / alpha = 5 + 10: the same 0.03125.
    EXPECT_EQ((*coef_rows(m))[0], (std::vector<double>{0.03125, 0.03125}));
    // One half-life later every accumulator halves: z −0.25, n 0.125,
    // prox 2.5, so the weight is 0.25 / (2.5 + 10 + 1), not the
    // 0.25 / ((sqrt(0.125) + 1) / 0.1 + 1) the undecayed rule would give.
    const std::vector<double> x{1};
    const double s = 2 * 0.25 / 13.5;
    EXPECT_DOUBLE_EQ(m.predict(x, {}, 2.0).pred[0], 1 / (std::exp(-s) + 1));
    step(m, 1, kNaN, 2.0);
    EXPECT_DOUBLE_EQ((*coef_rows(m))[0][1], 0.25 / 13.5);
    // Lam 1 is no decay: the same state as an infinite half-life.
    FtrlCfg lam = one_feature(), inf = one_feature();
    lam.decay = Lam{1.0};
    Ftrl a(lam), b(inf);
    for (const Row& r : ftrl_sample::binary_rows(30, 2)) {
        Row one{{r.x[0]}, {r.y[0]}, r.dt, r.w};
        learn(a, one);
        learn(b, one);
    }
    EXPECT_EQ(*coef_rows(a), *coef_rows(b));
}

TEST(FtrlStep, TargetsThatLearn) {
    // Without strict_binary a target is clamped into [0, 1].
    const auto state = [](double y, bool strict) {
        FtrlCfg cfg = one_feature();
        cfg.strict_binary = strict;
        Ftrl m(cfg);
        step(m, 0.7, y);
        return m.zz[0];
    };
    EXPECT_EQ(state(1.7, false), state(1.0, false));
    EXPECT_EQ(state(-2, false), state(0.0, false));
    EXPECT_NE(state(0.5, false), state(0.0, false));
    // Under it, a target other than 0 or 1 learns nothing.
    EXPECT_EQ(state(0.5, true), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(state(1.0, true), state(1.0, false));
    // A squared loss takes the target as it is.
    FtrlCfg sq = one_feature();
    sq.loss = FtrlLoss::Squared;
    Ftrl m(sq);
    step(m, 1, 4);
    // g = 1 × (0 − 4), σ = sqrt(16) / 0.1, the weights 0 before the row.
    EXPECT_EQ(m.zz[0], (std::vector<double>{-4.0, -4.0}));
    EXPECT_EQ(m.n[0], (std::vector<double>{16.0, 16.0}));
    EXPECT_EQ(m.prox[0], (std::vector<double>{40.0, 40.0}));
    // A weight of 0 or a missing target learns nothing, but the weight counts.
    Ftrl z(one_feature());
    step(z, 1, 1, 0.0, 0.0);
    step(z, 1, kNaN, 0.0, 2.0);
    EXPECT_EQ(z.zz[0], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(z.w_sum, 2.0);
}

TEST(FtrlStep, AGradientThatWouldOverflowIsSkipped) {
    FtrlCfg cfg = one_feature();
    cfg.loss = FtrlLoss::Squared;
    Ftrl m(cfg);
    step(m, 1e200, 1);
    EXPECT_EQ(m.n[0], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(m.w_sum, 1.0);
    step(m, 1e100, 1);  // (1 × 1e100)² is finite: learned
    EXPECT_GT(m.n[0][1], 0.0);
}

// The textbook learner: per coordinate, w = 0 when |z| <= l1, else
// −(z − sgn(z) l1) / ((beta + sqrt(n)) / alpha + l2); one step adds
// g − σ w to z and g² to n, σ = (sqrt(n + g²) − sqrt(n)) / alpha.
struct Textbook {
    FtrlCfg cfg;
    std::vector<std::vector<double>> z, n;
    std::vector<double> weights(std::size_t k) const {
        std::vector<double> w(z[k].size(), 0.0);
        for (std::size_t j = 0; j < w.size(); ++j) {
            if (std::fabs(z[k][j]) <= cfg.l1) continue;
            const double sgn = z[k][j] < 0 ? -1.0 : 1.0;
            w[j] = -(z[k][j] - sgn * cfg.l1) / ((cfg.beta + std::sqrt(n[k][j])) / cfg.alpha + cfg.l2);
        }
        return w;
    }
};

TEST(FtrlRun, WithoutDecayIsTheTextbookLearner) {
    for (FtrlLoss loss : {FtrlLoss::Logistic, FtrlLoss::Squared}) {
        FtrlCfg cfg;
        cfg.n_features = 3;
        cfg.n_targets = 2;
        cfg.add_intercept = true;
        cfg.decay = Halflife{kInf};
        cfg.alpha = 0.3;
        cfg.beta = 0.5;
        cfg.l1 = 0.05;
        cfg.l2 = 0.2;
        cfg.min_periods = 0;
        cfg.loss = loss;
        Ftrl m(cfg);
        Textbook ref{cfg, std::vector<std::vector<double>>(2, std::vector<double>(4, 0.0)),
                     std::vector<std::vector<double>>(2, std::vector<double>(4, 0.0))};
        for (const Row& r : ftrl_sample::binary_rows(150, 31)) {
            const StepResult got = learn(m, r);
            const std::vector<double> row{1, r.x[0], r.x[1], r.x[2]};
            for (std::size_t k = 0; k < 2; ++k) {
                const std::vector<double> w = ref.weights(k);
                double s = 0;
                for (std::size_t j = 0; j < 4; ++j) s += w[j] * row[j];
                const double p = loss == FtrlLoss::Logistic ? 1 / (1 + std::exp(-s)) : s;
                EXPECT_NEAR(got.pred[k], p, 1e-12);
                if (!r.y[k].usable) continue;
                for (std::size_t j = 0; j < 4; ++j) {
                    const double g = (p - r.y[k].value) * row[j] * r.w;
                    const double sigma = (std::sqrt(ref.n[k][j] + g * g) - std::sqrt(ref.n[k][j])) / cfg.alpha;
                    ref.z[k][j] += g - sigma * w[j];
                    ref.n[k][j] += g * g;
                }
            }
        }
        const auto coef = *coef_rows(m);
        for (std::size_t k = 0; k < 2; ++k) {
            const std::vector<double> w = ref.weights(k);
            for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(coef[k][j], w[j], 1e-12);
        }
    }
}

}  // namespace
}  // namespace tamsel::testing
