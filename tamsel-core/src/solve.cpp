#include "core/solve.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>
#include <fmt/format.h>

#include "core/error.hpp"

namespace tamsel::solve {
namespace {

using Mat = Eigen::Map<Eigen::MatrixXd>;
using ConstMat = Eigen::Map<const Eigen::MatrixXd>;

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

ConstMat lower(const CholFactor& f) {
    require(f.l.size() == checked_product(f.n, f.n, "factor"), "factor");
    return ConstMat(f.l.data(), idx(f.n), idx(f.n));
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
    Mat l(f.l.data(), idx(n), idx(n));
    for (std::uint32_t t = 0; t < 5; ++t) {
        const double jitter = kJitterLadder[t] * scale;
        for (std::size_t c = 0; c < n; ++c)
            for (std::size_t r = 0; r < n; ++r) {
                const double v = a[r * n + c];
                l(idx(r), idx(c)) = r == c ? v + jitter : v;
            }
        // Factored where it lies: the same decomposition as on a copy, with
        // no storage of the library's own.
        const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(l);
        if (llt.info() != Eigen::Success) continue;
        l.triangularView<Eigen::StrictlyUpper>().setZero();
        // The library lets a NaN pivot through (its test is `pivot <= 0`).
        bool pivots = true;
        for (Eigen::Index i = 0; i < l.rows(); ++i) pivots = pivots && l(i, i) > 0.0;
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
    const ConstMat l = lower(f);
    double s = -0.0;
    for (Eigen::Index i = 0; i < l.rows(); ++i) s += std::log(l(i, i));
    return 2.0 * s;
}

void solve_in_place(const CholFactor& f, std::span<double> x, std::size_t m) {
    const ConstMat l = lower(f);
    require(x.size() == checked_product(f.n, m, "right-hand side"), "right-hand side");
    // Nothing to solve; the library's triangular solve would still take the
    // address of a first element that an empty system does not have.
    if (x.empty()) return;
    Mat b(x.data(), idx(f.n), idx(m));
    l.triangularView<Eigen::Lower>().solveInPlace(b);
    l.transpose().triangularView<Eigen::Upper>().solveInPlace(b);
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
    scratch.assign(rows.begin(), rows.end());
    solve_in_place(f, scratch, m);
    for (std::size_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < k; ++j) s += rows[i * k + j] * scratch[i * k + j];
        out[i] = s > 0.0 ? s : 0.0;  // NaN and negatives give 0
    }
}

void inverse_diagonal(const CholFactor& f, std::vector<double>& scratch, std::span<double> out) {
    const std::size_t n = f.n;
    require(out.size() == n, "diagonal");
    scratch.assign(checked_product(n, n, "inverse"), 0.0);
    for (std::size_t i = 0; i < n; ++i) scratch[i * n + i] = 1.0;
    solve_in_place(f, scratch, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = scratch[i * n + i];
}

}  // namespace tamsel::solve
