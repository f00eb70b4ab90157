// The sgd model: single steps worked out by hand for every loss and schedule,
// clipping, the weight and missing-target rules, the feature scaler checked
// against weighted means and variances computed over the stored rows, a
// whole run against a reference learner written out from those statistics,
// coefficient bounds under the scaler, and the raw-unit readout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "core/sgd.hpp"
#include "model_test_support.hpp"
#include "online_rows.hpp"

namespace tamsel::testing {
namespace {

SgdCfg one_feature() {
    SgdCfg c;
    c.n_features = 1;
    c.n_targets = 1;
    c.add_intercept = false;
    c.learning_rate = 0.1;
    c.min_periods = 1;
    return c;
}

double step(Sgd& m, double x, double y, double w = 1.0, double dt = 0.0) {
    const std::vector<double> xs{x};
    const std::vector<TargetEntry> ys{target_entry(y)};
    return m.update(xs, ys, dt, w).pred[0];
}

// A kind names its alternative in saved order, its parameter at the
// alternative's own default; the configuration's loss is the squared one.
TEST(SgdKinds, EachKindNamesItsAlternativeAtItsDefaults) {
    const SgdLoss losses[] = {{SgdLoss::Squared{}},         {SgdLoss::Huber{1.0}},  {SgdLoss::Quantile{0.5}},
                              {SgdLoss::EpsilonInsensitive{0.1}}, {SgdLoss::Poisson{}}, {SgdLoss::Logistic{}}};
    for (std::size_t i = 0; i < std::size(losses); ++i) {
        const auto kind = static_cast<SgdLossKind>(i);
        EXPECT_EQ(SgdLoss::of(kind), losses[i]) << i;
        EXPECT_EQ(SgdLoss::of(kind).kind(), kind) << i;
    }
    EXPECT_EQ(SgdCfg{}.loss.kind(), SgdLossKind::Squared);
    EXPECT_EQ(LearningRate::of(LearningRateKind::Constant), LearningRate{LearningRate::Constant{}});
    EXPECT_EQ(LearningRate::of(LearningRateKind::InvScaling), LearningRate{LearningRate::InvScaling{0.5}});
    EXPECT_EQ(LearningRate::of(LearningRateKind::AdaGrad), LearningRate{LearningRate::AdaGrad{}});
    EXPECT_THROW(SgdLoss::of(static_cast<SgdLossKind>(6)), Internal);
}

TEST(SgdStep, SquaredLossAndClipping) {
    Sgd m(one_feature());
    // Held weight 0 before the first row: no prediction.
    EXPECT_TRUE(std::isnan(step(m, 2, 4)));
    EXPECT_DOUBLE_EQ(m.beta[0][0], 0.8);  // 0 − 0.1 × (2 × (0 − 4))
    EXPECT_DOUBLE_EQ(step(m, 2, 4), 1.6);
    SgdCfg clipped = one_feature();
    clipped.clip_gradient = 1;
    Sgd c(clipped);
    step(c, 2, 4);
    EXPECT_DOUBLE_EQ(c.beta[0][0], 0.1);  // the gradient −8 clipped to −1
    SgdCfg open = one_feature();
    open.clip_gradient = kInf;
    open.learning_rate = 1;
    Sgd o(open);
    step(o, 1e3, 1e3);
    EXPECT_DOUBLE_EQ(o.beta[0][0], 1e6);  // the gradient −1e6, not clipped
}

TEST(SgdStep, EachLossesSlope) {
    struct Case {
        const char* what;
        SgdLoss loss;
        double y;
        double moved;  // the coefficient after one row x = 1 from 0, rate 0.1
    };
    const Case cases[] = {
        {"huber inside", {SgdLoss::Huber{1.0}}, 0.5, 0.05},
        {"huber clamped", {SgdLoss::Huber{1.0}}, 3.0, 0.1},
        {"quantile above", {SgdLoss::Quantile{0.9}}, 2.0, 0.09},   // r = −0.9
        {"quantile below", {SgdLoss::Quantile{0.9}}, -2.0, -0.01}, // r = 0.1
        {"eps inside the band", {SgdLoss::EpsilonInsensitive{0.5}}, 0.4, 0.0},
        {"eps outside the band", {SgdLoss::EpsilonInsensitive{0.5}}, -0.6, -0.1},
        {"logistic", {SgdLoss::Logistic{}}, 1.0, 0.05},             // μ = 0.5
        {"poisson", {SgdLoss::Poisson{}}, 3.0, 0.2},                 // μ = 1
    };
    for (const auto& c : cases) {
        SgdCfg cfg = one_feature();
        cfg.loss = c.loss;
        Sgd m(cfg);
        step(m, 1, c.y);
        EXPECT_NEAR(m.beta[0][0], c.moved, 1e-15) << c.what;
    }
}

TEST(SgdStep, LinksNeverOverflow) {
    SgdCfg cfg = one_feature();
    cfg.min_periods = 0;
    cfg.loss = {SgdLoss::Poisson{}};
    Sgd p(cfg);
    p.beta[0][0] = 1e3;
    const std::vector<double> x{1};
    EXPECT_EQ(p.predict(x, {}, 0).pred[0], std::exp(30.0));
    p.beta[0][0] = -1e3;
    EXPECT_EQ(p.predict(x, {}, 0).pred[0], std::exp(-30.0));
    cfg.loss = {SgdLoss::Logistic{}};
    Sgd l(cfg);
    l.beta[0][0] = -800;
    EXPECT_EQ(l.predict(x, {}, 0).pred[0], 0.0);
    l.beta[0][0] = 800;
    EXPECT_EQ(l.predict(x, {}, 0).pred[0], 1.0);
}

TEST(SgdStep, Schedules) {
    // AdaGrad: the first step is rate × g / (|g| + 1e-8).
    SgdCfg ada = one_feature();
    ada.schedule = {LearningRate::AdaGrad{}};
    Sgd a(ada);
    step(a, 2, 4);  // g = −8
    EXPECT_DOUBLE_EQ(a.beta[0][0], 0.1 / (std::sqrt(64.0) + 1e-08) * 8);
    EXPECT_DOUBLE_EQ(a.g2[0][0], 64.0);
    // Inverse scaling at a held weight of 3: rows without a usable target
    // only add their weight, then the step is rate / (1 + 3)^0.5.
    SgdCfg inv = one_feature();
    inv.schedule = {LearningRate::InvScaling{0.5}};
    Sgd s(inv);
    for (int i = 0; i < 3; ++i) step(s, 1, kNaN);
    EXPECT_EQ(s.beta[0][0], 0.0);
    EXPECT_EQ(s.w_sum, 3.0);
    step(s, 1, 1);  // g = −1
    EXPECT_DOUBLE_EQ(s.beta[0][0], 0.05);
}

TEST(SgdStep, WeightsAndMissingTargets) {
    SgdCfg cfg = one_feature();
    cfg.decay = Halflife{1.0};
    Sgd m(cfg);
    step(m, 1, 1, 0.0);  // a zero weight learns nothing
    EXPECT_EQ(m.beta[0][0], 0.0);
    step(m, 1, 1, -1.0);
    EXPECT_EQ(m.beta[0][0], 0.0);
    EXPECT_EQ(m.w_sum, -1.0);  // but the weight is added
    step(m, 1, 1, 2.0);
    EXPECT_DOUBLE_EQ(m.beta[0][0], 0.2);  // the weight enters the gradient
    // A missing target still predicts and advances the held weight, decayed.
    const double before = m.w_sum;
    const double pred = step(m, 1, kNaN, 1.0, 1.0);
    EXPECT_DOUBLE_EQ(pred, 0.2);
    EXPECT_DOUBLE_EQ(m.w_sum, 1.0 + 0.5 * before);
    EXPECT_DOUBLE_EQ(m.beta[0][0], 0.2);
}

// The scaler's mean and variance of feature j over rows 0..t, from the stored
// rows: each earlier row's weight decayed to row t, row t at `last_weight`.
struct Moments {
    double mean, var;
};
Moments moments(const std::vector<Row>& rows, std::size_t t, std::size_t j, const Decay& d, double last_weight) {
    std::vector<double> omega(t + 1);
    omega[t] = last_weight;
    double carry = 1.0;
    for (std::size_t i = t; i-- > 0;) {
        carry *= decay_factor(d, rows[i + 1].dt);
        omega[i] = rows[i].w * carry;
    }
    long double sw = 0, sx = 0;
    for (std::size_t i = 0; i <= t; ++i) sw += omega[i], sx += omega[i] * rows[i].x[j];
    const double mean = static_cast<double>(sx / sw);
    long double sv = 0;
    for (std::size_t i = 0; i <= t; ++i) sv += omega[i] * (rows[i].x[j] - mean) * (rows[i].x[j] - mean);
    return {mean, static_cast<double>(sv / sw)};
}

// As standardisation sees row t: taken with weight 1.
Moments with_row(const std::vector<Row>& rows, std::size_t t, std::size_t j, const Decay& d) {
    return moments(rows, t, j, d, 1.0);
}

// A plain learner over the rows: the features standardised by the closed
// forms above, one squared-loss step (or Huber) per target, constant rate.
std::vector<std::vector<double>> reference_run(const SgdCfg& cfg, const std::vector<Row>& rows) {
    const std::size_t n = cfg.n_features, l = cfg.add_intercept ? 1 : 0;
    std::vector<std::vector<double>> beta(cfg.n_targets, std::vector<double>(n + l, 0.0));
    std::vector<std::vector<double>> preds;
    double held = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const Row& r = rows[t];
        std::vector<double> z(n);
        for (std::size_t j = 0; j < n; ++j) {
            if (!cfg.scale_features) {
                z[j] = r.x[j];
                continue;
            }
            const Moments mo = with_row(rows, t, j, cfg.decay);
            z[j] = l ? (r.x[j] - mo.mean) / (mo.var > 0 ? std::sqrt(mo.var) : 1.0)
                     : r.x[j] / std::sqrt(mo.mean * mo.mean + mo.var);
        }
        std::vector<double> out(cfg.n_targets, kNaN);
        for (std::size_t k = 0; k < cfg.n_targets; ++k) {
            double eta = l ? beta[k][0] : 0.0;
            for (std::size_t j = 0; j < n; ++j) eta += beta[k][l + j] * z[j];
            if (held >= cfg.min_periods) out[k] = eta;
            if (!r.y[k].usable) continue;
            double res = eta - r.y[k].value;
            if (const auto* h = std::get_if<SgdLoss::Huber>(&cfg.loss.value)) res = std::clamp(res, -h->delta, h->delta);
            if (l) beta[k][0] -= cfg.learning_rate * std::clamp(r.w * res, -cfg.clip_gradient, cfg.clip_gradient);
            for (std::size_t j = 0; j < n; ++j) {
                const double g = cfg.l2 * beta[k][l + j] + z[j] * res * r.w;
                beta[k][l + j] -= cfg.learning_rate * std::clamp(g, -cfg.clip_gradient, cfg.clip_gradient);
            }
        }
        held = r.w + decay_factor(cfg.decay, r.dt) * held;
        preds.push_back(out);
    }
    return preds;
}

TEST(SgdRun, MatchesAReferenceOverTheStoredRows) {
    const std::vector<Row> rows = online::make_rows(120, 21);
    for (bool intercept : {true, false}) {
        for (bool scaled : {true, false}) {
            SgdCfg cfg;
            cfg.n_features = 3;
            cfg.n_targets = 2;
            cfg.add_intercept = intercept;
            cfg.decay = Halflife{15.0};
            cfg.learning_rate = 0.03;
            cfg.l2 = 0.01;
            cfg.loss = {SgdLoss::Huber{1.5}};
            cfg.clip_gradient = 5.0;
            cfg.min_periods = 3;
            cfg.scale_features = scaled;
            Sgd m(cfg);
            const auto want = reference_run(cfg, rows);
            for (std::size_t t = 0; t < rows.size(); ++t) {
                const StepResult got = learn(m, rows[t]);
                for (std::size_t k = 0; k < 2; ++k) {
                    if (std::isnan(want[t][k])) {
                        EXPECT_TRUE(std::isnan(got.pred[k])) << t;
                    } else {
                        EXPECT_NEAR(got.pred[k], want[t][k], 1e-9 * (1 + std::fabs(want[t][k])))
                            << "intercept " << intercept << " scaled " << scaled << " row " << t;
                    }
                }
            }
        }
    }
}

TEST(SgdScaler, AFeatureWithoutInterceptIsScaledByItsRootMeanSquare) {
    SgdCfg cfg = one_feature();
    cfg.scale_features = true;
    cfg.clip_gradient = kInf;
    cfg.learning_rate = 1.0;
    Sgd m(cfg);
    // A constant 5 is divided by 5, not centred: the step moves the
    // standardised coefficient by the standardised value 1 × the residual.
    step(m, 5, 2);
    EXPECT_DOUBLE_EQ(m.beta[0][0], 2.0);
    EXPECT_DOUBLE_EQ(step(m, 5, 2), 2.0);
    // The raw coefficient divides by the scale: 2 / 5.
    EXPECT_DOUBLE_EQ((*coef_rows(m))[0][0], 0.4);
}

TEST(SgdScaler, CoefficientsInRawUnits) {
    const std::vector<Row> rows = online::make_rows(60, 4);
    SgdCfg cfg;
    cfg.n_features = 3;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.decay = Halflife{25.0};
    cfg.scale_features = true;
    Sgd m(cfg);
    for (const Row& r : rows) learn(m, r);
    // The scaler holds every row at its own weight: the closed forms with the
    // last row's weight in place of 1.
    const std::size_t last = rows.size() - 1;
    const auto raw = *coef_rows(m);
    for (std::size_t k = 0; k < 2; ++k) {
        double shift = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            const Moments mo = moments(rows, last, j, cfg.decay, rows[last].w);
            EXPECT_NEAR(m.scaler->m[j + 1] + m.scaler->m_lo[j + 1], mo.mean, 1e-12);
            EXPECT_NEAR(m.scaler->c[j + 1], mo.var, 1e-12);
            const double sd = std::sqrt(mo.var);
            EXPECT_NEAR(raw[k][j + 1], m.beta[k][j + 1] / sd, 1e-9 * (1 + std::fabs(raw[k][j + 1])));
            shift += m.scaler->m[j + 1] * raw[k][j + 1];
        }
        EXPECT_NEAR(raw[k][0], m.beta[k][0] - shift, 1e-12);
    }
}

