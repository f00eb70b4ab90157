#include "solve.hpp"

#include "error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace sv = tamsel::solve;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Independent reference: Gaussian elimination with partial pivoting on a
// dense copy; solves A X = B for the m right-hand sides in block layout.
std::vector<double> gauss_solve(std::vector<double> a, std::vector<double> b, std::size_t n,
                                std::size_t m) {
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t piv = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[piv * n + col])) piv = r;
        for (std::size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[piv * n + c]);
        for (std::size_t i = 0; i < m; ++i) std::swap(b[i * n + col], b[i * n + piv]);
        for (std::size_t r = col + 1; r < n; ++r) {
            const double f = a[r * n + col] / a[col * n + col];
            for (std::size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
            for (std::size_t i = 0; i < m; ++i) b[i * n + r] -= f * b[i * n + col];
        }
    }
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t r = n; r-- > 0;) {
            double s = b[i * n + r];
            for (std::size_t c = r + 1; c < n; ++c) s -= a[r * n + c] * b[i * n + c];
            b[i * n + r] = s / a[r * n + r];
        }
    return b;
}

// A well-conditioned symmetric positive-definite matrix: G Gᵀ + n I.
std::vector<double> spd(std::size_t n) {
    std::vector<double> g(n * n), a(n * n);
    for (std::size_t i = 0; i < n * n; ++i) g[i] = std::sin(1.7 * static_cast<double>(i) + 0.3);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            double s = r == c ? static_cast<double>(n) : 0.0;
            for (std::size_t j = 0; j < n; ++j) s += g[r * n + j] * g[c * n + j];
            a[r * n + c] = s;
        }
    return a;
}

std::vector<double> rhs(std::size_t n, std::size_t m) {
    std::vector<double> b(n * m);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.9 * static_cast<double>(i)) * 3;
    return b;
}

TEST(Solve, SpdSolvesMatchGaussianElimination) {
    for (std::size_t n : {1u, 2u, 5u, 12u}) {
        for (std::size_t m : {1u, 3u}) {
            const auto a = spd(n);
            const auto b = rhs(n, m);
            auto got = sv::solve_spd(a, b, n, m);
            ASSERT_TRUE(got) << n;
            EXPECT_EQ(got->attempt, 0u);
            const auto want = gauss_solve(a, b, n, m);
            ASSERT_EQ(got->x.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(got->x[i], want[i], 1e-12 * (1 + std::fabs(want[i]))) << n << " " << i;
            EXPECT_EQ(sv::solve_rows(*sv::cholesky_factor(a, n), b, n, m), got->x);
        }
    }
}

TEST(Solve, FactorReproducesMatrixWithZeroUpperTriangle) {
    const std::size_t n = 6;
    const auto a = spd(n);
    auto f = sv::cholesky_factor(a, n);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attempt, 0u);
    EXPECT_EQ(f->jitter, 0.0);
    const Eigen::MatrixXd llt = f->l * f->l.transpose();
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            EXPECT_NEAR(llt(r, c), a[r * n + c], 1e-12 * a[r * n + r]);
            if (c > r) {
                EXPECT_EQ(f->l(r, c), 0.0);
            }
        }
}

