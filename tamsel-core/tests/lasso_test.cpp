// The `lasso` model against a reference written here over the stored rows:
// weighted moments summed directly from the rows (each weighted by its
// decayed weight), the elastic net on standardised features minimised by
// accelerated proximal gradient (not coordinate descent), the same
// out-of-sample selection; a one-feature example solved by hand; the descent's
// failures, the cadence, ties, windows, readouts and restores. Its
// configuration rules and the saved shapes it refuses are tabled in
// lasso_sample.hpp, for the tests every kind runs (model_kinds_test.cpp).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <optional>
#include <vector>

#include "core/lasso.hpp"
#include "lasso_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel {
namespace {

using testing::clocks;
using testing::halving;
using testing::kInf;
using testing::kNaN;
using testing::learn;
using testing::Row;

// min_g ½ gᵀRg − qᵀg + a‖g‖₁ + ½ r‖g‖² by accelerated proximal gradient.
Eigen::VectorXd elastic_net(const Eigen::MatrixXd& R, const Eigen::VectorXd& q, double a, double r) {
    const Eigen::Index n = q.size();
    const double lip = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(R).eigenvalues().maxCoeff() + r;
    Eigen::VectorXd g = Eigen::VectorXd::Zero(n), y = g;
    double t = 1;
    for (int it = 0; it < 200000; ++it) {
        const Eigen::VectorXd step = y - (R * y - q + r * y) / lip;
        Eigen::VectorXd next(n);
        for (Eigen::Index j = 0; j < n; ++j) {
            const double v = step[j], cut = a / lip;
            next[j] = v > cut ? v - cut : v < -cut ? v + cut : 0.0;
        }
        const double t2 = (1 + std::sqrt(1 + 4 * t * t)) / 2;
        y = next + ((t - 1) / t2) * (next - g);
        const double moved = (next - g).cwiseAbs().maxCoeff();
        g = next;
        t = t2;
        if (moved < 1e-15) break;
    }
    return g;
}

// The lasso of one target from rows [from, to): coefficients over (1, x),
// one vector per penalty; rows weighted w × 2^(−age / h), age measured to
// row to − 1. Only rows where the target is present take part.
std::vector<Eigen::VectorXd> reference_fit(const std::vector<Row>& rows, std::size_t from, std::size_t to,
                                           std::size_t tg, double h, const std::vector<double>& path, double l1) {
    const auto clock = clocks(rows);
    const std::size_t n = rows[0].x.size();
    double wsum = 0, ybar = 0;
    Eigen::VectorXd mean = Eigen::VectorXd::Zero(n);
    std::vector<double> w;
    for (std::size_t r = from; r < to; ++r) {
        const double wr = rows[r].y[tg].usable ? rows[r].w * halving(h, clock[to - 1] - clock[r]) : 0.0;
        w.push_back(wr);
        if (wr == 0) continue;
        wsum += wr;
        ybar += wr * rows[r].y[tg].value;
        for (std::size_t j = 0; j < n; ++j) mean[j] += wr * rows[r].x[j];
    }
    mean /= wsum;
    ybar /= wsum;
    Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd cross = Eigen::VectorXd::Zero(n);
    for (std::size_t r = from; r < to; ++r) {
        if (w[r - from] == 0) continue;
        Eigen::VectorXd d(n);
        for (std::size_t j = 0; j < n; ++j) d[j] = rows[r].x[j] - mean[j];
        cov += w[r - from] * d * d.transpose();
        cross += w[r - from] * d * (rows[r].y[tg].value - ybar);
    }
    cov /= wsum;
    cross /= wsum;
    const Eigen::VectorXd s = cov.diagonal().cwiseSqrt();
    const Eigen::MatrixXd R = s.cwiseInverse().asDiagonal() * cov * s.cwiseInverse().asDiagonal();
    const Eigen::VectorXd q = cross.cwiseQuotient(s);
    std::vector<Eigen::VectorXd> out;
    for (double lambda : path) {
        const Eigen::VectorXd slope = elastic_net(R, q, l1 * lambda, lambda * (1 - l1)).cwiseQuotient(s);
        Eigen::VectorXd b(n + 1);
        b << ybar - mean.dot(slope), slope;
        out.push_back(b);
    }
    return out;
}

// Every row solves; each row's scores, the selection statistics built from
// them and the coefficients, against the reference refitted at every row.
TEST(Lasso, FollowsTheElasticNetOfItsRowsAndSelectsOutOfSample) {
    struct Case {
        const char* what;
        double h;
        double l1;
        std::optional<double> select_h;
    };
    const Case cases[] = {
        {"pure lasso, no decay", kInf, 1.0, std::nullopt},
        {"elastic net, a half-life", 12.0, 0.6, std::nullopt},
        {"pure ridge, a selection half-life", 30.0, 0.0, 4.0},
    };
    const std::vector<double> path = {2.0, 0.3, 0.05, 0.0};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        LassoCfg cfg = testing::lasso::base_cfg();
        cfg.lasso_path = path;
        cfg.decay = Halflife{tc.h};
        cfg.l1_ratio = tc.l1;
        cfg.select_halflife = tc.select_h;
        Lasso m(cfg);
        const auto rows = testing::ridge::make_rows(40, 8, true);
        const auto clock = clocks(rows);
        const std::size_t P = path.size();
        std::vector<std::vector<double>> err(2, std::vector<double>(P, 0.0));
        std::vector<double> ew(2, 0.0);
        std::vector<std::vector<std::vector<Eigen::VectorXd>>> fits(rows.size());
        std::uint64_t early_failures = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r == 8) early_failures = m.solve_failures;
            const std::vector<double> pred = testing::values(learn(m, rows[r]));
            // The reference's state before row r: fitted on rows [0, r).
            double wsum = 0;
            std::vector<double> tw(2, 0.0);
            for (std::size_t i = 0; i < r; ++i) {
                const double wi = rows[i].w * halving(tc.h, clock[r - 1] - clock[i]);
                wsum += wi;
                for (std::size_t t = 0; t < 2; ++t) tw[t] += rows[i].y[t].usable ? wi : 0.0;
            }
            const double s = tc.select_h ? halving(*tc.select_h, rows[r].dt) : halving(tc.h, rows[r].dt);
            for (std::size_t t = 0; t < 2; ++t) {
                const bool scored = r > 0 && wsum >= cfg.min_periods && tw[t] > 0;
                for (std::size_t p = 0; p < P; ++p) {
                    const std::size_t i = t * P + p;
                    if (!scored) {
                        EXPECT_TRUE(std::isnan(pred[i])) << r;
                        continue;
                    }
                    EXPECT_TRUE(std::isfinite(pred[i])) << r;
                    // Fewer rows than that leave the unpenalised fits without
                    // a unique solution.
                    if (r < 8) continue;
                    Eigen::VectorXd x(4);
                    x << 1, rows[r].x[0], rows[r].x[1], rows[r].x[2];
                    EXPECT_NEAR(pred[i], fits[r - 1][t][p].dot(x), 1e-7) << r << " " << t << " " << p;
                }
                const double v = s * ew[t];
                if (rows[r].y[t].usable && rows[r].w > 0 && scored) {
                    const double total = rows[r].w + v;
                    for (std::size_t p = 0; p < P; ++p) {
                        const double e = rows[r].y[t].value - pred[t * P + p];
                        err[t][p] = v / total * err[t][p] + rows[r].w / total * e * e;
                    }
                    ew[t] = total;
                } else {
                    ew[t] = v;
                }
            }
            fits[r] = {reference_fit(rows, 0, r + 1, 0, tc.h, path, tc.l1),
                       reference_fit(rows, 0, r + 1, 1, tc.h, path, tc.l1)};
        }
        for (std::size_t t = 0; t < 2; ++t) {
            EXPECT_NEAR(m.sel_w[t], ew[t], 1e-12 * ew[t]);
            std::size_t best = 0;
            for (std::size_t p = 0; p < P; ++p) {
                EXPECT_NEAR(m.sel_err[t][p], err[t][p], 1e-7 * (1 + err[t][p]));
                if (err[t][p] < err[t][best]) best = p;
            }
            EXPECT_EQ(m.sel_idx[t], best);
            const auto lam = m.predict(rows[0].x, rows[0].y, 0).lam_selected;
            ASSERT_TRUE(lam.has_value());
            EXPECT_EQ((*lam)[t], path[best]);
            for (std::size_t p = 0; p < P; ++p)
                for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR((*m.beta)[t][p][j], fits.back()[t][p][j], 1e-7);
        }
        // Only the descents of the first, under-determined rows may run out
        // of sweeps.
        EXPECT_EQ(m.solve_failures, early_failures);
    }
}

