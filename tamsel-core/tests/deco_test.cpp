// The deco model against a reference written out over the stored rows: the
// scaler's weighted means and variances, each block's and block pair's
// observed equicorrelation as an average over column pairs, the correlations
// as a weighted average of those (or the linear recursion), and the
// log-likelihood from the full n × n correlation matrix; then the edges the
// numbers must hold to.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <optional>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/deco.hpp"
#include "deco_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

constexpr double kLn2Pi = 1.8378770664093453;

struct Learned {
    std::vector<double> x;
    double w;
    double f;  // the decay factor of the row's step
};

// The row standardised by the weighted moments of the rows before it.
std::vector<double> standardised(const std::vector<Learned>& past, const std::vector<double>& x, double& total) {
    const std::size_t n = x.size();
    std::vector<double> weight(past.size());
    for (std::size_t s = 0; s < past.size(); ++s) {
        double v = past[s].w;
        for (std::size_t r = s + 1; r < past.size(); ++r) v *= past[r].f;
        weight[s] = v;
    }
    total = 0;
    for (double v : weight) total += v;
    std::vector<double> z(n);
    for (std::size_t j = 0; j < n; ++j) {
        double mean = 0;
        for (std::size_t s = 0; s < past.size(); ++s) mean += weight[s] * past[s].x[j];
        mean /= total;
        double var = 0;
        for (std::size_t s = 0; s < past.size(); ++s) var += weight[s] * (past[s].x[j] - mean) * (past[s].x[j] - mean);
        var /= total;
        z[j] = var > 0 ? (x[j] - mean) / std::sqrt(var) : kNaN;
    }
    return z;
}

// The average cross product of the pairs over the average square, per block
// and per block pair.
std::vector<double> observed(const DecoBlocks& blocks, const std::vector<double>& z) {
    std::vector<double> u;
    const auto mean_square = [&](const std::vector<std::uint64_t>& b) {
        double s = 0;
        for (auto c : b) s += z[c] * z[c];
        return s / static_cast<double>(b.size());
    };
    for (const auto& b : blocks) {
        double cross = 0;
        double pairs = 0;
        for (auto i : b)
            for (auto j : b)
                if (i != j) {
                    cross += z[i] * z[j];
                    pairs += 1;
                }
        const double sq = mean_square(b);
        u.push_back(sq > 0 ? (cross / pairs) / sq : kNaN);
    }
    for (std::size_t a = 0; a < blocks.size(); ++a)
        for (std::size_t b = a + 1; b < blocks.size(); ++b) {
            double cross = 0;
            for (auto i : blocks[a])
                for (auto j : blocks[b]) cross += z[i] * z[j];
            cross /= static_cast<double>(blocks[a].size() * blocks[b].size());
            const double e = mean_square(blocks[a]) * mean_square(blocks[b]);
            u.push_back(e > 0 ? cross / std::sqrt(e) : kNaN);
        }
    return u;
}

// The Gaussian log-density of z under the block-equicorrelation matrix,
// formed whole; none where that matrix is close to singular (the model's
// factorisation then adds jitter, and the two part ways).
std::optional<double> log_density(const DecoBlocks& blocks, const std::vector<double>& rho, const std::vector<double>& z,
                                  double min_eigenvalue = 1e-6) {
    const auto n = static_cast<Eigen::Index>(z.size());
    Eigen::MatrixXd r = Eigen::MatrixXd::Identity(n, n);
    std::vector<std::size_t> block_of(z.size());
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (auto c : blocks[b]) block_of[c] = b;
    const std::size_t nb = blocks.size();
    const auto pair_at = [&](std::size_t a, std::size_t b) {
        std::size_t at = nb;
        for (std::size_t i = 0; i < nb; ++i)
            for (std::size_t j = i + 1; j < nb; ++j, ++at)
                if (i == a && j == b) return at;
        return at;
    };
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            if (i == j) continue;
            const std::size_t a = block_of[static_cast<std::size_t>(i)], b = block_of[static_cast<std::size_t>(j)];
            if (a == b) {
                const double size = static_cast<double>(blocks[a].size());
                r(i, j) = std::min(std::max(rho[a], -1.0 / (size - 1) + 1e-9), 0.999999999);
            } else {
                r(i, j) = std::min(std::max(rho[pair_at(std::min(a, b), std::max(a, b))], -0.999999999), 0.999999999);
            }
        }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(r);
    if (!(eig.eigenvalues().minCoeff() > min_eigenvalue)) return std::nullopt;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(r);
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v(i) = z[static_cast<std::size_t>(i)];
    const double quad = v.dot(ldlt.solve(v));
    const double logdet = ldlt.vectorD().array().log().sum();
    return -0.5 * (quad + logdet + static_cast<double>(n) * kLn2Pi);
}

