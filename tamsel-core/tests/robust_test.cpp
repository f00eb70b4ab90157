// The robust model (the `huber` and `quantile` kinds) against a reference
// written here over the stored rows: each target keeps the rows it learned
// with their working responses and effective weights, the moments are summed
// directly from them (decayed), the error scale likewise, and the ridge
// solve is a dense Eigen solve of the normal equations. The quantile loss
// past its warm-up: its band and out-of-band step on hand-computed states,
// and the conditional quantile it converges to. Its configuration rules and
// the saved shapes it refuses are tabled in robust_sample.hpp, for the tests
// every kind runs (model_kinds_test.cpp).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "core/robust.hpp"
#include "model_test_support.hpp"
#include "robust_sample.hpp"

namespace tamsel {
namespace {

using testing::halving;
using testing::kInf;
using testing::kNaN;
using testing::learn;
using testing::Row;

// The learner written out plainly: every contribution kept with its clock.
class Reference {
public:
    Reference(RobustCfg cfg) : cfg_(std::move(cfg)) {
        per_.resize(cfg_.n_targets);
        beta_.assign(cfg_.n_targets, Eigen::VectorXd::Zero(static_cast<Eigen::Index>(cfg_.d())));
    }

    // The scores before the row, then learning it; solves on every row.
    std::vector<double> step(const Row& row) {
        const std::size_t nt = cfg_.n_targets;
        std::vector<double> pred(nt, kNaN);
        for (std::size_t t = 0; t < nt; ++t) pred[t] = predict(t, row.x);
        clock_ += row.dt;
        raw_.push_back({row.w, clock_});
        for (std::size_t t = 0; t < nt; ++t) {
            if (!row.y[t].usable) continue;
            const double y = row.y[t].value, p = pred[t], r = y - p;
            const double sig2 = scale_of(t);
            const double s = sig2 > 0 ? std::sqrt(sig2) : 1.0;
            const double delta = std::get<RobustLoss::Huber>(cfg_.loss.value).delta;
            const double u = !std::isfinite(p) || r == 0 || std::fabs(r) <= delta * s ? 1.0 : delta * s / std::fabs(r);
            if (u * row.w > 0) per_[t].rows.push_back({design(row.x), y, u * row.w, clock_});
            if (std::isfinite(p)) per_[t].errors.push_back({row.w, r * r, clock_});
        }
        solved_ = true;
        for (std::size_t t = 0; t < nt; ++t) solve(t);
        return pred;
    }

    double weight() const {
        double w = 0;
        for (const auto& [wi, c] : raw_) w += wi * halving(h(), clock_ - c);
        return w;
    }
    const Eigen::VectorXd& beta(std::size_t t) const { return beta_[t]; }
    double scale_of(std::size_t t) const {
        double num = 0, den = 0;
        for (const auto& e : per_[t].errors) {
            const double w = e.w * halving(h(), clock_ - e.clock);
            num += w * e.r2;
            den += w;
        }
        return den > 0 ? num / den : 0.0;
    }

private:
    struct Learned {
        Eigen::VectorXd x;
        double z, w, clock;
    };
    struct Error {
        double w, r2, clock;
    };
    struct Target {
        std::vector<Learned> rows;
        std::vector<Error> errors;
    };

    double h() const { return std::get<Halflife>(cfg_.decay.alternatives()).value; }

    Eigen::VectorXd design(const std::vector<double>& x) const {
        Eigen::VectorXd z(static_cast<Eigen::Index>(cfg_.d()));
        Eigen::Index j = 0;
        if (cfg_.add_intercept) z[j++] = 1;
        for (double v : x) z[j++] = v;
        return z;
    }

    double held(std::size_t t) const {
        double w = 0;
        for (const auto& l : per_[t].rows) w += l.w * halving(h(), clock_ - l.clock);
        return w;
    }

    double predict(std::size_t t, const std::vector<double>& x) const {
        if (!solved_ || !(weight() >= cfg_.min_periods) || !(held(t) > 0)) return kNaN;
        return beta_[t].dot(design(x));
    }

