// Principal components of a covariance matrix: the eigen-decomposition, the sign pinning and the per-row outputs.
#include "core/comp.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Eigenvalues>

#include "core/base/error.hpp"
#include "core/solve.hpp"

namespace tamsel::comp {

namespace {

// Turns a covariance matrix into its leading eigenpairs and each row into component values.
// compute() checks the input, has decompose() work in the caller's Workspace, then copies the
// largest pairs out with the sign sign_of() picks. recompute() runs it into ws.next and replaces
// the held set only on success, so a failed attempt leaves the old components in use.
// count_row_and_due() advances the counter that recompute() resets, and outputs() reads the held
// set without changing it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Aligned with the previous component when that is possible and decisive,
// else the first entry of largest magnitude is made positive.
double sign_of(const Eigen::Ref<const Eigen::VectorXd>& v, std::size_t t, std::size_t n,
               const Pca* previous) {
    // A previous set with fewer components or another column count cannot be compared entry by
    // entry, so it falls through to the magnitude rule.
    if (previous != nullptr && t < previous->eig.size() &&
        previous->loadings.size() == previous->eig.size() * n) {
        double d = 0.0;
        for (std::size_t i = 0; i < n; ++i) d += previous->loadings[t * n + i] * v[static_cast<Eigen::Index>(i)];
        // A dot product of exactly 0 favours neither sign and falls through; a NaN one returns
        // 1.0, because NaN < 0.0 is false.
        if (d != 0.0 || std::isnan(d)) return d < 0.0 ? -1.0 : 1.0;
    }
    std::size_t u = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Strict comparison keeps the first of equal magnitudes: (-0.7, 0.7) leaves u at 0 and
        // yields -1, so the loadings become (0.7, -0.7).
        if (std::abs(v[static_cast<Eigen::Index>(i)]) > std::abs(v[static_cast<Eigen::Index>(u)])) u = i;
    }
    return v[static_cast<Eigen::Index>(u)] < 0.0 ? -1.0 : 1.0;
}

}  // namespace

void reserve(Workspace& ws, std::size_t n, std::size_t b) {
    const auto N = static_cast<Eigen::Index>(n);
    // Guards n = 0, where N - 1 would be a negative size.
    const Eigen::Index tri = N > 1 ? N - 1 : 0;
    ws.vec.resize(N, N);
    ws.val.resize(N);
    ws.sub.resize(tri);
    ws.hcoeffs.resize(tri);
    ws.house.resize(N);
    ws.next.eig.reserve(b);
    ws.next.loadings.reserve(b * n);
}

namespace {

// Eigen's SelfAdjointEigenSolver::compute, step for step and on the same
// kinds of storage, so the results match it bit for bit: the library's own
// makes a fresh vector for applying the reflectors on every call.
bool decompose(Workspace& ws, std::span<const double> cov, std::size_t n) {
    using Solver = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
    using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const auto N = static_cast<Eigen::Index>(n);
    const Eigen::Map<const RowMat> a(cov.data(), N, N);
    Eigen::MatrixXd& mat = ws.vec;
    ws.val.resize(N);
    if (N == 1) {
        mat = a;
        ws.val(0) = mat(0, 0);
        mat.setOnes(1, 1);
        return true;
    }
    // The entries mapped into [-1, 1] against over- and underflow.
    mat = a.triangularView<Eigen::Lower>();
    double scale = mat.cwiseAbs().maxCoeff();
    // An all-zero covariance would otherwise be divided by 0 and turn into NaN.
    if (scale == 0.0) scale = 1.0;
    mat.triangularView<Eigen::Lower>() /= scale;
    ws.sub.resize(N - 1);
    ws.hcoeffs.resize(N - 1);
    Eigen::internal::tridiagonalization_inplace(mat, ws.hcoeffs);
    // The reduction leaves the diagonal, subdiagonal and reflectors packed in mat, so both bands
    // must be copied out before the next step overwrites mat with the orthogonal factor.
    ws.val = mat.diagonal();
    ws.sub = mat.diagonal<-1>();
    Eigen::Tridiagonalization<Eigen::MatrixXd>::HouseholderSequenceType(mat, ws.hcoeffs.conjugate())
        .setLength(N - 1)
        .setShift(1)
        .evalTo(mat, ws.house);
    const Eigen::ComputationInfo info = Eigen::internal::computeFromTridiagonal_impl(
        ws.val, ws.sub, Solver::m_maxIterations, true, mat);
    // Scaling a matrix scales its eigenvalues but not its eigenvectors, so only val is scaled
    // back.
    ws.val *= scale;
    return info == Eigen::Success;
}

}  // namespace