void expect_close(double got, double want, double tol, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    } else {
        EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
    }
}

// Each row's values against the reference: u, the correlations before the
// row, the log-likelihood; the ew average or the linear recursion.
void expect_matches_reference(DecoCfg cfg, const std::vector<Row>& rows) {
    Deco m(cfg);
    const DecoBlocks blocks = cfg.block_map();
    const std::size_t c = blocks.size() + blocks.size() * (blocks.size() - 1) / 2;
    std::vector<Learned> past;
    std::vector<double> rho(c, kNaN), avg(c, kNaN);
    double avg_w = 0;
    std::size_t scored = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const Row& row = rows[t];
        const std::vector<double> got = values(learn(m, row));
        ASSERT_EQ(got.size(), 2 * c + 1);
        double total = 0;
        const std::vector<double> z = past.empty() ? std::vector<double>(row.x.size(), kNaN)
                                                   : standardised(past, row.x, total);
        const std::vector<double> u = observed(blocks, z);
        bool z_finite = true;
        for (double v : z) z_finite = z_finite && std::isfinite(v);
        const std::string at = "row " + std::to_string(t);
        if (!(total >= cfg.min_periods)) {
            for (double v : got) EXPECT_TRUE(std::isnan(v)) << at;
        } else {
            for (std::size_t j = 0; j < c; ++j) {
                expect_close(got[j], z_finite ? u[j] : kNaN, 1e-9, at + " u");
                expect_close(got[c + j], rho[j], 1e-9, at + " rho");
            }
            bool rho_finite = true;
            for (double r : rho) rho_finite = rho_finite && std::isfinite(r);
            if (!z_finite || !rho_finite) {
                EXPECT_TRUE(std::isnan(got[2 * c])) << at;
            } else if (const auto ll = log_density(blocks, rho, z)) {
                expect_close(got[2 * c], *ll, 1e-9, at + " logl");
                ++scored;
            }
        }
        // Learn: the average over the rows that gave every value.
        const double f = decay_factor(cfg.decay, row.dt);
        bool all = z_finite;
        for (double v : u) all = all && std::isfinite(v);
        if (all && row.w >= 0) {
            const double w_new = f * avg_w + row.w;
            for (std::size_t j = 0; j < c; ++j) {
                avg[j] = std::isfinite(avg[j]) ? (f * avg_w * avg[j] + row.w * u[j]) / w_new : u[j];
                if (cfg.dynamics == DecoDynamics::Ew)
                    rho[j] = avg[j];
                else
                    rho[j] = std::isfinite(rho[j]) ? *cfg.alpha * u[j] + (1 - *cfg.alpha - *cfg.beta) * avg[j] +
                                                         *cfg.beta * rho[j]
                                                   : u[j];
            }
            avg_w = w_new;
        }
        past.push_back({row.x, row.w, f});
    }
    EXPECT_GT(scored, rows.size() / 2);
}

TEST(Deco, BlockedEwAgainstTheFullMatrix) { expect_matches_reference(deco::base_cfg(), deco::make_rows(80, 3)); }

TEST(Deco, OneBlockUnderTheLinearRecursion) {
    DecoCfg cfg = deco::base_cfg();
    cfg.blocks.clear();
    cfg.dynamics = DecoDynamics::Linear;
    cfg.alpha = 0.1;
    cfg.beta = 0.8;
    cfg.decay = Lam{0.9};
    expect_matches_reference(cfg, deco::make_rows(60, 5));
}

