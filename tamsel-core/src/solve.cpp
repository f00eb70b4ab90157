#include "core/solve.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/base/error.hpp"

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

Eigen::Index idx(std::size_t n) { return static_cast<Eigen::Index>(n); }

// The factor's storage, L(r, c) at [c*n + r], once its size is checked.
const double* lower(const CholFactor& f) {
    require(f.l.size() == checked_product(f.n, f.n, "factor"), "factor");
    return f.l.data();
}

// The systems here are a handful of rows, where the library's general
// triangular kernels (blocking, packing, a matrix product per panel) cost
// several times the arithmetic; plain loops in a fixed order do only the
// arithmetic, and give the same bits on every call. In the substitutions each
// pivot enters as its reciprocal, 1 / L(c, c), a multiplier that does not
// wait on the unknowns: the divisions overlap one another, and the chain from
// one unknown to the next is a multiplication and subtractions.

// Step c of the forward substitution L y = b in place: y_c is multiplied by
// 1 / L(c, c), then L(r, c)·y_c is subtracted from every y_r below.
inline void forward_step(const double* __restrict l, std::size_t n, std::size_t c, double* __restrict y) {
    const double* col = l + c * n;
    const double v = y[c] * (1.0 / col[c]);
    y[c] = v;
    for (std::size_t r = c + 1; r < n; ++r) y[r] -= col[r] * v;
}

// Solves L y = b in place, column by column.
void forward(const double* __restrict l, std::size_t n, double* __restrict y) {
    for (std::size_t c = 0; c < n; ++c) forward_step(l, n, c, y);
}

// Solves Lᵀ x = y in place: row i from the last up, x_i = (y_i − L(i+1, i)·x_{i+1}
// − … − L(n−1, i)·x_{n−1}) · (1 / L(i, i)), subtracting in that order.
void backward(const double* __restrict l, std::size_t n, double* __restrict x) {
    for (std::size_t i = n; i-- > 0;) {
        const double* col = l + i * n;
        double s = x[i];
        for (std::size_t p = i + 1; p < n; ++p) s -= col[p] * x[p];
        x[i] = s * (1.0 / col[i]);
    }
}

// The library factors orders below this unblocked, which lower_in_place
// repeats; from it on, its blocked factorisation is called.
constexpr std::size_t kBlockedFrom = 32;

// The library's unblocked lower factorisation, in place on L(r, c) at
// [c*n + r], step for step and so bit for bit, without its per-column
// matrix-vector product set-up (a copy of the row, a general kernel) that
// outweighs the arithmetic at these orders. Column k: the pivot is
// L(k, k) − (L(k, 0)² + … + L(k, k−1)²), the sum begun at its first term; it
// fails when <= 0 (a NaN goes through, as there) and becomes its square
// root; below it, each L(i, k) loses (0 + L(i, 0)·L(k, 0) + … +
// L(i, k−1)·L(k, k−1)) — begun at its first product instead of 0 when a
// single row is left, where the library takes an inner product — and is
// divided by the pivot. False at the first failed pivot.
bool lower_in_place(double* l, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        double* col = l + k * n;
        double x = col[k];
        if (k > 0) {
            double s = l[k] * l[k];
            for (std::size_t j = 1; j < k; ++j) s += l[j * n + k] * l[j * n + k];
            x -= s;
        }
        if (x <= 0.0) return false;
        x = std::sqrt(x);
        col[k] = x;
        const std::size_t below = n - k - 1;
        if (k > 0 && below > 0) {
            for (std::size_t i = k + 1; i < n; ++i) {
                double s = below == 1 ? l[i] * l[k] : 0.0 + l[i] * l[k];
                for (std::size_t j = 1; j < k; ++j) s += l[j * n + i] * l[j * n + k];
                col[i] -= s;
            }
        }
        for (std::size_t i = k + 1; i < n; ++i) col[i] /= x;
    }
    return true;
}

// max(0, Σ y_i²) over i < n in index order; NaN gives 0.
double clamped_squares(const double* y, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += y[i] * y[i];
    return s > 0.0 ? s : 0.0;
}

}  // namespace

void reserve(CholFactor& f, std::size_t n) { f.l.reserve(checked_product(n, n, "factor")); }

void reserve(Workspace& ws, std::size_t n, std::size_t m) {
    reserve(ws.factor, n);
    ws.x.reserve(checked_product(n, m, "solutions"));
}

double trace(std::span<const double> a, std::size_t n) {
    require(a.size() == checked_product(n, n, "matrix"), "matrix");
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i * n + i];
    return s;
}