bool compute(std::span<const double> cov, std::size_t n, std::size_t b, const Pca* previous,
             Workspace& ws, Pca& out) {
    // out is overwritten component by component while sign_of() still reads previous, so the two
    // must be distinct.
    if (previous == &out) throw Internal("comp::compute: the previous components are the output");
    std::size_t nn = 0;
    // The overflow test comes first so that a wrapped n × n is never compared with the size; n = 0
    // fails because no b satisfies both bounds.
    if (__builtin_mul_overflow(n, n, &nn) || cov.size() != nn || b < 1 || b > n) return false;
    for (double v : cov) {
        if (!std::isfinite(v)) return false;
    }
    if (!decompose(ws, cov, n)) return false;

    out.eig.resize(b);
    out.loadings.resize(b * n);
    for (std::size_t t = 0; t < b; ++t) {
        // Eigenvalues ascend, so the largest sit in the last columns: n = 4 and b = 2 read columns
        // 3, then 2.
        const auto col = static_cast<Eigen::Index>(n - 1 - t);
        const auto v = ws.vec.col(col);
        const double sign = sign_of(v, t, n, previous);
        out.eig[t] = ws.val[col];
        for (std::size_t i = 0; i < n; ++i) out.loadings[t * n + i] = sign * v[static_cast<Eigen::Index>(i)];
    }
    out.trace = solve::trace(cov, n);
    // Finite entries can still sum past the largest double: no components.
    if (!std::isfinite(out.trace)) return false;
    for (double v : out.eig) {
        if (!std::isfinite(v)) return false;
    }
    for (double v : out.loadings) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

bool count_row_and_due(std::uint64_t& since, std::uint64_t every, bool held, double w_eff,
                       double min_periods) {
    // Saturates, since wrapping to 0 would make an overdue recomputation look recent.
    if (since != std::numeric_limits<std::uint64_t>::max()) since += 1;
    return w_eff >= min_periods && (!held || since >= every);
}

void recompute(Boxed<Pca>& held, std::uint64_t& since, std::span<const double> cov,
               std::size_t n, std::size_t b, Workspace& ws) {
    if (compute(cov, n, b, held ? &*held : nullptr, ws, ws.next)) {
        // Swapped, not moved: the old components' storage is the next one's.
        if (held) {
            std::swap(*held, ws.next);
        } else {
            held = ws.next;
        }
    }
    // After a failure with components held, the next try waits another `every` rows; with none
    // held, the next row of sufficient weight tries again.
    since = 0;
}

void outputs(const Boxed<Pca>& held, std::size_t b, std::size_t n,
             std::span<const double> x, std::span<const double> m, std::span<const double> m_lo,
             std::span<double> out) {
    // For n = 3 a component takes 6 slots: variance, share, three loadings at 2 to 4, score at 5.
    const std::size_t width = n + 3;
    if (out.size() < b * width || x.size() < n || m.size() < n) {
        throw Internal("comp::outputs: buffers shorter than the components");
    }
    for (std::size_t c = 0; c < b; ++c) {
        double* o = out.data() + c * width;
        const bool have = held && c < held->eig.size() && held->loadings.size() >= (c + 1) * n;
        if (!have) {
            for (std::size_t i = 0; i < width; ++i) o[i] = kNaN;
            continue;
        }
        const double* load = held->loadings.data() + c * n;
        o[0] = held->eig[c];
        o[1] = held->trace > 0.0 ? held->eig[c] / held->trace : kNaN;
        double score = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            o[2 + i] = load[i];
            // m_lo may be shorter than n or empty; missing entries count as 0. Subtracting m first
            // lets a correction too small to alter m itself still reach the score.
            const double lo = i < m_lo.size() ? m_lo[i] : 0.0;
            score += (x[i] - m[i] - lo) * load[i];
        }
        o[2 + n] = score;
    }
}

}  // namespace tamsel::comp
