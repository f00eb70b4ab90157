#include "solve.hpp"

#include <Eigen/Cholesky>
#include <cmath>
#include <fmt/format.h>

#include "error.hpp"

namespace tamsel::solve {
namespace {

// Shapes are the caller's duty; a mismatch would read out of bounds, so it is
// an internal fault rather than an input condition.
void require(bool ok, const char* what) {
    if (!ok) throw Internal(fmt::format("solve: {} has the wrong size", what));
}

std::size_t checked_product(std::size_t a, std::size_t b, const char* what) {
    if (a != 0 && b > static_cast<std::size_t>(-1) / a) require(false, what);
    return a * b;
}

}  // namespace

std::optional<Eigen::MatrixXd> llt_factor(const Eigen::MatrixXd& m) {
    Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(m);
    if (llt.info() != Eigen::Success) return std::nullopt;
    Eigen::MatrixXd l = llt.matrixLLT().triangularView<Eigen::Lower>();
    // The library lets a NaN pivot through (its test is `pivot <= 0`).
    for (Eigen::Index i = 0; i < l.rows(); ++i)
        if (!(l(i, i) > 0.0)) return std::nullopt;
    return l;
}

Eigen::MatrixXd jittered_copy(std::span<const double> a, std::size_t n, double jitter) {
    require(a.size() == checked_product(n, n, "matrix"), "matrix");
    const auto N = static_cast<Eigen::Index>(n);
    return Eigen::MatrixXd::NullaryExpr(N, N, [&](Eigen::Index r, Eigen::Index c) {
        const double v = a[static_cast<std::size_t>(r) * n + static_cast<std::size_t>(c)];
        return r == c ? v + jitter : v;
    });
}

Eigen::MatrixXd column_copy(std::span<const double> block, std::size_t k, std::size_t m) {
    require(block.size() == checked_product(k, m, "block"), "block");
    return Eigen::MatrixXd::NullaryExpr(
        static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(m),
        [&](Eigen::Index r, Eigen::Index i) {
            return block[static_cast<std::size_t>(i) * k + static_cast<std::size_t>(r)];
        });
}

Eigen::MatrixXd strided_copy(std::span<const double> flat, std::size_t rows, std::size_t cols,
                             std::size_t stride) {
    if (rows > 0) {
        const std::size_t last = checked_product(rows - 1, stride, "strided matrix");
        require(cols <= static_cast<std::size_t>(-1) - last && flat.size() >= last + cols,
                "strided matrix");
    }
    return Eigen::MatrixXd::NullaryExpr(
        static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols),
        [&](Eigen::Index r, Eigen::Index c) {
            return flat[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(c)];
        });
}

double trace(std::span<const double> a, std::size_t n) {
    require(a.size() == checked_product(n, n, "matrix"), "matrix");
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i * n + i];
    return s;
}

std::optional<CholFactor> cholesky_factor(std::span<const double> a, std::size_t n) {
    const double diag = trace(a, n);
    const double scale = diag > 0.0 ? diag / static_cast<double>(n) : 1.0;
    for (std::uint32_t t = 0; t < 5; ++t) {
        const double jitter = kJitterLadder[t] * scale;
        if (auto l = llt_factor(jittered_copy(a, n, jitter)))
            return CholFactor{std::move(*l), jitter, t};
    }
    return std::nullopt;
}

std::optional<LogdetFactor> factor_logdet(std::span<const double> a, std::size_t n) {
    auto f = cholesky_factor(a, n);
    if (!f) return std::nullopt;
    double s = -0.0;
    for (Eigen::Index i = 0; i < f->l.rows(); ++i) s += std::log(f->l(i, i));
    return LogdetFactor{std::move(*f), 2.0 * s};
}

Eigen::MatrixXd solve_with_factor(const CholFactor& f, const Eigen::MatrixXd& b) {
    require(b.rows() == f.l.rows(), "right-hand side");
    Eigen::MatrixXd x = b;
    f.l.triangularView<Eigen::Lower>().solveInPlace(x);
    f.l.transpose().triangularView<Eigen::Upper>().solveInPlace(x);
    return x;
}

namespace {

std::vector<double> flatten_columns(const Eigen::MatrixXd& x) {
    // Column-major storage already holds column i contiguously.
    return std::vector<double>(x.data(), x.data() + x.size());
}

}  // namespace

std::optional<SpdSolution> solve_spd(std::span<const double> a, std::span<const double> b,
                                     std::size_t n, std::size_t m) {
    auto f = cholesky_factor(a, n);
    if (!f) return std::nullopt;
    const Eigen::MatrixXd x = solve_with_factor(*f, column_copy(b, n, m));
    return SpdSolution{flatten_columns(x), f->attempt};
}

std::vector<double> row_quadratic_forms(const CholFactor& f, std::span<const double> rows,
                                        std::size_t k, std::size_t m) {
    const Eigen::MatrixXd x = column_copy(rows, k, m);
    const Eigen::MatrixXd y = solve_with_factor(f, x);
    std::vector<double> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        double s = 0.0;
        const auto I = static_cast<Eigen::Index>(i);
        for (Eigen::Index j = 0; j < x.rows(); ++j) s += x(j, I) * y(j, I);
        out[i] = s > 0.0 ? s : 0.0;  // NaN and negatives give 0
    }
    return out;
}

std::vector<double> inverse_diagonal(const CholFactor& f, std::size_t n) {
    const auto N = static_cast<Eigen::Index>(n);
    const Eigen::MatrixXd x = solve_with_factor(f, Eigen::MatrixXd::Identity(N, N));
    std::vector<double> out(n);
    for (Eigen::Index i = 0; i < N; ++i) out[static_cast<std::size_t>(i)] = x(i, i);
    return out;
}

std::vector<double> solve_rows(const CholFactor& f, std::span<const double> rows, std::size_t k,
                               std::size_t m) {
    return flatten_columns(solve_with_factor(f, column_copy(rows, k, m)));
}

}  // namespace tamsel::solve
