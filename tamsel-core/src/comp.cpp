#include "comp.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "error.hpp"
#include "solve.hpp"

namespace tamsel::comp {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Aligned with the previous component when that is possible and decisive,
// else the first entry of largest magnitude is made positive.
double sign_of(const Eigen::Ref<const Eigen::VectorXd>& v, std::size_t t, std::size_t n,
               const Pca* previous) {
    if (previous != nullptr && t < previous->eig.size() &&
        previous->loadings.size() == previous->eig.size() * n) {
        double d = 0.0;
        for (std::size_t i = 0; i < n; ++i) d += previous->loadings[t * n + i] * v[static_cast<Eigen::Index>(i)];
        if (d != 0.0 || std::isnan(d)) return d < 0.0 ? -1.0 : 1.0;
    }
    std::size_t u = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (std::abs(v[static_cast<Eigen::Index>(i)]) > std::abs(v[static_cast<Eigen::Index>(u)])) u = i;
    }
    return v[static_cast<Eigen::Index>(u)] < 0.0 ? -1.0 : 1.0;
}

}  // namespace

std::optional<Pca> compute(std::span<const double> cov, std::size_t n, std::size_t b,
                           const Pca* previous) {
    std::size_t nn = 0;
    if (__builtin_mul_overflow(n, n, &nn) || cov.size() != nn || b < 1 || b > n) {
        return std::nullopt;
    }
    for (double v : cov) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    const Eigen::MatrixXd a = solve::strided_copy(cov, n, n, n);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
    if (es.info() != Eigen::Success) return std::nullopt;

    Pca out;
    out.eig.reserve(b);
    out.loadings.reserve(b * n);
    for (std::size_t t = 0; t < b; ++t) {
        const auto col = static_cast<Eigen::Index>(n - 1 - t);
        const Eigen::VectorXd v = es.eigenvectors().col(col);
        const double sign = sign_of(v, t, n, previous);
        out.eig.push_back(es.eigenvalues()[col]);
        for (std::size_t i = 0; i < n; ++i) out.loadings.push_back(sign * v[static_cast<Eigen::Index>(i)]);
    }
    out.trace = solve::trace(cov, n);
    for (double v : out.eig) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    for (double v : out.loadings) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return out;
}

bool count_row_and_due(std::uint64_t& since, std::uint64_t every, bool held, double w_eff,
                       double min_periods) {
    if (since != std::numeric_limits<std::uint64_t>::max()) since += 1;
    return w_eff >= min_periods && (!held || since >= every);
}

void recompute(std::optional<Pca>& held, std::uint64_t& since, std::span<const double> cov,
               std::size_t n, std::size_t b) {
    auto next = compute(cov, n, b, held ? &*held : nullptr);
    if (next) held = std::move(next);
    since = 0;
}

void outputs(const std::optional<Pca>& held, std::size_t b, std::size_t n,
             std::span<const double> x, std::span<const double> m, std::span<const double> m_lo,
             std::span<double> out) {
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
            const double lo = i < m_lo.size() ? m_lo[i] : 0.0;
            score += (x[i] - m[i] - lo) * load[i];
        }
        o[2 + n] = score;
    }
}

}  // namespace tamsel::comp