    void solve(std::size_t t) {
        const auto d = static_cast<Eigen::Index>(cfg_.d());
        beta_[t] = Eigen::VectorXd::Zero(d);
        const double wsum = held(t);
        if (!(wsum > 0)) return;
        Eigen::VectorXd mean = Eigen::VectorXd::Zero(d);
        double zbar = 0;
        for (const auto& l : per_[t].rows) {
            const double w = l.w * halving(h(), clock_ - l.clock);
            mean += w * l.x;
            zbar += w * l.z;
        }
        mean /= wsum;
        zbar /= wsum;
        Eigen::MatrixXd second = Eigen::MatrixXd::Zero(d, d);
        Eigen::VectorXd cross = Eigen::VectorXd::Zero(d);
        for (const auto& l : per_[t].rows) {
            const double w = l.w * halving(h(), clock_ - l.clock);
            const Eigen::VectorXd c = cfg_.add_intercept ? Eigen::VectorXd(l.x - mean) : l.x;
            second += w * c * c.transpose();
            cross += w * c * (cfg_.add_intercept ? l.z - zbar : l.z);
        }
        second /= wsum;
        cross /= wsum;
        const Eigen::Index o = cfg_.add_intercept ? 1 : 0;
        const Eigen::MatrixXd g = second.bottomRightCorner(d - o, d - o);
        // The ridge on the standardised scale is ridge × s² on this one.
        Eigen::VectorXd pen = Eigen::VectorXd::Constant(d - o, cfg_.ridge);
        if (cfg_.standardize) pen = pen.cwiseProduct(g.diagonal());
        const Eigen::VectorXd slope = (g + Eigen::MatrixXd(pen.asDiagonal())).ldlt().solve(cross.tail(d - o));
        beta_[t].tail(d - o) = slope;
        if (o) beta_[t][0] = zbar - mean.tail(d - o).dot(slope);
    }