// One feature with variance 4 and cross-moment 2 (q = 1), l1_ratio 1: the
// slope is 0.5 at λ = 0, 0.25 at λ = 0.5 and 0 at λ = 2; the intercept is
// the target mean less the feature mean times the slope.
TEST(Lasso, OneFeatureWorkedExample) {
    LassoCfg cfg;
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.lasso_path = {2.0, 0.5, 0.0};
    cfg.min_periods = 1;
    Lasso m(cfg);
    learn(m, Row{{1}, {{true, 4}}, 0, 1});
    learn(m, Row{{5}, {{true, 6}}, 0, 1});
    ASSERT_TRUE(m.beta);
    const auto& b = (*m.beta)[0];
    EXPECT_DOUBLE_EQ(b[0][1], 0.0);
    EXPECT_DOUBLE_EQ(b[1][1], 0.25);
    EXPECT_DOUBLE_EQ(b[2][1], 0.5);
    EXPECT_DOUBLE_EQ(b[0][0], 5.0);
    EXPECT_DOUBLE_EQ(b[1][0], 5.0 - 3 * 0.25);
    EXPECT_DOUBLE_EQ(b[2][0], 5.0 - 3 * 0.5);
    // Pure ridge on the standardised scale: g = q / (1 + λ), never 0.
    cfg.l1_ratio = 0;
    Lasso ridge(cfg);
    learn(ridge, Row{{1}, {{true, 4}}, 0, 1});
    learn(ridge, Row{{5}, {{true, 6}}, 0, 1});
    EXPECT_DOUBLE_EQ((*ridge.beta)[0][0][1], (1.0 / 3.0) / 2.0);
    EXPECT_DOUBLE_EQ((*ridge.beta)[0][1][1], (1.0 / 1.5) / 2.0);
}

