// The Kalman filter regression against independent computations: the ridge
// posterior it reduces to without process noise, a dense matrix-form filter
// over a scaler recomputed from the stored rows, the raw-unit coefficients
// against its own predictions, and the rows that matter on their own
// (the first row, withheld predictions, absent targets, weightless rows,
// reversion, a shared covariance).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/kalman.hpp"
#include "kalman_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

void expect_near_rel(double got, double want, double tol, const char* what) {
    EXPECT_NEAR(got, want, tol * std::fmax(1.0, std::fabs(want))) << what;
}

MatrixXd mat(const std::vector<double>& v, std::size_t n) {
    // Row-major storage read as such.
    MatrixXd m(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) m(j, k) = v[j * n + k];
    return m;
}

// Without process noise, with a fixed observation variance of 1 and raw
// features, the filter is the Bayesian ridge regression with prior N(0, p0 I)
// whose rows weigh w each: beta = (I/p0 + Σ w g gᵀ)⁻¹ Σ w g y, and each row is
// predicted with the posterior of the rows before it.
TEST(KalmanNumerics, IsTheRidgePosteriorWithoutProcessNoise) {
    KalmanCfg cfg = kal::base_cfg();
    cfg.n_targets = 1;
    cfg.halflife = {kInf};
    cfg.obs_var = 1.0;
    cfg.p0 = 10.0;
    cfg.standardize = false;
    cfg.decay = Halflife{kInf};
    cfg.min_periods = 0;
    Kalman m(cfg);
    const auto rows = kal::make_rows(40, 12);
    MatrixXd a = MatrixXd::Identity(3, 3) / cfg.p0;
    VectorXd b = VectorXd::Zero(3);
    double sq = 0, wsum = 0;  // the weighted one-step errors sig2 learns from
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row = rows[r];
        row.y.resize(1);
        const VectorXd g = (VectorXd(3) << 1.0, row.x[0], row.x[1]).finished();
        const VectorXd before = a.ldlt().solve(b);
        const double pred = learn(m, row).pred[0];
        if (r == 0) {
            EXPECT_TRUE(std::isnan(pred));
        } else {
            expect_near_rel(pred, g.dot(before), 1e-10, "prediction");
            const double e = row.y[0].value - pred;
            sq += row.w * e * e;
            wsum += row.w;
        }
        a += row.w * g * g.transpose();
        b += row.w * row.y[0].value * g;
    }
    const VectorXd beta = a.ldlt().solve(b);
    const MatrixXd cov = a.inverse();
    for (int j = 0; j < 3; ++j) {
        expect_near_rel(m.beta[0][j], beta(j), 1e-10, "coefficient");
        for (int k = 0; k < 3; ++k) expect_near_rel(m.p[0][j * 3 + k], cov(j, k), 1e-9, "covariance");
    }
    // The observation variance is learned from the one-step errors alone.
    expect_near_rel(m.sig2[0], sq / wsum, 1e-12, "sig2");
    expect_near_rel(m.wsig[0], wsum, 1e-12, "wsig");
    // The covariance stays exactly symmetric.
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(m.p[0][j * 3 + k], m.p[0][k * 3 + j]);
}

// The filter in matrix form, over a scaler recomputed at every row from the
// stored rows as decayed weighted sums.
struct Reference {
    KalmanCfg cfg;
    std::size_t n;
    std::vector<VectorXd> beta;
    std::vector<MatrixXd> p;
    std::vector<double> sig2, wsig, wj;
    std::vector<VectorXd> seen_g;   // the design vectors learned so far
    std::vector<double> seen_w;     // their weights, decayed to the present

    explicit Reference(const KalmanCfg& c) : cfg(c), n(c.dim()) {
        beta.assign(c.n_targets, VectorXd::Zero(n));
        p.assign(c.share_p ? 1 : c.n_targets, MatrixXd::Identity(n, n) * c.p0);
        sig2.assign(c.n_targets, 0.0);
        wsig = sig2;
        wj = sig2;
    }

    double each(const std::vector<double>& v, std::size_t j) const { return v.size() == 1 ? v[0] : v[j]; }

