// Principal components against A v = λ v, Eigen's solver, the sign rules,
// the recomputation cadence and the per-row output values.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/comp.hpp"
#include "testing/numbers.hpp"

namespace tamsel {
namespace {

using tamsel::testing::kNaN;

// The components of cov in fresh storage; absent when there are none.
Boxed<Pca> compute(std::span<const double> cov, std::size_t n, std::size_t b,
                   const Pca* previous) {
    comp::Workspace ws;
    Pca out;
    if (!compute(cov, n, b, previous, ws, out)) return std::nullopt;
    return out;
}

TEST(PcaCompute, DiagonalAndEqualEntryExamples) {
    const auto d = compute(std::vector{4.0, 0.0, 0.0, 1.0}, 2, 2, nullptr);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->eig, (std::vector{4.0, 1.0}));
    EXPECT_EQ(d->trace, 5.0);
    EXPECT_EQ(d->loadings, (std::vector{1.0, 0.0, 0.0, 1.0}));

    const auto s = compute(std::vector{2.0, 1.0, 1.0, 2.0}, 2, 1, nullptr);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->eig.size(), 1u);
    EXPECT_NEAR(s->eig[0], 3.0, 1e-14);
    EXPECT_EQ(s->trace, 4.0);
    EXPECT_NEAR(s->loadings[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(s->loadings[1], std::sqrt(0.5), 1e-15);
}

TEST(PcaCompute, PreviousLoadingsSetTheSign) {
    const Pca previous{{3.0}, 4.0, {-std::sqrt(0.5), -std::sqrt(0.5)}};
    const auto flipped = compute(std::vector{2.0, 1.0, 1.0, 2.0}, 2, 1, &previous);
    ASSERT_TRUE(flipped.has_value());
    EXPECT_LT(flipped->loadings[0], 0.0);
    EXPECT_LT(flipped->loadings[1], 0.0);
    // An orthogonal previous vector gives d = 0: the largest-entry rule decides.
    const Pca orthogonal{{3.0}, 4.0, {std::sqrt(0.5), -std::sqrt(0.5)}};
    const auto ruled = compute(std::vector{2.0, 1.0, 1.0, 2.0}, 2, 1, &orthogonal);
    ASSERT_TRUE(ruled.has_value());
    EXPECT_GT(ruled->loadings[0], 0.0);
    // A previous record of the wrong shape is ignored.
    const Pca malformed{{3.0}, 4.0, {-1.0}};
    EXPECT_GT(compute(std::vector{2.0, 1.0, 1.0, 2.0}, 2, 1, &malformed)->loadings[0], 0.0);
    // Components past the previous record's count use the largest-entry rule.
    const Pca one{{4.0}, 5.0, {-1.0, 0.0}};
    const auto two = compute(std::vector{4.0, 0.0, 0.0, 1.0}, 2, 2, &one);
    EXPECT_EQ(two->loadings, (std::vector{-1.0, 0.0, 0.0, 1.0}));
}

TEST(PcaCompute, ShapesAndNonFiniteGiveNothing) {
    const std::vector<double> c{4.0, 0.0, 0.0, 1.0};
    EXPECT_FALSE(compute(c, 2, 0, nullptr).has_value());
    EXPECT_FALSE(compute(c, 2, 3, nullptr).has_value());
    EXPECT_FALSE(compute(c, 3, 1, nullptr).has_value());
    EXPECT_FALSE(compute(std::vector{4.0, kNaN, kNaN, 1.0}, 2, 1, nullptr).has_value());
    EXPECT_FALSE(compute(std::vector{std::numeric_limits<double>::infinity(), 0.0, 0.0, 1.0}, 2, 1, nullptr).has_value());
    EXPECT_FALSE(compute({}, std::size_t{1} << 33, 1, nullptr).has_value());
}

TEST(PcaCompute, ZeroCovariance) {
    const auto z = compute(std::vector<double>(9, 0.0), 3, 3, nullptr);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->eig, std::vector<double>(3, 0.0));
    EXPECT_EQ(z->trace, 0.0);
    for (std::size_t c = 0; c < 3; ++c) {
        double norm = 0, largest = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double v = z->loadings[c * 3 + i];
            norm += v * v;
            if (std::abs(v) > std::abs(largest)) largest = v;
        }
        EXPECT_NEAR(norm, 1.0, 1e-15);
        EXPECT_GT(largest, 0.0);
    }
    std::vector<double> out(3 * 6);
    comp::outputs(z, 3, 3, std::vector{1.0, 2.0, 3.0}, std::vector{0.0, 0.0, 0.0}, {}, out);
    EXPECT_TRUE(std::isnan(out[1]));  // share of a zero trace
}