    RobustCfg cfg_;
    double clock_ = 0;
    bool solved_ = false;
    std::vector<std::pair<double, double>> raw_;
    std::vector<Target> per_;
    std::vector<Eigen::VectorXd> beta_;
};

// Huber loss on rows with outliers and gaps: every score, the coefficients,
// the error scales and the held weight against the reference.
TEST(Robust, HuberFollowsItsReweightedRows) {
    const testing::EdgeCase<RobustCfg> cases[] = {
        {"an intercept", [](RobustCfg&) {}},
        {"an intercept, standardised, a small delta", [](RobustCfg& c) {
             c.standardize = true;
             c.loss.value = RobustLoss::Huber{0.5};
             c.ridge = 0.01;
         }},
        {"no intercept, no decay", [](RobustCfg& c) {
             c.add_intercept = false;
             c.decay = Halflife{kInf};
             c.ridge = 0.1;
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        RobustCfg cfg = testing::robust::base_cfg();
        tc.edit(cfg);
        Robust m(cfg);
        Reference ref(cfg);
        const auto rows = testing::robust::make_rows(60, 21);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto got = testing::values(learn(m, rows[r]));
            const auto want = ref.step(rows[r]);
            for (std::size_t t = 0; t < 2; ++t) {
                if (std::isnan(want[t])) {
                    EXPECT_TRUE(std::isnan(got[t])) << r;
                } else {
                    EXPECT_NEAR(got[t], want[t], 1e-8 * (1 + std::fabs(want[t]))) << r << " " << t;
                }
            }
        }
        for (std::size_t t = 0; t < 2; ++t) {
            for (std::size_t j = 0; j < cfg.d(); ++j) EXPECT_NEAR((*m.beta)[t][j], ref.beta(t)[static_cast<Eigen::Index>(j)], 1e-8);
            EXPECT_NEAR(m.sig2[t], ref.scale_of(t), 1e-10 * ref.scale_of(t));
        }
        EXPECT_NEAR(m.n_eff(), ref.weight(), 1e-12 * ref.weight());
        EXPECT_EQ(m.solve_failures, 0u);
    }
}

// The weight rule on a known scale: δ = 1.5, s = 2; an error of 2 keeps
// weight 1, an error of −6 gets 0.5.
TEST(Robust, HuberWeights) {
    RobustCfg cfg = testing::robust::base_cfg();
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.min_periods = 0;
    const auto at_error = [&](double r) {
        Robust m(cfg);
        // A model predicting 10 with an error scale of 2 (sig2 = 4).
        m.beta = std::vector<std::vector<double>>{{10, 0}};
        m.wj = {1};
        m.sig2 = {4};
        m.wsig = {1};
        m.w_raw = 1;
        const double before = m.cov[0].w_sum;
        learn(m, Row{{0}, {{true, 10 + r}}, 0, 2});
        return m.cov[0].w_sum - before;
    };
    EXPECT_EQ(at_error(2), 2.0);
    EXPECT_EQ(at_error(-6), 1.0);
    EXPECT_EQ(at_error(0), 2.0);
}

// Before its warm-up a quantile target is plain weighted least squares on
// the target: the reference's Huber with an infinite delta.
TEST(Robust, QuantileBeforeItsWarmUpIsWeightedLeastSquares) {
    RobustCfg cfg = testing::robust::quantile_cfg(0.9);
    Robust m(cfg);
    RobustCfg plain = cfg;
    plain.loss.value = RobustLoss::Huber{kInf};
    Reference ref(plain);
    const auto rows = testing::robust::make_rows(40, 5);
    const double d = 4;
    for (const Row& row : rows) {
        const double wj = m.wj[0] * halving(30, row.dt), o = m.wobs[0] * halving(30, row.dt);
        const bool warm = wj >= d && o >= 3 * d && std::isfinite(m.predict(row.x, row.y, 0).pred[0]);
        if (warm) break;
        const auto got = testing::values(learn(m, row));
        const auto want = ref.step(row);
        if (std::isfinite(want[0])) {
            EXPECT_NEAR(got[0], want[0], 1e-8 * (1 + std::fabs(want[0])));
        }
    }
    EXPECT_NEAR((*m.beta)[0][1], ref.beta(0)[1], 1e-8);
    EXPECT_NEAR(m.sig2[0], ref.scale_of(0), 1e-10);
}

// A warm quantile target with a known state: prediction 0, error scale 1,
// d / wobs = 1e-6, so the band is max(0.2, 1e-6^0.4) = 0.2 wide each side.
// Every feature has mean 1; by default one feature of variance 4, else the
// features' co-moments as given; the target mean 0.
struct Warm {
    RobustCfg cfg;
    Robust m;
    Warm(double tau, std::vector<double> features = {4}) : cfg(testing::robust::quantile_cfg(tau)) {
        const auto n = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(features.size()))));
        cfg.n_features = n;
        cfg.n_targets = 1;
        cfg.decay = Halflife{kInf};
        cfg.solve_every = 1e9;
        cfg.min_periods = 0;
        m = Robust(cfg);
        std::vector<double> c((n + 1) * (n + 1), 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) c[(i + 1) * (n + 1) + j + 1] = features[i * n + j];
        m.cov[0] = ewcov::from_moments(n + 1, std::vector<double>(n + 1, 1.0), c, 1e6, 1.0);
        ewcov::runs_off(m.cov[0]);
        m.beta = std::vector<std::vector<double>>{std::vector<double>(n + 1, 0.0)};
        m.wj = {1e6};
        m.wobs = {2e6};
        m.sig2 = {1};
        m.wsig = {1};
        m.w_raw = 1;
    }
};