    // The filter input of g from the weighted means and variances of the rows held.
    VectorXd input(const VectorXd& g) const {
        if (!cfg.standardize) return g;
        double total = 0;
        VectorXd mean = VectorXd::Zero(n), var = VectorXd::Zero(n);
        for (std::size_t i = 0; i < seen_g.size(); ++i) {
            total += seen_w[i];
            mean += seen_w[i] * seen_g[i];
        }
        if (total > 0) mean /= total;
        for (std::size_t i = 0; i < seen_g.size(); ++i)
            var += seen_w[i] * (seen_g[i] - mean).cwiseProduct(seen_g[i] - mean);
        if (total > 0) var /= total;
        VectorXd z = g;
        const std::size_t off = cfg.add_intercept ? 1 : 0;
        for (std::size_t j = off; j < n; ++j) {
            double s = 1;
            if (off) {
                if (var(j) > 1e-300) s = std::sqrt(var(j));
                z(j) = (g(j) - mean(j)) / s;
            } else {
                const double rms = mean(j) * mean(j) + var(j);
                if (rms > 0) s = std::sqrt(rms);
                z(j) = g(j) / s;
            }
        }
        return z;
    }

    std::vector<double> step(const Row& row) {
        const double c = decay_factor(cfg.decay, row.dt);
        VectorXd g(n);
        const std::size_t off = cfg.add_intercept ? 1 : 0;
        if (off) g(0) = 1;
        for (std::size_t j = off; j < n; ++j) g(j) = row.x[j - off];
        bool reverts = false;
        for (double h : cfg.revert_halflife) reverts = reverts || std::isfinite(h);
        if (reverts) {
            VectorXd r(n);
            for (std::size_t j = 0; j < n; ++j) {
                const double h = each(cfg.revert_halflife, j);
                r(j) = std::isinf(h) ? 1.0 : std::pow(0.5, row.dt / h);
            }
            for (auto& b : beta) b = r.asDiagonal() * b;
            for (auto& m : p) m = r.asDiagonal() * m * r.asDiagonal();
        }
        const VectorXd z = input(g);
        double held = 0;
        for (double w : seen_w) held += w;
        std::vector<double> pred(cfg.n_targets, kNaN);
        for (std::size_t t = 0; t < cfg.n_targets; ++t)
            if (held >= cfg.min_periods && wj[t] > 0) pred[t] = z.dot(beta[t]);
        for (std::size_t t = 0; t < cfg.n_targets; ++t) {
            double mean_sig2 = 0;
            for (double v : sig2) mean_sig2 += v / static_cast<double>(cfg.n_targets);
            const double u = cfg.share_p ? mean_sig2 : sig2[t];
            const double r_obs = cfg.obs_var ? *cfg.obs_var : (u > 0 ? u : 1.0);
            MatrixXd& m = p[cfg.share_p ? 0 : t];
            if (!cfg.share_p || t == 0)
                for (std::size_t j = 0; j < n; ++j) {
                    const double h = each(cfg.halflife, j);
                    const double q = cfg.q ? (*cfg.q)[j] : (std::isinf(h) ? 0.0 : r_obs * std::pow(std::log(2.0) / h, 2));
                    m(j, j) += q * row.dt;
                }
            const bool present = t < row.y.size() && row.y[t].usable;
            if (row.w > 0 && present) {
                const double y = row.y[t].value;
                const double s = r_obs / row.w + z.dot(m * z);
                const VectorXd k = m * z / s;
                beta[t] += k * (y - z.dot(beta[t]));
                m -= k * (m * z).transpose();
                wsig[t] *= c;
                if (std::isfinite(pred[t])) {
                    sig2[t] = (row.w * (y - pred[t]) * (y - pred[t]) + wsig[t] * sig2[t]) / (row.w + wsig[t]);
                    wsig[t] += row.w;
                }
                wj[t] = wj[t] * c + row.w;
            } else {
                wj[t] *= c;
                wsig[t] *= c;
            }
        }
        for (double& w : seen_w) w *= c;
        seen_g.push_back(g);
        seen_w.push_back(row.w);
        return pred;
    }
};

