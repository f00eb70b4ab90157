#pragma once
// Cholesky factorisation with a fixed diagonal-jitter ladder, and the solves,
// quadratic forms and inverse diagonal built on the factor. Square matrices
// arrive flat and row-major (they are symmetric, so the order is moot); a
// block of m vectors of length k arrives flat, vector i at [i*k, i*k + k),
// which is also the column-major k × m matrix whose column i is vector i.
//
// Every kernel writes into storage its caller owns and reuses from call to
// call. That storage is std::vector, which keeps its capacity when a later
// call is smaller, so once reserved for the largest shape a caller meets, a
// factorisation or solve allocates nothing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamsel::solve {

// Lower factor L of A + jitter*I, n × n column-major; the strict upper
// triangle is zero.
struct CholFactor {
    std::vector<double> l;
    std::size_t n = 0;
    double jitter = 0.0;
    std::uint32_t attempt = 0;  // 0..4, 0 when no jitter was needed
};

// A factor and the solutions made with it.
struct Workspace {
    CholFactor factor;
    std::vector<double> x;  // n × m: solution i at [i*n, i*n + n)
};

// Multipliers of the mean diagonal tried in turn.
inline constexpr double kJitterLadder[5] = {0.0, 1e-12, 1e-9, 1e-6, 1e-3};

// Room for factors of order n and solves of m right-hand sides.
void reserve(CholFactor& f, std::size_t n);
void reserve(Workspace& ws, std::size_t n, std::size_t m);

// Factors the flat n × n A into f with the library's lower Cholesky
// factorisation, trying the ladder's jitters in turn; false when no rung gives
// pivots that are all > 0 (a NaN pivot included), and f then holds no factor.
bool cholesky_factor(std::span<const double> a, std::size_t n, CholFactor& f);
// Natural log-determinant of L Lᵀ.
double logdet(const CholFactor& f);

// The m vectors of the block x (n each) become the solutions of L Lᵀ v = x.
void solve_in_place(const CholFactor& f, std::span<double> x, std::size_t m);
// Factors A into ws.factor and solves (A + jitter*I) X = B for the m
// right-hand sides of b into ws.x; false when the factorisation fails.
bool solve_spd(std::span<const double> a, std::span<const double> b, std::size_t n, std::size_t m,
               Workspace& ws);
// out[i] = max(0, xᵢ·(L Lᵀ)⁻¹xᵢ) for the m rows of k values, taken as
// |L⁻¹xᵢ|², NaN read as 0; scratch (k values) holds the last L⁻¹xᵢ.
void row_quadratic_forms(const CholFactor& f, std::span<const double> rows, std::size_t k,
                         std::size_t m, std::vector<double>& scratch, std::span<double> out);
// out[i] = max(0, xᵢ·(Lᵢ Lᵢᵀ)⁻¹xᵢ) for m factors of order k and the m rows
// of k values, each bit for bit as row_quadratic_forms gives it; the m
// substitutions advance side by side, so each one's chain of dependent steps
// overlaps the others'. scratch holds the m solutions.
void quadratic_forms(std::span<const CholFactor* const> factors, std::span<const double> rows, std::size_t k,
                     std::vector<double>& scratch, std::span<double> out);
// out[i] = ((L Lᵀ)⁻¹)ᵢᵢ for i < n, the sum of squares of column i of L⁻¹;
// scratch (n × n values) holds L⁻¹.
void inverse_diagonal(const CholFactor& f, std::vector<double>& scratch, std::span<double> out);

// Sum of the diagonal of a flat n×n matrix in index order from -0.
double trace(std::span<const double> a, std::size_t n);

}  // namespace tamsel::solve