TEST(Robust, QuantileInsideTheBandShiftsTheWorkingResponse) {
    // τ = 0.9 at an error of 0.1: z = y + (τ − 0.5) × 2h = 0.1 + 0.4 × 0.4.
    Warm w(0.9);
    learn(w.m, Row{{1}, {{true, 0.1}}, 0, 1});
    const double omega = 1, W = 1e6 + omega;
    EXPECT_DOUBLE_EQ(w.m.ybar[0] + w.m.ybar_lo[0], (omega / W) * (0.1 + 0.4 * 0.4));
    EXPECT_EQ(w.m.wj[0], W);
    // τ = 0.5: the working response is the target itself.
    Warm median(0.5);
    learn(median.m, Row{{1}, {{true, 0.1}}, 0, 1});
    EXPECT_DOUBLE_EQ(median.m.ybar[0] + median.m.ybar_lo[0], (1 / W) * 0.1);
}

TEST(Robust, QuantileOutsideTheBandStepsTheMomentsBoundedly) {
    // τ = 0.9, error 5 > h = 0.2: ψ = 0.9, step = 0.9 × 0.2 × 2 × w = 0.36,
    // u = step / wj; the accumulator does not learn the row.
    Warm w(0.9);
    const double rows_before = static_cast<double>(w.m.cov[0].rows_learned);
    learn(w.m, Row{{3}, {{true, 5}}, 0, 1});
    EXPECT_EQ(static_cast<double>(w.m.cov[0].rows_learned), rows_before);
    const double u = 0.36 / 1e6;
    EXPECT_DOUBLE_EQ(w.m.ybar[0] + w.m.ybar_lo[0], u);
    // The feature's centred value is 3 − 1 = 2; the intercept column's 0.
    EXPECT_DOUBLE_EQ(w.m.cross[0][1], 2 * u);
    EXPECT_EQ(w.m.cross[0][0], 0.0);
    EXPECT_EQ(w.m.wj[0], 1e6);
    // The error scale still follows: (1 × 25 + 1 × 1) / 2.
    EXPECT_DOUBLE_EQ(w.m.sig2[0], 13.0);
    // Below the prediction: ψ = τ − 1.
    Warm below(0.9);
    learn(below.m, Row{{1}, {{true, -5}}, 0, 1});
    EXPECT_DOUBLE_EQ(below.m.ybar[0] + below.m.ybar_lo[0], -0.1 * 0.2 * 2 / 1e6);
}

// A step that would carry the row's prediction past its target is not
// taken: the row is learned instead, its error clipped to the band's edge,
// where the working response is the prediction moved by ψ × 2h. The row's
// leverage, 1 + devᵀ C⁻¹ dev, decides it, correlations included.
TEST(Robust, QuantileLearnsARowItsMomentsCannotStepTo) {
    // τ = 0.9, error 5 > h = 0.2, the band's edge z = 0.9 × 0.4 = 0.36.
    const double z = 0.36;
    // A feature of little variance far from its mean: u = 0.36 / 2 would
    // move the prediction by u × (1 + 2² / 1e-6), far past 5.
    Warm thin(0.9, {1e-6});
    thin.m.wj = {2};
    const auto rows_before = thin.m.cov[0].rows_learned;
    learn(thin.m, Row{{3}, {{true, 5}}, 0, 1});
    EXPECT_EQ(thin.m.cov[0].rows_learned, rows_before + 1);
    EXPECT_EQ(thin.m.wj[0], 3.0);
    EXPECT_DOUBLE_EQ(thin.m.ybar[0] + thin.m.ybar_lo[0], z / 3);
    EXPECT_DOUBLE_EQ(thin.m.cross[0][1], (2.0 / 3) * (1.0 / 3) * z * 2);
    // A feature without variance that differs from its mean.
    Warm flat(0.9, {0});
    learn(flat.m, Row{{3}, {{true, 5}}, 0, 1});
    EXPECT_EQ(flat.m.wj[0], 1e6 + 1);
    EXPECT_DOUBLE_EQ(flat.m.ybar[0] + flat.m.ybar_lo[0], z / (1e6 + 1));
    // Two features that have moved together (correlation 1 − 1e-8), each of
    // variance 1, and a row that parts them, dev = (1, −1): each alone lies
    // one standard deviation out, a leverage of 3 on the diagonal, where
    // u = 0.36 / 10 would move the prediction by 0.108; in the co-moments
    // the leverage is 1 + 2 / 1e-8, and the row is learned.
    const double rho = 1 - 1e-8;
    Warm apart(0.9, {1, rho, rho, 1});
    apart.m.wj = {10};
    learn(apart.m, Row{{2, 0}, {{true, 5}}, 0, 1});
    EXPECT_EQ(apart.m.wj[0], 11.0);
    EXPECT_DOUBLE_EQ(apart.m.ybar[0] + apart.m.ybar_lo[0], z / 11);
    // Uncorrelated, the same row's leverage is 3: the step is taken, the
    // accumulator only decaying.
    Warm free(0.9, {1, 0, 0, 1});
    free.m.wj = {1e3};
    learn(free.m, Row{{2, 0}, {{true, 5}}, 0, 1});
    EXPECT_EQ(free.m.wj[0], 1e3);
    EXPECT_DOUBLE_EQ(free.m.ybar[0] + free.m.ybar_lo[0], 0.36 / 1e3);
    EXPECT_DOUBLE_EQ(free.m.cross[0][1], 0.36 / 1e3);
    EXPECT_DOUBLE_EQ(free.m.cross[0][2], -0.36 / 1e3);
}