void expect_matches_reference(const KalmanCfg& cfg, const char* what) {
    SCOPED_TRACE(what);
    Kalman m(cfg);
    Reference ref(cfg);
    const std::size_t n = cfg.dim();
    for (const Row& row : kal::make_rows(60, 21)) {
        const std::vector<double> want = ref.step(row);
        const std::vector<double> got = values(learn(m, row));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t t = 0; t < got.size(); ++t) {
            ASSERT_EQ(std::isnan(got[t]), std::isnan(want[t])) << t;
            if (!std::isnan(want[t])) expect_near_rel(got[t], want[t], 1e-8, "prediction");
        }
    }
    for (std::size_t t = 0; t < cfg.n_targets; ++t) {
        for (std::size_t j = 0; j < n; ++j) expect_near_rel(m.beta[t][j], ref.beta[t](static_cast<Eigen::Index>(j)), 1e-8, "beta");
        expect_near_rel(m.sig2[t], ref.sig2[t], 1e-8, "sig2");
        expect_near_rel(m.wsig[t], ref.wsig[t], 1e-12, "wsig");
        expect_near_rel(m.wj[t], ref.wj[t], 1e-12, "wj");
    }
    for (std::size_t i = 0; i < m.p.size(); ++i) {
        const MatrixXd got = mat(m.p[i], n);
        EXPECT_LT((got - ref.p[i]).cwiseAbs().maxCoeff(), 1e-8 * std::fmax(1.0, ref.p[i].cwiseAbs().maxCoeff()));
    }
}

TEST(KalmanNumerics, MatchesTheMatrixFormFilter) {
    const KalmanCfg base = kal::base_cfg();
    expect_matches_reference(base, "standardised, intercept, learned noise");
    KalmanCfg raw = base;
    raw.standardize = false;
    raw.halflife = {kInf, 20.0, 5.0};
    expect_matches_reference(raw, "raw features, a halflife per coordinate");
    KalmanCfg no_intercept = base;
    no_intercept.add_intercept = false;
    no_intercept.halflife = {15.0};
    no_intercept.decay = Lam{0.95};
    expect_matches_reference(no_intercept, "standardised by the root mean square");
    KalmanCfg shared = base;
    shared.share_p = true;
    shared.q = std::vector<double>{0.02, 0.0, 0.05};
    shared.revert_halflife = {30.0, kInf, 10.0};
    expect_matches_reference(shared, "shared covariance, given noise, reversion");
    KalmanCfg fixed = base;
    fixed.obs_var = 0.3;
    fixed.min_periods = 8;
    fixed.revert_halflife = {12.0};
    expect_matches_reference(fixed, "fixed observation variance, withheld predictions");
}

// With `standardize` and an intercept the raw-unit coefficients give back
// the prediction for dt = 0: Σ raw_j g_j = z·beta less Σ mean_lo_j raw_j.
TEST(KalmanNumerics, RawCoefficientsReproduceThePrediction) {
    for (bool intercept : {true, false}) {
        KalmanCfg cfg = kal::base_cfg();
        cfg.add_intercept = intercept;
        Kalman m = kal::trained(cfg, 50);
        const Row probe = kal::make_rows(3, 99)[2];
        const std::vector<double> pred = values(m.predict(probe.x, probe.y, 0.0));
        const auto coef = coef_rows(m);
        ASSERT_TRUE(coef.has_value());
        ASSERT_EQ(coef->size(), 2u);
        for (std::size_t t = 0; t < 2; ++t) {
            const auto& raw = (*coef)[t];
            ASSERT_EQ(raw.size(), cfg.dim());
            double fit = 0;
            const std::size_t off = intercept ? 1 : 0;
            if (intercept) fit += raw[0];
            for (std::size_t j = off; j < raw.size(); ++j) {
                fit += raw[j] * probe.x[j - off];
                if (intercept && j < m.stats.m_lo.size()) fit += m.stats.m_lo[j] * raw[j];
            }
            expect_near_rel(fit, pred[t], 1e-12, "raw fit");
        }
    }
    // Without standardize the coefficients are beta as held.
    KalmanCfg raw = kal::base_cfg();
    raw.standardize = false;
    const Kalman m = kal::trained(raw, 20);
    EXPECT_EQ(*coef_rows(m), m.beta);
}

Row one_row(std::vector<double> x, std::vector<TargetEntry> y, double dt, double w) { return {std::move(x), std::move(y), dt, w}; }