TEST(Lasso, ANewModelPredictsNothingAndSelectsTheSmallestPenalty) {
    const Lasso m(testing::lasso::base_cfg());
    const auto out = m.predict(std::vector<double>{1, 2, 3}, {}, 0);
    ASSERT_EQ(out.pred.size(), 6u);
    for (double v : out.pred) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(std::vector<double>(out.lam_selected->begin(), out.lam_selected->end()), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(out.n_eff, 0.0);
    EXPECT_FALSE(coef_rows(m).has_value());
    EXPECT_EQ(m.sel_idx, (std::vector<std::uint64_t>{2, 2}));
}

// The held weight against min_periods: just below predicts nothing even
// with coefficients; equal predicts. A target never seen keeps NaN.
TEST(Lasso, PredictionGate) {
    LassoCfg cfg = testing::lasso::base_cfg();
    cfg.n_features = 1;
    cfg.min_periods = 3;
    cfg.solve_every = 0;
    Lasso m(cfg);
    const Row a{{1}, {{true, 1}, {false, 0}}, 0, 1};
    learn(m, a);
    learn(m, Row{{2}, {{true, 3}, {false, 0}}, 0, 1});
    ASSERT_TRUE(m.beta);
    const auto below = m.predict(a.x, a.y, 0);
    EXPECT_EQ(below.n_eff, 2.0);
    EXPECT_TRUE(std::isnan(below.pred[0]));
    learn(m, Row{{3}, {{true, 5}, {false, 0}}, 0, 1});
    const auto at = m.predict(a.x, a.y, 0);
    EXPECT_EQ(at.n_eff, 3.0);
    EXPECT_TRUE(std::isfinite(at.pred[0]));
    EXPECT_TRUE(std::isnan(at.pred[3]));
    std::vector<double> tw;
    EXPECT_TRUE(m.target_weights(tw));
    EXPECT_EQ(tw[1], 0.0);
    // Its coefficients stay zeros outside a window.
    EXPECT_EQ((*m.beta)[1][0], (std::vector<double>{0.0, 0.0}));
}

// The descent's failures: a tolerance of 0 never converges, nor do 0 sweeps.
TEST(Lasso, RunsThatDoNotConvergeAreCounted) {
    LassoCfg cfg = testing::lasso::base_cfg();
    cfg.cd_tol = 0;
    cfg.max_cd_iters = 7;
    Lasso m = testing::lasso::trained(cfg, 6);
    // Every row solves, each solve 2 targets × 3 penalties.
    EXPECT_EQ(m.solve_failures, 36u);
    cfg.cd_tol = 1e-10;
    cfg.max_cd_iters = 0;
    Lasso none = testing::lasso::trained(cfg, 6);
    EXPECT_EQ(none.solve_failures, 36u);
    for (const auto& per_target : *none.beta)
        for (const auto& b : per_target)
            for (std::size_t j = 1; j < b.size(); ++j) EXPECT_EQ(b[j], 0.0);
}

// A constant feature takes no part and gets 0 at every penalty.
TEST(Lasso, AConstantFeatureGetsNoCoefficient) {
    LassoCfg cfg = testing::lasso::base_cfg();
    auto rows = testing::ridge::make_rows(30, 2, false);
    for (auto& r : rows) r.x[1] = 7.0;
    Lasso m(cfg);
    for (const Row& r : rows) learn(m, r);
    for (const auto& per_target : *m.beta)
        for (const auto& b : per_target) EXPECT_EQ(b[2], 0.0);
    // Without an intercept the constant is a column like any other.
    cfg.add_intercept = false;
    Lasso plain(cfg);
    for (const Row& r : rows) learn(plain, r);
    EXPECT_NE((*plain.beta)[0][2][1], 0.0);
}

// The cadence: a half-life of 100 solves every 2 clock units; the first
// solve comes early once the weight reaches min_periods; rows of weight 0
// still count toward the cadence.
TEST(Lasso, SolveCadence) {
    LassoCfg cfg = testing::lasso::base_cfg();
    cfg.decay = Halflife{100.0};
    cfg.solve_every = 2.0;
    cfg.min_periods = 1;
    Lasso m(cfg);
    learn(m, Row{{1, 2, 3}, {{true, 1}, {true, 1}}, 0, 1});
    EXPECT_TRUE(m.beta.has_value());  // early: the weight reached min_periods
    EXPECT_EQ(m.rows_since_solve, 0u);
    learn(m, Row{{2, 1, 3}, {{true, 2}, {true, 1}}, 1.5, 0});
    EXPECT_EQ(m.rows_since_solve, 1u);
    EXPECT_EQ(m.clock_since_solve, 1.5);
    EXPECT_EQ(m.sel_w[0], 0.0);
    learn(m, Row{{0, 1, 3}, {{true, 2}, {true, 1}}, 0.5, 1});
    EXPECT_EQ(m.rows_since_solve, 0u);
    cfg.max_rows_between_solves = 1;
    cfg.solve_every = 1e9;
    Lasso every(cfg);
    for (const Row& r : testing::ridge::make_rows(4, 2)) {
        learn(every, r);
        EXPECT_EQ(every.rows_since_solve, 0u);
    }
}

// Equal penalties give equal errors: the lower index wins the tie. (One
// feature: a sweep lands on the minimum exactly, so both are the same.)
TEST(Lasso, TiesGoToTheLargerPenalty) {
    LassoCfg cfg = testing::lasso::base_cfg();
    cfg.n_features = 1;
    cfg.lasso_path = {0.1, 0.1};
    Lasso m(cfg);
    for (Row r : testing::ridge::make_rows(20, 3, true)) {
        r.x.resize(1);
        learn(m, r);
    }
    EXPECT_GT(m.sel_w[0], 0.0);
    EXPECT_EQ(m.sel_err[0][0], m.sel_err[0][1]);
    EXPECT_EQ(m.sel_idx, (std::vector<std::uint64_t>{0, 0}));
}

// A window of 10 with a snapshot per row and rows one unit apart: the
// coefficients are the reference's over the rows of the last 10 units.
TEST(Lasso, AWindowSolvesOverTheRowsItHolds) {
    LassoCfg cfg = testing::lasso::base_cfg();
    cfg.window = 10.0;
    cfg.decay = Halflife{40.0};
    cfg.lasso_path = {0.2, 0.0};
    auto rows = testing::ridge::make_rows(40, 5, true);
    for (std::size_t r = 1; r < rows.size(); ++r) rows[r].dt = 1.0;
    Lasso m(cfg);
    m.enforce_window_budget(window::kDefaultBudget);
    for (const Row& r : rows) learn(m, r);
    // The live view starts at the oldest snapshot, taken before row 29.
    for (std::size_t t = 0; t < 2; ++t) {
        const auto want = reference_fit(rows, 29, 40, t, 40.0, cfg.lasso_path, 1.0);
        for (std::size_t p = 0; p < 2; ++p)
            for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR((*m.beta)[t][p][j], want[p][j], 1e-6) << t << p << j;
    }
    // The window's weight is what it holds.
    double w = 0;
    for (std::size_t r = 29; r < 40; ++r) w += rows[r].w * std::pow(0.5, (39.0 - r) / 40.0);
    EXPECT_NEAR(m.n_eff(), w, 1e-9 * w);
    // A gap past the window: the row after it starts the view afresh, and a
    // target absent from it has no coefficients at all.
    learn(m, Row{{1, 2, 3}, {{true, 1}, {false, 0}}, 50.0, 1});
    learn(m, Row{{2, 1, 0}, {{true, 3}, {false, 0}}, 1.0, 1});
    for (const auto& b : (*m.beta)[1])
        for (double v : b) EXPECT_TRUE(std::isnan(v));
    for (double v : (*m.beta)[0][0]) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isnan(m.predict(rows[0].x, rows[0].y, 0).pred[2]));
    // The readout of a window is its live view, without target moments.
    EXPECT_FALSE(m.gram().target_moments.has_value());
    EXPECT_TRUE(testing::lasso::trained(testing::lasso::base_cfg(), 5).gram().target_moments.has_value());
}