// The band's floor: with ε = 0.2, s = 1 and d / wobs = 1e-6 the power term
// is about 0.004, so an error of 0.15 is inside the band, 0.25 outside.
TEST(Robust, TheBandHasAFloor) {
    Warm in(0.9), out(0.9);
    learn(in.m, Row{{1}, {{true, 0.15}}, 0, 1});
    learn(out.m, Row{{1}, {{true, 0.25}}, 0, 1});
    EXPECT_EQ(in.m.wj[0], 1e6 + 1);
    EXPECT_EQ(out.m.wj[0], 1e6);
}

// Over many rows with no decay the quantile model's line is the conditional
// quantile: y = 1 + 2x + N(0, 1) at τ = 0.9 has intercept 1 + 1.2816.
TEST(Robust, QuantileConvergesToTheConditionalQuantile) {
    RobustCfg cfg = testing::robust::quantile_cfg(0.9);
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.decay = Halflife{kInf};
    cfg.solve_every = 0;
    Robust m(cfg);
    testing::RowDraws d(17);
    for (int i = 0; i < 40000; ++i) {
        const double x = d.z();
        learn(m, Row{{x}, {{true, 1 + 2 * x + d.z()}}, 1, 1});
    }
    EXPECT_NEAR((*m.beta)[0][0], 1 + 1.2815515655446004, 0.1);
    EXPECT_NEAR((*m.beta)[0][1], 2.0, 0.1);
}

// Rows that only decay: a missing target, and weight 0.
TEST(Robust, RowsThatOnlyDecay) {
    Robust m = testing::robust::trained(testing::robust::base_cfg(), 20);
    const Robust before = m;
    const double a = std::pow(0.5, 2.0 / 30.0);
    learn(m, Row{{1, 2, 3}, {{true, 1}, {false, 0}}, 2.0, 1});
    EXPECT_DOUBLE_EQ(m.wj[1], a * before.wj[1]);
    EXPECT_DOUBLE_EQ(m.wobs[1], a * before.wobs[1]);
    EXPECT_DOUBLE_EQ(m.wsig[1], a * before.wsig[1]);
    EXPECT_EQ(m.sig2[1], before.sig2[1]);
    EXPECT_EQ(m.cross[1], before.cross[1]);
    EXPECT_DOUBLE_EQ(m.cov[1].w_sum, a * before.cov[1].w_sum);
    EXPECT_EQ(m.cov[1].c, before.cov[1].c);
    EXPECT_DOUBLE_EQ(m.wobs[0], a * before.wobs[0] + 1);
    EXPECT_DOUBLE_EQ(m.n_eff(), a * before.n_eff() + 1);
    const Robust again = m;
    learn(m, Row{{1, 2, 3}, {{true, 1}, {true, 2}}, 2.0, 0});
    EXPECT_DOUBLE_EQ(m.wj[0], a * again.wj[0]);
    EXPECT_DOUBLE_EQ(m.wobs[0], a * again.wobs[0]);
    EXPECT_EQ(m.rows_since_solve, 0u);  // solved all the same (solve_every 0)
}