bool cholesky_factor(std::span<const double> a, std::size_t n, CholFactor& f) {
    const double diag = trace(a, n);
    const double scale = diag > 0.0 ? diag / static_cast<double>(n) : 1.0;
    f.n = n;
    f.l.resize(n * n);
    double* const out = f.l.data();
    Eigen::Map<Eigen::MatrixXd> map(out, idx(n), idx(n));
    Eigen::Ref<Eigen::MatrixXd> l(map);
    for (std::uint32_t t = 0; t < 5; ++t) {
        const double jitter = kJitterLadder[t] * scale;
        // Only the lower triangle is read and written by the factorisation;
        // the upper one is zero from the start.
        for (std::size_t c = 0; c < n; ++c) {
            double* col = out + c * n;
            for (std::size_t r = 0; r < c; ++r) col[r] = 0.0;
            col[c] = a[c * n + c] + jitter;
            for (std::size_t r = c + 1; r < n; ++r) col[r] = a[r * n + c];
        }
        // The library's in-place lower factorisation, the one its LLT runs
        // (without the LLT's norm scan, which nothing here reads); it stops
        // at the first pivot <= 0.
        const bool factored = n < kBlockedFrom
                                  ? lower_in_place(out, n)
                                  : Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(l) == -1;
        if (!factored) continue;
        // The library lets a NaN pivot through (its test is `pivot <= 0`).
        bool pivots = true;
        for (std::size_t i = 0; i < n; ++i) pivots = pivots && out[i * n + i] > 0.0;
        if (!pivots) continue;
        f.jitter = jitter;
        f.attempt = t;
        return true;
    }
    f.n = 0;
    f.l.clear();
    return false;
}

double logdet(const CholFactor& f) {
    const double* l = lower(f);
    double s = -0.0;
    for (std::size_t i = 0; i < f.n; ++i) s += std::log(l[i * f.n + i]);
    return 2.0 * s;
}

void solve_in_place(const CholFactor& f, std::span<double> x, std::size_t m) {
    const double* l = lower(f);
    require(x.size() == checked_product(f.n, m, "right-hand side"), "right-hand side");
    for (std::size_t i = 0; i < m; ++i) {
        double* v = x.data() + i * f.n;
        forward(l, f.n, v);
        backward(l, f.n, v);
    }
}

bool solve_spd(std::span<const double> a, std::span<const double> b, std::size_t n, std::size_t m,
               Workspace& ws) {
    require(b.size() == checked_product(n, m, "block"), "block");
    if (!cholesky_factor(a, n, ws.factor)) return false;
    ws.x.assign(b.begin(), b.end());
    solve_in_place(ws.factor, ws.x, m);
    return true;
}

void row_quadratic_forms(const CholFactor& f, std::span<const double> rows, std::size_t k,
                         std::size_t m, std::vector<double>& scratch, std::span<double> out) {
    require(rows.size() == checked_product(k, m, "block") && out.size() == m, "block");
    require(k == f.n, "right-hand side");
    const double* l = lower(f);
    // x·(L Lᵀ)⁻¹x = |L⁻¹x|²: one triangular solve, and a sum of squares.
    scratch.resize(k);
    for (std::size_t i = 0; i < m; ++i) {
        std::copy_n(rows.data() + i * k, k, scratch.data());
        forward(l, k, scratch.data());
        out[i] = clamped_squares(scratch.data(), k);
    }
}

void quadratic_forms(std::span<const CholFactor* const> factors, std::span<const double> rows, std::size_t k,
                     std::vector<double>& scratch, std::span<double> out) {
    const std::size_t m = factors.size();
    require(rows.size() == checked_product(k, m, "block") && out.size() == m, "block");
    // Few systems: their factors' columns are found through a small table.
    constexpr std::size_t kMost = 8;
    if (m > kMost) {
        for (std::size_t i = 0; i < m; ++i)
            row_quadratic_forms(*factors[i], rows.subspan(i * k, k), k, 1, scratch, out.subspan(i, 1));
        return;
    }
    const double* l[kMost];
    for (std::size_t i = 0; i < m; ++i) {
        require(k == factors[i]->n, "right-hand side");
        l[i] = lower(*factors[i]);
    }
    scratch.assign(rows.begin(), rows.end());
    double* y = scratch.data();
    // forward's steps, column c of every system before column c + 1 of any.
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t i = 0; i < m; ++i) forward_step(l[i], k, c, y + i * k);
    for (std::size_t i = 0; i < m; ++i) out[i] = clamped_squares(y + i * k, k);
}

void inverse_diagonal(const CholFactor& f, std::vector<double>& scratch, std::span<double> out) {
    const std::size_t n = f.n;
    const double* l = lower(f);
    require(out.size() == n, "diagonal");
    // ((L Lᵀ)⁻¹)ᵢᵢ = Σ_r (L⁻¹)ᵣᵢ² over r >= i. L⁻¹ = M is lower triangular and
    // built row by row: M(r, r) = 1 / L(r, r) and, for c < r,
    // M(r, c) = −(Σ_{p=c}^{r−1} L(r, p)·M(p, c)) · M(r, r), the sum taken in
    // ascending p. The sums of a row are independent of one another, so they
    // run side by side rather than as one chain per column. Each diagonal
    // entry sums its squares in ascending r as the rows are finished.
    scratch.resize(checked_product(n, n, "inverse"));
    double* m = scratch.data();  // M(p, c) at [c*n + p]
    for (std::size_t r = 0; r < n; ++r) {
        const double d = 1.0 / l[r * n + r];
        for (std::size_t c = 0; c < r; ++c) {
            const double* mc = m + c * n;
            double s = 0.0;
            for (std::size_t p = c; p < r; ++p) s += l[p * n + r] * mc[p];
            const double v = -s * d;
            m[c * n + r] = v;
            out[c] += v * v;
        }
        m[r * n + r] = d;
        out[r] = d * d;
    }
}

}  // namespace tamsel::solve
