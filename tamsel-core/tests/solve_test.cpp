#include "core/solve.hpp"

#include "core/base/error.hpp"
#include "testing/numbers.hpp"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

namespace sv = tamsel::solve;
using tamsel::testing::kNaN;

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

// A fresh factor of a, absent when the ladder fails.
std::optional<sv::CholFactor> factor(const std::vector<double>& a, std::size_t n) {
    sv::CholFactor f;
    if (!sv::cholesky_factor(a, n, f)) return std::nullopt;
    return f;
}

// L as a matrix.
Eigen::Map<const Eigen::MatrixXd> lower(const sv::CholFactor& f) {
    const auto n = static_cast<Eigen::Index>(f.n);
    return Eigen::Map<const Eigen::MatrixXd>(f.l.data(), n, n);
}

TEST(Solve, SpdSolvesMatchGaussianElimination) {
    for (std::size_t n : {1u, 2u, 5u, 12u}) {
        for (std::size_t m : {1u, 3u}) {
            const auto a = spd(n);
            const auto b = rhs(n, m);
            sv::Workspace got;
            ASSERT_TRUE(sv::solve_spd(a, b, n, m, got)) << n;
            EXPECT_EQ(got.factor.attempt, 0u);
            const auto want = gauss_solve(a, b, n, m);
            ASSERT_EQ(got.x.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(got.x[i], want[i], 1e-12 * (1 + std::fabs(want[i]))) << n << " " << i;
            std::vector<double> in_place = b;
            sv::solve_in_place(*factor(a, n), in_place, m);
            EXPECT_EQ(in_place, got.x);
        }
    }
}

TEST(Solve, FactorReproducesMatrixWithZeroUpperTriangle) {
    const std::size_t n = 6;
    const auto a = spd(n);
    auto f = factor(a, n);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attempt, 0u);
    EXPECT_EQ(f->jitter, 0.0);
    const auto l = lower(*f);
    const Eigen::MatrixXd llt = l * l.transpose();
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            EXPECT_NEAR(llt(r, c), a[r * n + c], 1e-12 * a[r * n + r]);
            if (c > r) {
                EXPECT_EQ(l(r, c), 0.0);
            }
        }
}

TEST(Solve, JitterLadder) {
    // Zero matrix: scale 1, attempt 1 with jitter 1e-12.
    const std::vector<double> zero(4, 0.0);
    auto z = factor(zero, 2);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->attempt, 1u);
    EXPECT_EQ(z->jitter, 1e-12);
    EXPECT_DOUBLE_EQ(lower(*z)(0, 0), 1e-6);
    EXPECT_DOUBLE_EQ(lower(*z)(1, 1), 1e-6);
    EXPECT_EQ(lower(*z)(1, 0), 0.0);
    EXPECT_NEAR(sv::logdet(*z), 2 * std::log(1e-12), 1e-12);

    // Singular PSD [[4,4],[4,4]], mean diagonal 4: attempt 1 gives jitter 4e-12.
    const std::vector<double> psd = {4, 4, 4, 4};
    auto p = factor(psd, 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->attempt, 1u);
    EXPECT_EQ(p->jitter, 4e-12);

    // Negative definite: all five attempts fail, every kernel is absent.
    const std::vector<double> neg = {-1, 0, 0, -2};
    sv::Workspace ws;
    EXPECT_FALSE(factor(neg, 2));
    EXPECT_FALSE(sv::solve_spd(neg, std::vector<double>{1, 1}, 2, 1, ws));

    // A NaN pivot or a NaN below the diagonal fails (the library alone lets NaN through).
    EXPECT_FALSE(factor(std::vector<double>{kNaN, 0, 0, 1}, 2));
    EXPECT_FALSE(factor(std::vector<double>{1, kNaN, kNaN, 1}, 2));
}

TEST(Solve, EmptyShapes) {
    auto f = factor({}, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attempt, 0u);
    EXPECT_TRUE(std::signbit(sv::logdet(*f)));
    EXPECT_EQ(sv::logdet(*f), 0.0);
    EXPECT_TRUE(std::signbit(sv::trace({}, 0)));

    const auto a = spd(3);
    sv::Workspace s;
    ASSERT_TRUE(sv::solve_spd(a, {}, 3, 0, s));
    EXPECT_TRUE(s.x.empty());
    std::vector<double> scratch, q(2, kNaN);
    sv::row_quadratic_forms(*f, {}, 0, 2, scratch, q);
    EXPECT_EQ(q, (std::vector<double>{0, 0}));

    // Solves with nothing in them leave everything as it was (a build with
    // -fsanitize=undefined shows they touch no element either).
    std::vector<double> none;
    sv::solve_in_place(*f, none, 3);  // no rows
    sv::solve_in_place(*factor(a, 3), none, 0);  // no right-hand sides
    EXPECT_TRUE(none.empty());
    std::vector<double> diag;
    sv::inverse_diagonal(*f, scratch, diag);
    EXPECT_TRUE(diag.empty());
}