TEST(SgdConstraint, BoundsHoldInRawUnitsAfterEveryRow) {
    const std::vector<Row> rows = online::make_rows(80, 8);
    SgdCfg cfg;
    cfg.n_features = 3;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.decay = Halflife{10.0};
    cfg.learning_rate = 0.2;
    cfg.scale_features = true;
    cfg.constraint = Constraint{{0, 0, 0}, {kInf, kInf, kInf}, std::nullopt};
    Sgd m(cfg);
    for (const Row& r : rows) {
        learn(m, r);
        // Both targets, also the second on the rows where it is missing.
        const auto raw = *coef_rows(m);
        for (const auto& row : raw)
            for (std::size_t j = 1; j < row.size(); ++j) EXPECT_GE(row[j], 0.0);
    }
    // A sum holds for the raw coefficients too.
    cfg.constraint = Constraint{{-1, -1, -1}, {1, 1, 1}, 0.5};
    Sgd s(cfg);
    for (const Row& r : rows) {
        learn(s, r);
        const auto raw = *coef_rows(s);
        for (const auto& row : raw) EXPECT_NEAR(row[1] + row[2] + row[3], 0.5, 1e-12);
    }
}

TEST(SgdConstraint, TheStartIsProjected) {
    SgdCfg cfg;
    cfg.n_features = 2;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.constraint = Constraint{{-kInf, -kInf}, {kInf, kInf}, 1.0};
    const Sgd m(cfg);
    for (const auto& b : m.beta) EXPECT_EQ(b, (std::vector<double>{0.0, 0.5, 0.5}));
    cfg.constraint = Constraint{{0.25, -kInf}, {kInf, -1}, std::nullopt};
    EXPECT_EQ(Sgd(cfg).beta[0], (std::vector<double>{0.0, 0.25, -1.0}));
}

}  // namespace
}  // namespace tamsel::testing