TEST(Deco, ThreeBlocksOfUnequalSize) {
    DecoCfg cfg;
    cfg.n_features = 7;
    cfg.decay = Halflife{20.0};
    cfg.blocks = {{6, 0, 2}, {1, 4}, {3, 5}};
    ASSERT_FALSE(cfg.check().has_value());
    std::vector<Row> rows;
    RowDraws d(12);
    for (std::size_t r = 0; r < 70; ++r) {
        const double f = d.z();
        Row row{{}, {}, d.dt(r), d.w()};
        for (int j = 0; j < 7; ++j) row.x.push_back(0.7 * f * (j % 2 ? 1 : -1) + d.z());
        rows.push_back(row);
    }
    expect_matches_reference(cfg, rows);
}

TEST(Deco, NamesAndWidths) {
    EXPECT_EQ(deco_output_names({}), (std::vector<std::string>{"u", "rho", "logl"}));
    const std::vector<std::string> xy{"x", "y"};
    EXPECT_EQ(deco_output_names(xy),
              (std::vector<std::string>{"u_x", "u_y", "u_x_y", "rho_x", "rho_y", "rho_x_y", "logl"}));
    DecoCfg two;
    two.n_features = 2;
    EXPECT_EQ(Deco(two).row_width(), 3u);
    EXPECT_EQ(Deco(two).blocks, (DecoBlocks{{0, 1}}));
    EXPECT_EQ(Deco(deco::base_cfg()).row_width(), 7u);
    const std::vector<std::string> abc{"a", "b", "c"};
    EXPECT_EQ(deco_output_names(abc).size(), 3u * 4u + 1u);
    EXPECT_EQ(deco_output_names(abc)[5], "u_b_c");
}

// A model whose scaler holds means 0 and variances 1 over the blocks given.
Deco unit_scaled(DecoCfg cfg, std::vector<double> rho) {
    DecoState s = Deco(cfg).saved();
    s.diag.w_sum = 10;
    s.diag.c.assign(s.diag.k, 1.0);
    s.rho = rho;
    s.rho_bar = rho;
    s.rho_w = 1;
    return Deco::restore_record(s);
}

TEST(Deco, EdgesOfTheObservedCorrelations) {
    DecoCfg three;
    three.n_features = 3;
    Deco m = unit_scaled(three, {0.0});
    EXPECT_EQ(values(m.predict(std::vector<double>{2, 2, 2}, {}, 0))[0], 1.0);
    EXPECT_EQ(values(m.predict(std::vector<double>{1, -2, 1}, {}, 0))[0], -0.5);
    // All zero: no observed value; the row's density is still there.
    const auto zero = values(m.predict(std::vector<double>{0, 0, 0}, {}, 0));
    EXPECT_TRUE(std::isnan(zero[0]));
    EXPECT_NEAR(zero[2], -1.5 * kLn2Pi, 1e-15);
    // A row whose block squares sum to 0 leaves the correlations; the scaler learns it.
    const DecoState before = m.saved();
    m.update(std::vector<double>{0, 0, 0}, {}, 1.0, 1.0);
    EXPECT_EQ(m.rho, before.rho);
    EXPECT_EQ(m.rho_bar, before.rho_bar);
    EXPECT_EQ(m.rho_w, before.rho_w);
    EXPECT_NE(m.diag.w_sum, before.diag.w_sum);
}