// Under a window the selection reads the errors of the rows it holds: a
// target that follows its features for 30 rows and is noise for the last
// 12 selects the largest penalty, where its whole history would select the
// smallest.
TEST(Lasso, AWindowSelectsOnTheErrorsItHolds) {
    LassoCfg cfg = testing::lasso::base_cfg();
    cfg.n_targets = 1;
    cfg.window = 10.0;
    cfg.lasso_path = {50.0, 0.0};
    cfg.decay = Halflife{1000.0};
    testing::RowDraws d(6);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < 42; ++r) {
        const std::vector<double> x = {d.z(), d.z(), d.z()};
        const double y = r < 30 ? 3 * x[0] - 2 * x[1] + 0.1 * d.z() : 5 * d.z();
        rows.push_back({x, {{true, y}}, r ? 1.0 : 0.0, 1.0});
    }
    Lasso m(cfg);
    m.enforce_window_budget(window::kDefaultBudget);
    std::vector<std::vector<double>> preds;
    for (const Row& r : rows) preds.push_back(testing::values(learn(m, r)));
    // The errors since the oldest snapshot (before row 31), each row's
    // squared error weighted by its decayed weight.
    const auto mean_error = [&](std::size_t from, std::size_t p) {
        double e = 0, w = 0;
        for (std::size_t r = from; r < rows.size(); ++r) {
            if (!std::isfinite(preds[r][0])) continue;
            const double wr = std::pow(0.5, (41.0 - r) / 1000.0);
            const double err = rows[r].y[0].value - preds[r][p];
            e += wr * err * err;
            w += wr;
        }
        return e / w;
    };
    ASSERT_LT(mean_error(0, 1), mean_error(0, 0));
    ASSERT_LT(mean_error(31, 0), mean_error(31, 1));
    EXPECT_EQ(m.sel_idx[0], 0u);
    // The same model without a window keeps the smallest penalty.
    cfg.window.reset();
    Lasso whole(cfg);
    for (const Row& r : rows) learn(whole, r);
    EXPECT_EQ(whole.sel_idx[0], 1u);
}