KalmanCfg small_cfg() {
    KalmanCfg c;
    c.n_features = 1;
    c.n_targets = 1;
    c.add_intercept = true;
    c.decay = Halflife{10.0};
    c.halflife = {5.0};
    c.p0 = 2.0;
    c.standardize = false;
    return c;
}

// The first row: no prediction, learned with R = 1 and the prior p0, sig2 at 0.
TEST(KalmanRows, FirstRowLearnsWithUnitNoise) {
    Kalman m(small_cfg());
    const StepResult s = learn(m, one_row({3.0}, {target_entry(4.0)}, 0.0, 2.0));
    EXPECT_TRUE(std::isnan(s.pred[0]));
    EXPECT_EQ(s.n_eff, 0.0);
    // g = (1, 3): S = 1/2 + 2·10, K = 2 g / S, beta = K·4.
    const double s_var = 0.5 + 2.0 * 10.0;
    EXPECT_DOUBLE_EQ(m.beta[0][0], 2.0 * 1 / s_var * 4);
    EXPECT_DOUBLE_EQ(m.beta[0][1], 2.0 * 3 / s_var * 4);
    EXPECT_EQ(m.sig2[0], 0.0);
    EXPECT_EQ(m.wsig[0], 0.0);
    EXPECT_EQ(m.wj[0], 2.0);
    EXPECT_EQ(m.n_eff(), 2.0);
}

// min_periods above the weight seen: no predictions, the coefficients learn,
// sig2 waits for the first prediction.
TEST(KalmanRows, WithheldPredictionsStillLearn) {
    KalmanCfg cfg = small_cfg();
    cfg.min_periods = 3.5;
    Kalman m(cfg);
    for (int i = 0; i < 4; ++i) {
        const StepResult s = learn(m, one_row({double(i)}, {target_entry(1.0 + 2 * i)}, 1.0, 1.0));
        EXPECT_TRUE(std::isnan(s.pred[0])) << i;
    }
    EXPECT_NE(m.beta[0][1], 0.0);
    EXPECT_EQ(m.sig2[0], 0.0);
    const StepResult s = learn(m, one_row({4.0}, {target_entry(9.5)}, 1.0, 1.0));
    ASSERT_TRUE(std::isfinite(s.pred[0]));
    EXPECT_DOUBLE_EQ(m.sig2[0], (9.5 - s.pred[0]) * (9.5 - s.pred[0]));
}

// An absent target still gets its process noise; its weights only decay.
// A row of weight 0 predicts and decays and learns nothing.
TEST(KalmanRows, AbsentTargetsAndWeightlessRows) {
    Kalman m(small_cfg());
    learn(m, one_row({1.0}, {target_entry(2.0)}, 0.0, 1.0));
    learn(m, one_row({2.0}, {target_entry(3.0)}, 1.0, 1.0));
    const Kalman before = m;
    const double dt = 2.5;
    const double c = std::exp2(-dt / 10.0);
    const StepResult s = learn(m, one_row({5.0}, {TargetEntry{}}, dt, 1.0));
    EXPECT_TRUE(std::isfinite(s.pred[0]));
    // R = sig2 (learned on row 2) when positive; q = R (ln 2 / 5)².
    const double r = before.sig2[0] > 0 ? before.sig2[0] : 1.0;
    const double q = r * std::pow(0.6931471805599453 / 5.0, 2);
    EXPECT_DOUBLE_EQ(m.p[0][0], before.p[0][0] + q * dt);
    EXPECT_DOUBLE_EQ(m.p[0][3], before.p[0][3] + q * dt);
    EXPECT_EQ(m.p[0][1], before.p[0][1]);
    EXPECT_EQ(m.beta, before.beta);
    EXPECT_DOUBLE_EQ(m.wj[0], before.wj[0] * c);
    EXPECT_DOUBLE_EQ(m.wsig[0], before.wsig[0] * c);
    // The scaler still learns the row.
    EXPECT_DOUBLE_EQ(m.stats.w_sum, before.stats.w_sum * c + 1.0);

    const Kalman mid = m;
    learn(m, one_row({7.0}, {target_entry(8.0)}, 1.0, 0.0));
    const double c1 = std::exp2(-1.0 / 10.0);
    EXPECT_EQ(m.beta, mid.beta);
    EXPECT_DOUBLE_EQ(m.wj[0], mid.wj[0] * c1);
    EXPECT_DOUBLE_EQ(m.stats.w_sum, mid.stats.w_sum * c1);
    EXPECT_EQ(m.stats.m, mid.stats.m);
}

