// The `rls` model against the weighted ridge solution computed here with
// dense Eigen algebra over the stored rows: information ridge × I decayed
// with the rows, plus Σ w d x xᵀ over the complete rows, centred on the prior;
// the rotations' edge cases (the radius beyond the squares' range, skipped
// columns), the prediction gate and the rows that only decay. Its
// configuration rules and the saved shapes it refuses are tabled in
// rls_sample.hpp, for the tests every kind runs (model_kinds_test.cpp).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "core/rls.hpp"
#include "model_test_support.hpp"
#include "rls_sample.hpp"

namespace tamsel {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::learn;
using testing::Row;

double factor_of(const Decay& d, double dt) {
    if (const auto* h = std::get_if<Halflife>(&d.alternatives())) return testing::halving(h->value, dt);
    return std::pow(std::get<Lam>(d.alternatives()).value, dt);
}

// The information matrix and right-hand side after `rows`, built from the
// rows directly: every row's weight decayed by each later row's factor, the
// start's ridge by every row's.
struct Normal {
    Eigen::MatrixXd a;
    std::vector<Eigen::VectorXd> b;
};

Normal reference(const RlsCfg& cfg, const std::vector<Row>& rows) {
    const std::size_t k = cfg.k(), nt = cfg.n_targets;
    std::vector<double> after(rows.size() + 1, 1.0);  // decay from row r (exclusive) to the end
    for (std::size_t r = rows.size(); r-- > 0;) after[r] = after[r + 1] * (r + 1 < rows.size() ? factor_of(cfg.decay, rows[r + 1].dt) : 1.0);
    double start = 1.0;
    for (const Row& r : rows) start *= factor_of(cfg.decay, r.dt);
    Normal n{start * cfg.ridge * Eigen::MatrixXd::Identity(k, k), {}};
    for (std::size_t t = 0; t < nt; ++t) {
        Eigen::VectorXd prior = Eigen::VectorXd::Zero(k);
        if (cfg.coef_prior)
            for (std::size_t j = 0; j < k; ++j) prior[j] = (*cfg.coef_prior)[t][j];
        n.b.push_back(start * cfg.ridge * prior);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        bool complete = r.w > 0;
        for (const auto& y : r.y) complete = complete && y.usable;
        if (!complete) continue;
        Eigen::VectorXd z(k);
        std::size_t j = 0;
        if (cfg.add_intercept) z[j++] = 1.0;
        for (double x : r.x) z[j++] = x;
        const double w = r.w * after[i];
        n.a += w * z * z.transpose();
        for (std::size_t t = 0; t < nt; ++t) n.b[t] += w * z * r.y[t].value;
    }
    return n;
}

void expect_close(double got, double want, double rel, const char* what) {
    EXPECT_NEAR(got, want, rel * (1 + std::fabs(want))) << what;
}

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The model against the normal equations of `rows`: RᵀR is the information,
// R upper-triangular, Rᵀu the right-hand sides, the coefficients their
// solution.
void expect_normal_equations(const Rls& m, const RlsCfg& cfg, const std::vector<Row>& rows) {
    const Normal n = reference(cfg, rows);
    const std::size_t k = cfg.k();
    const Eigen::MatrixXd r = Eigen::Map<const RowMajor>(m.r.data(), k, k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(r(i, j), 0.0);
    const Eigen::MatrixXd info = r.transpose() * r;
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) expect_close(info(i, j), n.a(i, j), 1e-10, "information");
    for (std::size_t t = 0; t < cfg.n_targets; ++t) {
        const Eigen::VectorXd want = n.a.ldlt().solve(n.b[t]);
        const Eigen::VectorXd rhs = r.transpose() * Eigen::Map<const Eigen::VectorXd>(m.u[t].data(), k);
        for (std::size_t j = 0; j < k; ++j) {
            expect_close(m.beta[t][j], want[j], 1e-9, "coefficient");
            expect_close(rhs[j], n.b[t][j], 1e-10, "right-hand side");
        }
    }
}

// Rows where some targets are missing and some weights are 0: the model's
// R, u and coefficients against the normal equations of the complete rows.
TEST(RecursiveLeastSquares, MatchesTheWeightedRidgeSolutionOfTheCompleteRows) {
    const testing::EdgeCase<RlsCfg> cases[] = {
        {"half-life with intercept", [](RlsCfg&) {}},
        {"lam, no intercept, a prior", [](RlsCfg& c) {
             c.add_intercept = false;
             c.decay = Lam{0.93};
             c.coef_prior = {{{0.5, -1, 2}, {0, 0, 1}}};
         }},
        {"no decay, a strong ridge", [](RlsCfg& c) {
             c.decay = Halflife{kInf};
             c.ridge = 50;
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        RlsCfg cfg = testing::rls::base_cfg();
        tc.edit(cfg);
        auto rows = testing::ridge::make_rows(60, 3, true);
        for (std::size_t i = 5; i < rows.size(); i += 11) rows[i].w = 0;
        Rls m(cfg);
        for (std::size_t i = 0; i < rows.size(); ++i) learn(m, rows[i]);
        expect_normal_equations(m, cfg, rows);
        // Every row's weight counts, learned or not.
        double w = 0.0;
        for (const Row& row : rows) w = factor_of(cfg.decay, row.dt) * w + row.w;
        expect_close(m.n_eff(), w, 1e-12, "held weight");
    }
}

TEST(RecursiveLeastSquares, StartsFromTheRidgeAndPredictsOnceRowsAreLearned) {
    RlsCfg cfg = testing::rls::base_cfg();
    cfg.ridge = 4;
    cfg.min_periods = 2;
    Rls m(cfg);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(m.r[i], i % 5 == 0 ? 2.0 : 0.0);
    for (const auto& u : m.u) EXPECT_EQ(u, std::vector<double>(4, 0.0));
    EXPECT_EQ(*coef_rows(m), std::vector<std::vector<double>>(2, std::vector<double>(4, 0.0)));
    const Row row{{1, 2, 3}, {{true, 1}, {true, 2}}, 0, 1};
    // Scored before anything is learned, then with weight 1 below the gate.
    EXPECT_TRUE(std::isnan(learn(m, row).pred[0]));
    EXPECT_TRUE(std::isnan(m.predict(row.x, row.y, 0).pred[0]));
    learn(m, row);
    const auto p = m.predict(row.x, row.y, 0);
    EXPECT_EQ(p.n_eff, 2.0);
    EXPECT_FALSE(p.lam_selected.has_value());
    EXPECT_DOUBLE_EQ(p.pred[1], m.beta[1][0] + m.beta[1][1] + 2 * m.beta[1][2] + 3 * m.beta[1][3]);
    // A weight above the gate without a learned row predicts nothing.
    Rls unseen(cfg);
    const Row absent{{1, 2, 3}, {{true, 1}, {false, 0}}, 0, 5};
    learn(unseen, absent);
    EXPECT_FALSE(unseen.seen);
    EXPECT_EQ(unseen.n_eff(), 5.0);
    EXPECT_TRUE(std::isnan(unseen.predict(row.x, row.y, 0).pred[0]));
}

// One feature, ridge 1, no decay: x = 1, y = 2 rotates [1] into [√2] with
// cosine and sine 1/√2, and the coefficient is x y / (x² + ridge) = 1.
TEST(RecursiveLeastSquares, OneRotation) {
    RlsCfg cfg;
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.ridge = 1;
    cfg.decay = Halflife{kInf};
    Rls m(cfg);
    learn(m, Row{{1}, {{true, 2}}, 0, 1});
    EXPECT_DOUBLE_EQ(m.r[0], std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(m.u[0][0], std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(m.beta[0][0], 1.0);
    EXPECT_TRUE(m.seen);
}

// The radius of a row far beyond the squares' range: hypot keeps it, where
// the plain root would overflow and skip the column.
TEST(RecursiveLeastSquares, RadiusBeyondTheSquaresRange) {
    RlsCfg cfg;
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.ridge = 1;
    Rls m(cfg);
    learn(m, Row{{1e200}, {{true, 3e200}}, 0, 1});
    EXPECT_DOUBLE_EQ(m.r[0], 1e200);
    EXPECT_DOUBLE_EQ(m.beta[0][0], 3.0);
}

// Rows that are not learned: a missing target or weight 0 only decays R and
// u; the coefficients stay. All-zero features skip every column.
TEST(RecursiveLeastSquares, RowsThatOnlyDecay) {
    RlsCfg cfg = testing::rls::base_cfg();
    cfg.decay = Halflife{1.0};
    Rls m = testing::rls::trained(cfg, 12);
    const auto beta = m.beta;
    const auto r = m.r;
    const auto u = m.u;
    const double w = m.n_eff();
    learn(m, Row{{1, 1, 1}, {{true, 1}, {false, 0}}, 1.0, 2.0});
    EXPECT_EQ(m.beta, beta);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i; j < 4; ++j) EXPECT_DOUBLE_EQ(m.r[i * 4 + j], r[i * 4 + j] * std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(m.u[1][2], u[1][2] * std::sqrt(0.5));
    EXPECT_EQ(m.n_eff(), 0.5 * w + 2.0);
    learn(m, Row{{1, 1, 1}, {{true, 1}, {true, 0}}, 1.0, 0.0});
    EXPECT_EQ(m.beta, beta);
    EXPECT_DOUBLE_EQ(m.r[0], r[0] * 0.5);

    RlsCfg plain = cfg;
    plain.add_intercept = false;
    Rls z = testing::rls::trained(plain, 12);
    const auto zr = z.r;
    const auto zb = z.beta;
    learn(z, Row{{0, 0, 0}, {{true, 4}, {true, 5}}, 0.0, 1.0});
    EXPECT_EQ(z.r, zr);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(z.beta[t][j], zb[t][j], 1e-12);
}

// A feature held at one value beside the intercept, or features that move
// together (a spread among them takes the rounding of its larger prices),
// leave a direction no row reaches. Once the rows reach its pivot
// only by rounding, the pivot is no longer forgotten and the rounding is not
// learned: it keeps far more than the 2^-104 of its column that rounding
// leaves it unguarded (where the coefficients run to 1e14), the coefficients
// stay at the targets' scale, the first row that moves it again is predicted
// at that scale, and once rows move it the model forgets as before: 60
// half-lives on, the information and coefficients are the decayed normal
// equations' again.
TEST(RecursiveLeastSquares, ADirectionNoRowReachesStopsBeingForgotten) {
    struct Case {
        const char* what;
        void (*still)(std::vector<double>&);
        std::vector<std::size_t> starved;  // the columns of the model row
    };
    const Case cases[] = {
        {"a feature held at -3", [](std::vector<double>& x) { x[2] = -3; }, {3}},
        {"a feature held at 1", [](std::vector<double>& x) { x[0] = 1; }, {1}},
        {"features that move together",
         [](std::vector<double>& x) {
             x[1] = x[0];
             x[2] = 2 * x[0];
         },
         {2, 3}},
        {"a spread beside its two prices, a thousand times larger",
         [](std::vector<double>& x) {
             x[0] *= 1e3;
             x[1] += x[0];
             x[2] = x[1] - x[0];
         },
         {3}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        RlsCfg cfg = testing::rls::base_cfg();
        cfg.decay = Halflife{5.0};
        testing::RowDraws d(7);
        auto row = [&](bool still) {
            std::vector<double> x = {d.z(), d.z(), d.z()};
            if (still) tc.still(x);
            const double y0 = 1 + 2 * x[0] - x[1] + 0.5 * x[2] + 0.3 * d.z();
            const double y1 = -1 + x[1] + 0.1 * d.z();
            return Row{x, {{true, y0}, {true, y1}}, 1.0, 1.0};
        };
        std::vector<Row> rows;
        Rls m(cfg);
        auto feed = [&](std::size_t n, bool still) {
            for (std::size_t i = 0; i < n; ++i) {
                rows.push_back(row(still));
                const double pred = learn(m, rows.back()).pred[0];
                if (i == 0 && !still && rows.size() > 1) {
                    EXPECT_LT(std::fabs(pred - rows.back().y[0].value), 10.0);
                }
                for (const auto& b : m.beta)
                    for (double v : b) ASSERT_LT(std::fabs(v), 10.0) << "row " << rows.size();
            }
        };
        feed(100, false);
        feed(2000, true);
        const std::size_t k = cfg.k();
        for (std::size_t j : tc.starved) {
            double column = 0.0;
            for (std::size_t i = 0; i <= j; ++i) column += m.r[i * k + j] * m.r[i * k + j];
            const double pivot = m.r[j * k + j];
            EXPECT_GE(pivot * pivot, 0x1p-50 * column) << "column " << j;
        }
        feed(300, false);
        expect_normal_equations(m, cfg, rows);
    }
}

// A coefficient whose pivot vanished is written as 0, not as a division.
TEST(RecursiveLeastSquares, APivotThatIsNotPositiveGivesZero) {
    RlsCfg cfg = testing::rls::base_cfg();
    Rls m(cfg);
    auto state = testing::state_of(m);
    auto& saved = std::get<static_cast<std::size_t>(Rls::kind)>(state.model);
    saved.u = {{1, 1, 1, 1}, {1, 1, 1, 1}};
    saved.r = std::vector<double>(16, 0.0);
    Rls zero = Rls::restore(state);
    learn(zero, Row{{0, 0, 0}, {{true, 1}, {true, 1}}, 0, 0.5});
    for (std::size_t j = 1; j < 4; ++j) EXPECT_EQ(zero.beta[0][j], 0.0);
    EXPECT_DOUBLE_EQ(zero.beta[0][0], 1.0);
}

}  // namespace
}  // namespace tamsel