TEST(Solve, QuadraticFormsAndInverseDiagonal) {
    const std::size_t n = 4;
    const auto a = spd(n);
    auto f = factor(a, n);
    ASSERT_TRUE(f);
    const auto rows = rhs(n, 3);
    const auto inv_rows = gauss_solve(a, rows, n, 3);
    std::vector<double> scratch, q(3);
    sv::row_quadratic_forms(*f, rows, n, 3, scratch, q);
    for (std::size_t i = 0; i < 3; ++i) {
        double want = 0;
        for (std::size_t j = 0; j < n; ++j) want += rows[i * n + j] * inv_rows[i * n + j];
        EXPECT_NEAR(q[i], want, 1e-12 * want);
    }
    std::vector<double> eye(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1;
    const auto inv = gauss_solve(a, eye, n, n);
    std::vector<double> d(n);
    sv::inverse_diagonal(*f, scratch, d);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], inv[i * n + i], 1e-14);

    // A NaN form reads as 0 (negatives can only arise by rounding and are clamped the same way).
    const sv::CholFactor bad{{kNaN}, 1, 0, 0};
    sv::row_quadratic_forms(bad, std::vector<double>{1.0}, 1, 1, scratch, std::span(q).first(1));
    EXPECT_EQ(q[0], 0.0);
}

// The inverse's diagonal and the quadratic forms at every order from a
// scalar to past the models' sizes, against elimination (the diagonal read
// from a solve against the identity), for a well-conditioned matrix, one
// whose variables differ in scale by 1e6 (unstandardised features), and a
// singular one that takes a rung of jitter, where the reference is solved
// with that jitter on the diagonal.
TEST(Solve, InverseDiagonalAndQuadraticFormsMatchEliminationAtEveryOrder) {
    struct Case {
        const char* what;
        std::size_t n;
        std::vector<double> (*matrix)(std::size_t);
        double tol;  // relative
    };
    const auto scaled = [](std::size_t n) {
        auto a = spd(n);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c)
                a[r * n + c] *= std::pow(10.0, 3.0 * std::cos(double(r))) * std::pow(10.0, 3.0 * std::cos(double(c)));
        return a;
    };
    const auto singular = [](std::size_t n) {
        // Rank one: v vᵀ.
        std::vector<double> a(n * n);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) a[r * n + c] = (1.0 + double(r)) * (1.0 + double(c));
        return a;
    };
    const Case cases[] = {
        {"spd", 1, spd, 1e-13},      {"spd", 2, spd, 1e-13},      {"spd", 3, spd, 1e-13},
        {"spd", 8, spd, 1e-12},      {"spd", 9, spd, 1e-12},      {"spd", 17, spd, 1e-12},
        {"spd", 40, spd, 1e-11},     {"scaled", 9, scaled, 1e-11}, {"scaled", 16, scaled, 1e-11},
        {"singular", 9, singular, 1e-3},
    };
    for (const auto& tc : cases) {
        const std::size_t n = tc.n;
        SCOPED_TRACE(::testing::Message() << tc.what << " n=" << n);
        auto a = tc.matrix(n);
        auto f = factor(a, n);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->attempt == 0, std::string(tc.what) != "singular");
        for (std::size_t i = 0; i < n; ++i) a[i * n + i] += f->jitter;
        std::vector<double> eye(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1;
        const auto inv = gauss_solve(a, eye, n, n);
        std::vector<double> scratch, d(n, kNaN);
        sv::inverse_diagonal(*f, scratch, d);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], inv[i * n + i], tc.tol * std::fabs(inv[i * n + i])) << i;

        const std::size_t m = 3;
        const auto rows = rhs(n, m);
        const auto inv_rows = gauss_solve(a, rows, n, m);
        std::vector<double> q(m, kNaN);
        sv::row_quadratic_forms(*f, rows, n, m, scratch, q);
        for (std::size_t i = 0; i < m; ++i) {
            double want = 0;
            for (std::size_t j = 0; j < n; ++j) want += rows[i * n + j] * inv_rows[i * n + j];
            EXPECT_NEAR(q[i], want, tc.tol * want) << i;
        }
        if (std::string(tc.what) == "singular") continue;
        std::vector<double> x = rows;
        sv::solve_in_place(*f, x, m);
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(x[i], inv_rows[i], tc.tol * (1 + std::fabs(inv_rows[i]))) << i;
    }
}

// A block of vectors gives, bit for bit, what each vector gives alone: a
// solve or a form does not depend on what it is batched with.
TEST(Solve, BlocksGiveWhatTheirVectorsGiveAlone) {
    const std::size_t n = 9, m = 4;
    const auto a = spd(n);
    const auto f = factor(a, n);
    ASSERT_TRUE(f);
    const auto rows = rhs(n, m);
    std::vector<double> block = rows, scratch, q(m);
    sv::solve_in_place(*f, block, m);
    sv::row_quadratic_forms(*f, rows, n, m, scratch, q);
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<double> one(rows.begin() + long(i * n), rows.begin() + long(i * n + n));
        double qi = kNaN;
        sv::row_quadratic_forms(*f, one, n, 1, scratch, std::span(&qi, 1));
        EXPECT_EQ(qi, q[i]) << i;
        sv::solve_in_place(*f, one, 1);
        EXPECT_EQ(one, std::vector<double>(block.begin() + long(i * n), block.begin() + long(i * n + n))) << i;
    }
    // A row with a NaN has no form (0), and leaves the other rows' forms alone.
    std::vector<double> with_nan = rows;
    with_nan[n + 2] = kNaN;
    std::vector<double> q2(m);
    sv::row_quadratic_forms(*f, with_nan, n, m, scratch, q2);
    EXPECT_EQ(q2, (std::vector<double>{q[0], 0.0, q[2], q[3]}));
}