// Half-life inf and no q: no process noise, whatever dt.
TEST(KalmanRows, PinnedCoefficientsTakeNoNoise) {
    KalmanCfg cfg = small_cfg();
    cfg.halflife = {kInf};
    Kalman m(cfg);
    learn(m, one_row({1.0}, {target_entry(2.0)}, 0.0, 1.0));
    const auto p = m.p;
    learn(m, one_row({1.0}, {TargetEntry{}}, 1000.0, 1.0));
    EXPECT_EQ(m.p, p);
    // Given process noise adds q·dt to the diagonal instead.
    cfg.q = std::vector<double>{0.5, 0.0};
    Kalman g(cfg);
    learn(g, one_row({1.0}, {TargetEntry{}}, 4.0, 1.0));
    EXPECT_EQ(g.p[0], (std::vector<double>{2.0 + 2.0, 0.0, 0.0, 2.0}));
}

// Reversion scales the coefficients by 2^(-dt/h) and the covariance by the
// product of the two factors; a prediction applies the factor for its own dt.
TEST(KalmanRows, ReversionTowardZero) {
    KalmanCfg cfg = small_cfg();
    cfg.halflife = {kInf};
    cfg.revert_halflife = {kInf, 4.0};
    Kalman m(cfg);
    learn(m, one_row({1.0}, {target_entry(2.0)}, 0.0, 1.0));
    learn(m, one_row({3.0}, {target_entry(5.0)}, 1.0, 1.0));
    const Kalman before = m;
    const double r = std::exp2(-2.0 / 4.0);
    const std::vector<double> x{1.5};
    const StepResult s = m.predict(x, {}, 2.0);
    EXPECT_DOUBLE_EQ(s.pred[0], before.beta[0][0] + 1.5 * (before.beta[0][1] * r));
    learn(m, one_row({1.0}, {TargetEntry{}}, 2.0, 1.0));
    EXPECT_EQ(m.beta[0][0], before.beta[0][0]);
    EXPECT_DOUBLE_EQ(m.beta[0][1], before.beta[0][1] * r);
    EXPECT_DOUBLE_EQ(m.p[0][0], before.p[0][0]);
    EXPECT_DOUBLE_EQ(m.p[0][1], before.p[0][1] * r);
    EXPECT_DOUBLE_EQ(m.p[0][3], before.p[0][3] * (r * r));
}

// One matrix for three targets: its noise is added once, at target 0, with R
// the mean of the three sig2 values.
TEST(KalmanRows, SharedCovarianceTakesNoiseOnce) {
    KalmanCfg cfg = small_cfg();
    cfg.n_targets = 3;
    cfg.share_p = true;
    Kalman m(cfg);
    ASSERT_EQ(m.p.size(), 1u);
    m.sig2 = {1.0, 2.0, 6.0};
    const auto p = m.p;
    learn(m, one_row({1.0}, {TargetEntry{}, TargetEntry{}, TargetEntry{}}, 1.0, 1.0));
    const double q = 3.0 * std::pow(0.6931471805599453 / 5.0, 2);
    EXPECT_DOUBLE_EQ(m.p[0][0], p[0][0] + q);
    EXPECT_DOUBLE_EQ(m.p[0][3], p[0][3] + q);
}