// The coefficient readout: one vector per (target, penalty), target-major.
TEST(Lasso, CoefficientsAreTargetMajor) {
    const Lasso m = testing::lasso::trained(testing::lasso::base_cfg(), 20);
    const auto coef = coef_rows(m);
    ASSERT_EQ(coef->size(), 6u);
    EXPECT_EQ((*coef)[4], (*m.beta)[1][1]);
    EXPECT_EQ(m.row_width(), 6u);
}

TEST(Lasso, RestoreRulesOnRunsAndOlderStates) {
    using testing::restore_error;
    using testing::state_of;
    constexpr std::size_t at = static_cast<std::size_t>(Lasso::kind);
    const auto samples = testing::KindSample<Lasso>::restorable();
    // A window needs its runs; without one they are switched off.
    auto windowed = state_of(samples[testing::lasso::kWindowed]);
    ewcov::runs_off(std::get<at>(windowed.model).acc.grams.grams);
    EXPECT_EQ(restore_error<Lasso>(windowed), "invalid state: lasso: a windowed state whose runs are off");
    auto plain = state_of(samples[testing::lasso::kGood]);
    std::get<at>(plain.model).acc.grams.grams[0].runs = runs::fresh(4);
    EXPECT_TRUE(Lasso::restore(plain).acc.grams.grams[0].runs.off);
    // Schema 16 kept the column means of each target as deviations from the
    // all-row means; the restore adds those back.
    for (std::size_t base : {testing::lasso::kGood, testing::lasso::kWindowed}) {
        const Lasso& m = samples[base];
        auto old = state_of(m, 16);
        auto& rec = std::get<at>(old.model);
        const auto deviate = [](Cross& c) {
            for (auto& row : c.mj)
                for (std::size_t j = 0; j < row.size(); ++j) row[j] -= c.m[j];
        };
        deviate(rec.acc.cross);
        if (rec.win)
            for (auto& [t, s] : rec.win->snaps.ring) deviate(s.acc.cross);
        Lasso back = Lasso::restore(old);
        Lasso same = m;
        for (const Row& row : testing::ridge::make_rows(5, 3, true)) {
            const auto a = testing::values(learn(back, row));
            const auto b = testing::values(learn(same, row));
            for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-9);
        }
    }
}

}  // namespace
}  // namespace tamsel