TEST(Deco, EdgesOfTheLikelihood) {
    // Every correlation 0: the standard normal density of the row.
    Deco m = unit_scaled(deco::base_cfg(), {0.0, 0.0, 0.0});
    const std::vector<double> x{0.3, -1.2, 2.0, 0.1};
    double sq = 0;
    for (double v : x) sq += v * v;
    EXPECT_NEAR(values(m.predict(x, {}, 0))[6], -0.5 * (4 * kLn2Pi + sq), 1e-12);
    // A within-block 1 is taken as 0.999999999.
    const DecoBlocks blocks = deco::base_cfg().block_map();
    Deco one = unit_scaled(deco::base_cfg(), {1.0, 0.2, 0.3});
    const double near_one = *log_density(blocks, {0.999999999, 0.2, 0.3}, x, 0.0);
    EXPECT_NEAR(values(one.predict(x, {}, 0))[6], near_one, 1e-9 * std::fabs(near_one));
    // In a block of three, -0.9 (only a state can hold it) is raised to -0.5 + 1e-9.
    DecoCfg three;
    three.n_features = 3;
    Deco low = unit_scaled(three, {-0.9});
    const std::vector<double> y{0.5, 0.2, 0.4};
    // (The bound leaves the matrix all but singular: agreement to 1e-7.)
    const Eigen::Matrix3d r = (Eigen::Matrix3d() << 1, -0.5 + 1e-9, -0.5 + 1e-9, -0.5 + 1e-9, 1, -0.5 + 1e-9,
                               -0.5 + 1e-9, -0.5 + 1e-9, 1).finished();
    const Eigen::Vector3d v(y[0], y[1], y[2]);
    const double bound = -0.5 * (v.dot(r.ldlt().solve(v)) + std::log(r.determinant()) + 3 * kLn2Pi);
    EXPECT_NEAR(values(low.predict(y, {}, 0))[2], bound, 1e-7 * std::fabs(bound));
    // A correlation not yet learned gives no likelihood, but still u.
    Deco fresh = unit_scaled(three, {kNaN});
    const auto row = values(fresh.predict(y, {}, 0));
    EXPECT_TRUE(std::isfinite(row[0]));
    EXPECT_TRUE(std::isnan(row[1]) && std::isnan(row[2]));
}

TEST(Deco, TheLinearRecursionStepByStep) {
    DecoCfg cfg;
    cfg.n_features = 2;
    cfg.dynamics = DecoDynamics::Linear;
    cfg.alpha = 0.1;
    cfg.beta = 0.8;
    Deco m = unit_scaled(cfg, {kNaN});
    m.rho_bar = {kNaN};
    m.rho_w = 0;
    // The scaler learns every row, so each observed value is read off the
    // model's score of the row before it learns it.
    const auto u_of = [&](const std::vector<double>& x) { return values(m.predict(x, {}, 0))[0]; };
    const std::vector<double> a{1.0, 0.5};
    const double u1 = u_of(a);
    m.update(a, {}, 0.0, 1.0);
    EXPECT_EQ(m.rho[0], u1);  // the first learned row sets rho = u
    EXPECT_EQ(m.rho_bar[0], u1);
    const std::vector<double> b{-0.4, 0.9};
    const double u2 = u_of(b);
    const double rho1 = m.rho[0];
    m.update(b, {}, 0.0, 1.0);
    const double bar2 = (u1 + u2) / 2;
    EXPECT_NEAR(m.rho_bar[0], bar2, 1e-15);
    EXPECT_NEAR(m.rho[0], 0.1 * u2 + 0.1 * bar2 + 0.8 * rho1, 1e-15);
    // Weight 0: the average stays, the recursion still moves.
    const std::vector<double> c{0.7, 0.6};
    const double u3 = u_of(c);
    const double bar = m.rho_bar[0], rho2 = m.rho[0];
    m.update(c, {}, 0.0, 0.0);
    EXPECT_EQ(m.rho_bar[0], bar);
    EXPECT_NEAR(m.rho[0], 0.1 * u3 + 0.1 * bar + 0.8 * rho2, 1e-15);
}

TEST(Deco, NothingBeforeTheScalerHoldsAVariance) {
    Deco m(deco::base_cfg());
    const auto rows = deco::make_rows(5, 9);
    // Every value is NaN while the weight before the row is below 3.
    std::size_t below = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const StepResult step = learn(m, rows[t]);
        if (step.n_eff < 3) {
            ++below;
            for (double v : values(step)) EXPECT_TRUE(std::isnan(v)) << t;
        }
    }
    EXPECT_GE(below, 2u);
    // The first row with a variance for every column was learned by now.
    EXPECT_TRUE(std::isfinite(m.rho[0]));
    // A row of weight 0 only decays the scaler.
    Deco z(deco::base_cfg());
    z.update(rows[0].x, {}, 0.0, 0.0);
    EXPECT_EQ(z.diag.w_sum, 0.0);
    EXPECT_EQ(z.diag.m, (std::vector<double>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tamsel::testing
