#pragma once
// Cholesky factorisation with a fixed diagonal-jitter ladder, and the solves,
// quadratic forms and inverse diagonal built on the factor. Square matrices
// arrive flat and row-major (they are symmetric, so the order is moot); a
// block of m vectors of length k arrives flat, vector i at [i*k, i*k + k).
#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamsel::solve {

// Lower factor L of A + jitter*I; the strict upper triangle is zero.
struct CholFactor {
    Eigen::MatrixXd l;
    double jitter = 0.0;
    std::uint32_t attempt = 0;  // 0..4, 0 when no jitter was needed
};

struct LogdetFactor {
    CholFactor factor;
    double logdet = 0.0;  // natural log-determinant of A + jitter*I
};

struct SpdSolution {
    std::vector<double> x;  // m solutions of length n, solution i contiguous
    std::uint32_t attempt = 0;
};

// Multipliers of the mean diagonal tried in turn.
inline constexpr double kJitterLadder[5] = {0.0, 1e-12, 1e-9, 1e-6, 1e-3};

// The library's lower Cholesky factorisation on a copy of m; absent when a
// pivot is not > 0 (a NaN pivot included).
std::optional<Eigen::MatrixXd> llt_factor(const Eigen::MatrixXd& m);

std::optional<CholFactor> cholesky_factor(std::span<const double> a, std::size_t n);
std::optional<LogdetFactor> factor_logdet(std::span<const double> a, std::size_t n);
// Solves (A + jitter*I) X = B for the m right-hand sides of b.
std::optional<SpdSolution> solve_spd(std::span<const double> a, std::span<const double> b,
                                     std::size_t n, std::size_t m);

// X with L Lᵀ X = b.
Eigen::MatrixXd solve_with_factor(const CholFactor& f, const Eigen::MatrixXd& b);
// Entry i: max(0, xᵢ·(L Lᵀ)⁻¹xᵢ), NaN read as 0.
std::vector<double> row_quadratic_forms(const CholFactor& f, std::span<const double> rows,
                                        std::size_t k, std::size_t m);
std::vector<double> inverse_diagonal(const CholFactor& f, std::size_t n);
// The m solutions of L Lᵀ x = rows[i], solution i contiguous.
std::vector<double> solve_rows(const CholFactor& f, std::span<const double> rows,
                               std::size_t k, std::size_t m);

// Matrix builders.
// Column i of the k×m result is vector i of the block.
Eigen::MatrixXd column_copy(std::span<const double> block, std::size_t k, std::size_t m);
// Element (r, c) = flat[r*stride + c].
Eigen::MatrixXd strided_copy(std::span<const double> flat, std::size_t rows, std::size_t cols,
                             std::size_t stride);
// A + jitter*I for a flat n×n A.
Eigen::MatrixXd jittered_copy(std::span<const double> a, std::size_t n, double jitter);

// Sum of the diagonal of a flat n×n matrix in index order from -0.
double trace(std::span<const double> a, std::size_t n);

}  // namespace tamsel::solve