// A pivot that fails past the first row sends the factorisation up the
// ladder as a first one does: [[1, 1], [1, 1 − 1e-7]] has a second pivot of
// about −1e-7 + 2·jitter, positive first at the rung of 1e-6.
TEST(Solve, ALaterNegativePivotClimbsTheLadder) {
    const double delta = 1e-7;
    const std::vector<double> a = {1, 1, 1, 1 - delta};
    const auto f = factor(a, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attempt, 3u);
    EXPECT_EQ(f->jitter, 1e-6 * ((2 - delta) / 2));
    // Indefinite beyond any rung: the second pivot is about −3.
    EXPECT_FALSE(factor(std::vector<double>{1, 2, 2, 1}, 2));
}

// One workspace carried through shapes large and small gives what a fresh
// one gives, and its factor is, bit for bit, the library's factorisation of a
// fresh copy (sizes on both sides of the library's blocked path).
TEST(Solve, ReusedWorkspaceMatchesFreshAndTheLibrary) {
    sv::Workspace reused;
    sv::reserve(reused, 40, 2);
    for (std::size_t n : {40u, 3u, 33u, 1u, 12u, 2u, 8u, 9u, 31u, 32u, 40u}) {
        const auto a = spd(n);
        const auto b = rhs(n, 2);
        sv::Workspace fresh;
        ASSERT_TRUE(sv::solve_spd(a, b, n, 2, reused)) << n;
        ASSERT_TRUE(sv::solve_spd(a, b, n, 2, fresh)) << n;
        EXPECT_EQ(reused.x, fresh.x) << n;
        EXPECT_EQ(reused.factor.l, fresh.factor.l) << n;
        const auto N = static_cast<Eigen::Index>(n);
        const Eigen::MatrixXd copy = Eigen::Map<const Eigen::MatrixXd>(a.data(), N, N);
        const Eigen::MatrixXd library = Eigen::LLT<Eigen::MatrixXd>(copy).matrixL();
        EXPECT_TRUE(lower(reused.factor) == library) << n;
    }
}

TEST(Solve, TraceAndShapes) {
    const std::vector<double> flat = {1, 2, 3, 9, 4, 5, 6, 9};
    EXPECT_EQ(sv::trace(std::vector<double>{1, 7, 7, 2}, 2), 3.0);
    sv::CholFactor f;
    EXPECT_THROW(sv::cholesky_factor(flat, 2, f), tamsel::Internal);
    const auto a = spd(3);
    ASSERT_TRUE(sv::cholesky_factor(a, 3, f));
    std::vector<double> short_block(5);
    EXPECT_THROW(sv::solve_in_place(f, short_block, 2), tamsel::Internal);
    std::vector<double> scratch, q(1);
    EXPECT_THROW(sv::row_quadratic_forms(f, std::vector<double>(2), 2, 1, scratch, q), tamsel::Internal);
}

// Factors of different matrices side by side give each form's own bits, for
// fewer systems than the side-by-side table holds and for more; a NaN form
// still reads as 0, and a factor of another order is refused.
TEST(Solve, SideBySideFormsEqualEachFormAlone) {
    const std::size_t n = 7;
    for (const std::size_t m : {1u, 3u, 8u, 11u}) {
        std::vector<sv::CholFactor> held;
        for (std::size_t i = 0; i < m; ++i) {
            auto a = spd(n);
            for (std::size_t j = 0; j < n; ++j) a[j * n + j] += 0.37 * static_cast<double>(i);
            held.push_back(*factor(a, n));
        }
        std::vector<const sv::CholFactor*> ptrs;
        for (const auto& f : held) ptrs.push_back(&f);
        auto rows = rhs(n, m);
        if (m > 1) rows[n + 2] = kNaN;  // the second form is NaN
        std::vector<double> scratch, side(m), alone(m);
        sv::quadratic_forms(ptrs, rows, n, scratch, side);
        for (std::size_t i = 0; i < m; ++i)
            sv::row_quadratic_forms(held[i], std::span(rows).subspan(i * n, n), n, 1, scratch,
                                    std::span(alone).subspan(i, 1));
        for (std::size_t i = 0; i < m; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(side[i]),
                                                      std::bit_cast<std::uint64_t>(alone[i])) << m << " " << i;
        if (m > 1) {
            EXPECT_EQ(side[1], 0.0);
        }
    }
    const auto small = factor(spd(3), 3);
    std::vector<const sv::CholFactor*> mixed{&*small};
    std::vector<double> scratch, q(1);
    EXPECT_THROW(sv::quadratic_forms(mixed, rhs(n, 1), n, scratch, q), tamsel::Internal);
}

}  // namespace