TEST(Solve, JitterLadder) {
    // Zero matrix: scale 1, attempt 1 with jitter 1e-12.
    const std::vector<double> zero(4, 0.0);
    auto z = sv::factor_logdet(zero, 2);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->factor.attempt, 1u);
    EXPECT_EQ(z->factor.jitter, 1e-12);
    EXPECT_DOUBLE_EQ(z->factor.l(0, 0), 1e-6);
    EXPECT_DOUBLE_EQ(z->factor.l(1, 1), 1e-6);
    EXPECT_EQ(z->factor.l(1, 0), 0.0);
    EXPECT_NEAR(z->logdet, 2 * std::log(1e-12), 1e-12);

    // Singular PSD [[4,4],[4,4]], mean diagonal 4: attempt 1 gives jitter 4e-12.
    const std::vector<double> psd = {4, 4, 4, 4};
    auto p = sv::cholesky_factor(psd, 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->attempt, 1u);
    EXPECT_EQ(p->jitter, 4e-12);

    // Negative definite: all five attempts fail, every kernel is absent.
    const std::vector<double> neg = {-1, 0, 0, -2};
    EXPECT_FALSE(sv::cholesky_factor(neg, 2));
    EXPECT_FALSE(sv::factor_logdet(neg, 2));
    EXPECT_FALSE(sv::solve_spd(neg, std::vector<double>{1, 1}, 2, 1));

    // A NaN pivot or a NaN below the diagonal fails (the library alone lets NaN through).
    EXPECT_FALSE(sv::cholesky_factor(std::vector<double>{kNaN, 0, 0, 1}, 2));
    EXPECT_FALSE(sv::cholesky_factor(std::vector<double>{1, kNaN, kNaN, 1}, 2));
}

TEST(Solve, EmptyShapes) {
    auto f = sv::factor_logdet({}, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->factor.attempt, 0u);
    EXPECT_TRUE(std::signbit(f->logdet));
    EXPECT_EQ(f->logdet, 0.0);
    EXPECT_TRUE(std::signbit(sv::trace({}, 0)));

    const auto a = spd(3);
    auto s = sv::solve_spd(a, {}, 3, 0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->x.empty());
    EXPECT_TRUE(sv::solve_rows(*sv::cholesky_factor(a, 3), {}, 3, 0).empty());
    EXPECT_EQ(sv::row_quadratic_forms(f->factor, {}, 0, 2), (std::vector<double>{0, 0}));
}

TEST(Solve, QuadraticFormsAndInverseDiagonal) {
    const std::size_t n = 4;
    const auto a = spd(n);
    auto f = sv::cholesky_factor(a, n);
    ASSERT_TRUE(f);
    const auto rows = rhs(n, 3);
    const auto inv_rows = gauss_solve(a, rows, n, 3);
    const auto q = sv::row_quadratic_forms(*f, rows, n, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        double want = 0;
        for (std::size_t j = 0; j < n; ++j) want += rows[i * n + j] * inv_rows[i * n + j];
        EXPECT_NEAR(q[i], want, 1e-12 * want);
    }
    std::vector<double> eye(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1;
    const auto inv = gauss_solve(a, eye, n, n);
    const auto d = sv::inverse_diagonal(*f, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], inv[i * n + i], 1e-14);

    // A NaN form reads as 0 (negatives can only arise by rounding and are clamped the same way).
    sv::CholFactor bad{Eigen::MatrixXd::Identity(1, 1), 0, 0};
    bad.l(0, 0) = kNaN;
    EXPECT_EQ(sv::row_quadratic_forms(bad, std::vector<double>{1.0}, 1, 1)[0], 0.0);
}

TEST(Solve, Builders) {
    const std::vector<double> flat = {1, 2, 3, 9, 4, 5, 6, 9};
    const Eigen::MatrixXd s = sv::strided_copy(flat, 2, 3, 4);
    Eigen::MatrixXd want(2, 3);
    want << 1, 2, 3, 4, 5, 6;
    EXPECT_EQ(s, want);
    const Eigen::MatrixXd c = sv::column_copy(std::vector<double>{1, 2, 3, 4, 5, 6}, 3, 2);
    Eigen::MatrixXd wc(3, 2);
    wc << 1, 4, 2, 5, 3, 6;
    EXPECT_EQ(c, wc);
    EXPECT_EQ(sv::trace(std::vector<double>{1, 7, 7, 2}, 2), 3.0);
    EXPECT_THROW(sv::strided_copy(flat, 3, 3, 4), tamsel::Internal);
    EXPECT_THROW(sv::cholesky_factor(flat, 2), tamsel::Internal);
}

}  // namespace