// A target never learned predicts nothing beside one that does; the first
// solve comes when the weight reaches min_periods, and its zeros stand in
// for a target it cannot solve.
TEST(Robust, ATargetWithoutWeightAndAFailedSolve) {
    RobustCfg cfg = testing::robust::base_cfg();
    cfg.solve_every = 1e9;
    Robust m(cfg);
    for (const Row& r : testing::robust::make_rows(6, 2)) {
        Row only = r;
        only.y[1].usable = false;
        learn(m, only);
    }
    ASSERT_TRUE(m.beta);
    const auto out = m.predict(std::vector<double>{1, 2, 3}, {}, 0);
    EXPECT_TRUE(std::isfinite(out.pred[0]));
    EXPECT_TRUE(std::isnan(out.pred[1]));
    EXPECT_EQ((*m.beta)[1], std::vector<double>(4, 0.0));
    // A system that no jitter can factor keeps the target's coefficients.
    RobustCfg bad = testing::robust::base_cfg();
    bad.ridge = kNaN;
    Robust f = testing::robust::trained(bad, 5);
    EXPECT_EQ(f.solve_failures, 10u);
    EXPECT_EQ((*f.beta)[0], std::vector<double>(4, 0.0));
}

// Two identical features and no ridge: the solve needs jitter, and counts
// the attempt that succeeded.
TEST(Robust, ASingularSystemCountsItsJitter) {
    RobustCfg cfg = testing::robust::base_cfg();
    cfg.n_features = 2;
    cfg.n_targets = 1;
    cfg.ridge = 0;
    Robust m(cfg);
    testing::RowDraws d(3);
    for (int i = 0; i < 10; ++i) {
        const double x = d.z();
        learn(m, Row{{x, x}, {{true, x + d.z()}}, 1, 1});
    }
    EXPECT_GT(m.solve_failures, 0u);
    EXPECT_TRUE(std::isfinite((*m.beta)[0][1]));
}

TEST(Robust, CadenceAndReadouts) {
    RobustCfg cfg = testing::robust::base_cfg();
    cfg.solve_every = 100;
    cfg.max_rows_between_solves = 10;
    cfg.min_periods = kInf;
    Robust m(cfg);
    const auto rows = testing::robust::make_rows(25, 3);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto out = learn(m, rows[r]);
        EXPECT_TRUE(std::isnan(out.pred[0]));  // never predicts
        EXPECT_EQ(m.beta.has_value(), r >= 9);
    }
    EXPECT_EQ(m.rows_since_solve, 5u);
    std::vector<double> tw;
    EXPECT_TRUE(m.target_weights(tw));
    EXPECT_EQ(tw, m.wobs);
    EXPECT_EQ(m.row_width(), 2u);
    EXPECT_EQ(coef_rows(m), m.beta);
}

// A state saved without the low parts of the means reads them as zeros.
TEST(Robust, AStateWithoutLowPartsRestores) {
    const Robust m = testing::robust::trained(testing::robust::base_cfg(), 10);
    constexpr std::size_t at = static_cast<std::size_t>(Robust::kind);
    auto none = testing::state_of(m);
    std::get<at>(none.model).ybar_lo.clear();
    auto zeros = testing::state_of(m);
    std::get<at>(zeros.model).ybar_lo.assign(2, 0.0);
    Robust back = Robust::restore(none);
    Robust zeroed = Robust::restore(zeros);
    EXPECT_TRUE(back.ybar_lo.empty());
    for (const Row& r : testing::robust::make_rows(6, 9))
        EXPECT_TRUE(testing::same_bits(testing::values(learn(back, r)), testing::values(learn(zeroed, r))));
    EXPECT_EQ(back.ybar_lo, zeroed.ybar_lo);
}

}  // namespace
}  // namespace tamsel