// An innovation variance that rounding leaves at or below 0 (a covariance
// pinned near 0 by rows far more precise than its prior) leaves the
// coefficients and the covariance where they were; the weights still move.
// A covariance negative along the row past rounding (a file edited to one)
// would let no row in again: it starts over from p0, and the row is learned
// as a new filter learns it.
TEST(KalmanRows, ACovarianceNegativePastRoundingStartsOver) {
    KalmanCfg cfg = small_cfg();
    cfg.obs_var = 1e-300;
    cfg.halflife = {KalmanCfg::kInf};
    const Row row = one_row({1.0}, {target_entry(2.0)}, 0.0, 1.0);

    Kalman pinned(cfg);
    pinned.p[0] = {-1e-20, 0, 0, -1e-20};
    learn(pinned, row);
    EXPECT_EQ(pinned.beta[0], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(pinned.p[0], (std::vector<double>{-1e-20, 0, 0, -1e-20}));
    EXPECT_EQ(pinned.wj[0], 1.0);

    Kalman fresh(cfg);
    learn(fresh, row);
    for (const double d : {-1e300, -1.0}) {
        Kalman edited(cfg);
        edited.p[0] = {d, 0, 0, d};
        learn(edited, row);
        EXPECT_EQ(edited.beta, fresh.beta) << d;
        EXPECT_EQ(edited.p, fresh.p) << d;
        EXPECT_EQ(edited.wj, fresh.wj) << d;
    }
}

// A covariance held at the largest double (a noise rate near it) overflows
// P·z in doubles: the row is learned all the same, as the filter's update
// formed in long double (whose range holds P·z) learns it, and the
// covariance comes down from the largest double.
TEST(KalmanRows, ACovarianceHeldAtTheLargestDoubleComesDown) {
    using MatrixL = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    using VectorL = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    KalmanCfg cfg = small_cfg();
    cfg.obs_var = 1.0;
    cfg.q = std::vector<double>{1e308, 1e308};
    Kalman m(cfg);
    learn(m, one_row({1.0}, {target_entry(2.0)}, 1.0, 1.0));
    learn(m, one_row({3.0}, {target_entry(4.0)}, 1.0, 1.0));
    const Kalman before = m;
    learn(m, one_row({-2.0}, {target_entry(1.0)}, 1.0, 1.0));
    const double top = std::numeric_limits<double>::max();
    // The noise holds the diagonal at the largest double before the row.
    MatrixL p = mat(before.p[0], 2).cast<long double>();
    for (int j = 0; j < 2; ++j) p(j, j) = std::fmin(p(j, j) + 1e308L, static_cast<long double>(top));
    ASSERT_EQ(p(0, 0), top);
    VectorL z(2), b(2);
    z << 1.0L, -2.0L;
    b << before.beta[0][0], before.beta[0][1];
    const VectorL pz = p * z;
    ASSERT_FALSE(std::isfinite(static_cast<double>(pz.cwiseAbs().maxCoeff())));
    const VectorL k = pz / (z.dot(pz) + 1.0L);
    const VectorL want_beta = b + k * (1.0L - z.dot(b));
    const MatrixL want_p = p - k * pz.transpose();
    for (int j = 0; j < 2; ++j) expect_near_rel(m.beta[0][j], static_cast<double>(want_beta(j)), 1e-12, "beta");
    for (int j = 0; j < 2; ++j)
        for (int l = 0; l < 2; ++l)
            EXPECT_NEAR(m.p[0][j * 2 + l], static_cast<double>(want_p(j, l)), 1e-12 * top) << j << l;
    EXPECT_LT(m.p[0][0], 0.5 * top);
}

// A learned variance near the largest double, times a weight above 1,
// overflows the plain weighted mean; the mean is stored all the same, by the
// weights' shares, so that it comes down with the rows (under no forgetting,
// as the plain mean of every squared error).
TEST(KalmanRows, ALearnedVarianceNearTheLargestDoubleComesDown) {
    KalmanCfg cfg = small_cfg();
    cfg.decay = Halflife{KalmanCfg::kInf};
    Kalman m(cfg);
    learn(m, one_row({1.0}, {target_entry(2.0)}, 1.0, 1.0));
    m.sig2[0] = 1e308;
    m.wsig[0] = 4.0;
    double sum = 4.0 * 1e308 / 1e300, weight = 4.0;  // in units of 1e300
    for (int i = 0; i < 20; ++i) {
        const StepResult s = learn(m, one_row({double(i % 3)}, {target_entry(1.0)}, 1.0, 2.0));
        ASSERT_TRUE(std::isfinite(s.pred[0])) << i;
        const double err = 1.0 - s.pred[0];
        sum += 2.0 * (err * err) / 1e300;
        weight += 2.0;
        expect_near_rel(m.sig2[0] / 1e300, sum / weight, 1e-12, "sig2");
    }
    EXPECT_LT(m.sig2[0], 1e308 / 10.0);
}

}  // namespace
}  // namespace tamsel::testing