TEST(PcaCompute, RandomCovarianceAgainstEigenAndDefinition) {
    std::mt19937_64 gen(9);
    std::normal_distribution<double> val(0.0, 1.0);
    const int n = 6;
    Eigen::MatrixXd x(40, n);
    for (int r = 0; r < 40; ++r) {
        for (int j = 0; j < n; ++j) x(r, j) = val(gen) * (j + 1) + (j ? 0.4 * x(r, j - 1) : 0.0);
    }
    const Eigen::MatrixXd cov = (x.transpose() * x) / 40.0;
    std::vector<double> flat(cov.data(), cov.data() + n * n);
    const auto p = compute(flat, n, 4, nullptr);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->eig.size(), 4u);
    ASSERT_EQ(p->loadings.size(), 4u * n);
    EXPECT_NEAR(p->trace, cov.trace(), 1e-12 * cov.trace());
    const Eigen::VectorXd ref = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(cov).eigenvalues();
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(p->eig[c], ref[n - 1 - c], 1e-12 * ref[n - 1]);
        if (c > 0) {
            EXPECT_GE(p->eig[c - 1], p->eig[c]);
        }
        const Eigen::Map<const Eigen::VectorXd> v(p->loadings.data() + c * n, n);
        EXPECT_NEAR((cov * v - p->eig[c] * v).norm(), 0.0, 1e-11 * ref[n - 1]);
        EXPECT_NEAR(v.norm(), 1.0, 1e-14);
        Eigen::Index u;
        v.cwiseAbs().maxCoeff(&u);
        EXPECT_GT(v[u], 0.0);
        for (int o = 0; o < c; ++o) {
            const Eigen::Map<const Eigen::VectorXd> w(p->loadings.data() + o * n, n);
            EXPECT_NEAR(v.dot(w), 0.0, 1e-13);
        }
    }
    // Recomputed from a slightly moved covariance, each component keeps the
    // previous sign even where the largest-entry rule would flip it.
    Pca negated = *p;
    for (double& v : negated.loadings) v = -v;
    std::vector<double> moved = flat;
    moved[0] *= 1.001;
    const auto next = compute(moved, n, 4, &negated);
    for (int c = 0; c < 4; ++c) {
        double d = 0;
        for (int i = 0; i < n; ++i) d += next->loadings[c * n + i] * negated.loadings[c * n + i];
        EXPECT_GT(d, 0.9);
    }
}

// A workspace reused through sizes large and small decomposes exactly as the
// library's solver does on a fresh copy: the same eigenvalues and, up to the
// pinned sign, the same eigenvectors, bit for bit.
TEST(PcaCompute, ReusedWorkspaceMatchesTheLibraryBitForBit) {
    std::mt19937_64 gen(3);
    std::normal_distribution<double> val(0.0, 1.0);
    comp::Workspace ws;
    comp::reserve(ws, 33, 33);
    Pca out;
    for (int n : {33, 1, 2, 5, 16, 33}) {
        Eigen::MatrixXd x(n + 4, n);
        for (int r = 0; r < n + 4; ++r)
            for (int j = 0; j < n; ++j) x(r, j) = val(gen);
        const Eigen::MatrixXd g = x.transpose() * x;
        const Eigen::MatrixXd cov = (g + g.transpose()) / 2.0;  // exactly symmetric
        const std::vector<double> flat(cov.data(), cov.data() + n * n);
        ASSERT_TRUE(comp::compute(flat, n, n, nullptr, ws, out)) << n;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(cov);
        for (int c = 0; c < n; ++c) {
            const auto v = es.eigenvectors().col(n - 1 - c);
            EXPECT_EQ(out.eig[c], es.eigenvalues()[n - 1 - c]) << n;
            Eigen::Index u = 0;
            v.cwiseAbs().maxCoeff(&u);
            const double sign = out.loadings[c * n + u] == v[u] ? 1.0 : -1.0;
            for (int i = 0; i < n; ++i) EXPECT_EQ(out.loadings[c * n + i], sign * v[i]) << n << " " << c;
        }
    }
}

TEST(PcaCadence, EveryThreeRowsOnceWeightSuffices) {
    // Weight reaches min_periods at the fifth learned row.
    Boxed<Pca> held;
    std::uint64_t since = 0;
    comp::Workspace ws;
    std::vector<int> computed;
    for (int row = 1; row <= 12; ++row) {
        if (comp::count_row_and_due(since, 3, held.has_value(), row, 5.0)) {
            comp::recompute(held, since, std::vector{2.0, 1.0, 1.0, 2.0}, 2, 1, ws);
            computed.push_back(row);
        }
    }
    EXPECT_EQ(computed, (std::vector{5, 8, 11}));
    EXPECT_EQ(since, 1u);
    // A covariance that gives no record keeps the held one and resets the count.
    const Pca kept = *held;
    since = 7;
    comp::recompute(held, since, std::vector{kNaN, 0.0, 0.0, 1.0}, 2, 1, ws);
    EXPECT_EQ(since, 0u);
    EXPECT_EQ(held->loadings, kept.loadings);
}

TEST(PcaOutputs, VarianceShareLoadingsScore) {
    const Boxed<Pca> p = Pca{{4.0, 1.0}, 5.0, {1.0, 0.0, 0.0, 1.0}};
    std::vector<double> out(3 * 5, 0.0);
    // Three components asked, two held: the third is all NaN.
    comp::outputs(p, 3, 2, std::vector{3.0, -1.0}, std::vector{1.0, 1.0}, std::vector{0.5}, out);
    EXPECT_EQ(out[0], 4.0);
    EXPECT_EQ(out[1], 0.8);
    EXPECT_EQ(out[2], 1.0);
    EXPECT_EQ(out[3], 0.0);
    EXPECT_EQ(out[4], 1.5);  // (3 − 1 − 0.5) × 1 + (−1 − 1) × 0
    EXPECT_EQ(out[5], 1.0);
    EXPECT_EQ(out[6], 0.2);
    EXPECT_EQ(out[9], -2.0);
    for (int i = 10; i < 15; ++i) EXPECT_TRUE(std::isnan(out[i]));
    comp::outputs(std::nullopt, 1, 2, std::vector{3.0, -1.0}, std::vector{1.0, 1.0}, {}, out);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(out[i]));
}

}  // namespace
}  // namespace tamsel
