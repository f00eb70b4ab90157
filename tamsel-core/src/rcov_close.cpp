// The estimate an rcov block closes with: the covariance by the configured
// estimator, symmetrised, repaired to positive semi-definite when asked, its
// correlations, and the per-feature figures of the strided accumulators.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/num/saturate.hpp"
#include "core/rcov.hpp"

namespace tamsel {

namespace {

// close_block gathers the per-feature figures, asks estimate for a matrix by kind, then averages
// that matrix with its transpose, clips it when psd is set, and takes the correlations last. The
// figures from the strided accumulators are filled in first, so a block with no estimate still
// reports them. The accumulated sums are only read: the kernel path adds its last jittered return
// to a copy of the lag sums and writes only the scratch vector y_.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kParzenFactor = 3.5133550645833593;

// The automatic bandwidth c* ξ^(4/5) N^(3/5), averaged over the features
// whose noise-to-signal ratio can be formed; 1 when none can.
std::uint64_t automatic_bandwidth(const StridedRv& dense, const StridedRv& sparse, std::uint64_t returns) {
    const std::vector<double> noise = strided_rv::noise_variance(dense);
    const std::vector<double> iv = strided_rv::mean_rv(sparse);
    const double n06 = std::pow(static_cast<double>(returns), 0.6);
    double sum = 0.0;
    std::size_t used = 0;
    for (std::size_t j = 0; j < noise.size() && j < iv.size(); ++j) {
        // The negated test drops a NaN variance as well as a zero one; zero noise is kept and
        // pulls the average down.
        if (!(iv[j] > 0) || !std::isfinite(noise[j]) || !(noise[j] >= 0)) continue;
        // The ratio is ξ², hence the root before the power 0.8. Noise 0.01, variance 1 and 1000
        // returns give 3.513 × 0.158 × 63.1 ≈ 35.1, which alone rounds up to a bandwidth of 36.
        const double h = kParzenFactor * std::pow(std::sqrt(noise[j] / iv[j]), 0.8) * n06;
        if (!std::isfinite(h)) continue;
        sum += h;
        ++used;
    }
    if (used == 0) return 1;
    return std::max<std::uint64_t>(saturate_unsigned<std::uint64_t>(std::ceil(sum / static_cast<double>(used))), 1);
}

// g(u) = min(u, 1 - u), the pre-averaging weight.
double tent(double u) { return std::fmin(u, 1 - u); }

// K = Σ max(λ, 0) v vᵀ when some eigenvalue of the symmetric K is negative
// (or not a number); false when K is kept.
bool clip_eigenvalues(std::vector<double>& k, std::size_t d) {
    Eigen::MatrixXd a(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d));
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = k[i * d + j];
    // The solver reads only the lower triangle, so k must already be symmetric.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
    if (es.info() != Eigen::Success) return false;
    const auto& lambda = es.eigenvalues();
    const auto& v = es.eigenvectors();
    bool negative = false;
    for (Eigen::Index e = 0; e < lambda.size(); ++e) negative = negative || !(lambda(e) >= 0);
    if (!negative) return false;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            double s = 0.0;
            for (Eigen::Index e = 0; e < lambda.size(); ++e) {
                // fmax returns its other argument for a NaN, so such an eigenvalue adds nothing.
                const double l = std::fmax(lambda(e), 0.0);
                s += l * v(static_cast<Eigen::Index>(i), e) * v(static_cast<Eigen::Index>(j), e);
            }
            // The matrix [1 2; 2 1] has eigenvalues 3 and -1 and becomes 1.5 throughout. The
            // diagonal can grow, so correlations must be taken after this step.
            k[i * d + j] = s;
        }
    return true;
}

}  // namespace

std::optional<std::vector<double>> Rcov::kernel_estimate(RcovRow& row) const {
    const std::uint64_t m = cfg->jitter;
    const std::uint64_t lags = cfg->lag_capacity();
    std::uint64_t twice_m = 0;
    // Each end averages m returns, so fewer than 2m cannot fill both; a doubling that overflows
    // counts as too few.
    if (__builtin_mul_overflow(m, std::uint64_t{2}, &twice_m) || n < twice_m) return std::nullopt;
    if (tail.size() < m && emitted == 0) return std::nullopt;
    // Working on a copy leaves the saved sums without the closing end.
    std::vector<double> g = gamma;
    std::uint64_t returns = emitted;
    if (!tail.empty() && tail.size() >= m) {
        jittered_tail(y_);
        add_lag_products(g, y_);
        ++returns;
    }
    // The cap keeps the loop below inside g, which holds blocks for lags 0 to L only.
    const std::uint64_t h_max =
        std::min(cfg->bandwidth ? *cfg->bandwidth : automatic_bandwidth(dense, sparse, returns), lags);
    const auto d = static_cast<std::size_t>(cfg->n_features);
    const std::size_t dd = d * d;
    std::vector<double> k(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(dd));
    for (std::uint64_t h = 1; h <= h_max; ++h) {
        // Dividing by h_max + 1 keeps the last lag's fraction below 1, where the Parzen weight is
        // zero: h_max = 3 gives 1/4, 1/2 and 3/4.
        const double w = rcov::parzen(static_cast<double>(h) / static_cast<double>(h_max + 1));
        const std::size_t at = static_cast<std::size_t>(h) * dd;
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) k[i * d + j] += w * (g[at + i * d + j] + g[at + j * d + i]);
    }
    row.n = static_cast<std::int64_t>(std::min<std::uint64_t>(returns, INT64_MAX));
    row.bandwidth_used = static_cast<std::int64_t>(std::min<std::uint64_t>(h_max, INT64_MAX));
    return k;
}

std::optional<std::vector<double>> Rcov::preavg_estimate() const {
    const auto kn = cfg->preavg_window();
    // A window of 1 would make psi2 zero and the scale a division by zero; a window longer than n
    // was never filled.
    if (!kn || *kn < 2 || *kn > n) return std::nullopt;
    const double k = static_cast<double>(*kn);
    double psi2 = 0.0;
    for (std::uint64_t i = 1; i < *kn; ++i) {
        const double g = tent(static_cast<double>(i) / k);
        psi2 += g * g;
    }
    // For a window of 4 the weights 0.25, 0.5, 0.25 give psi2 = 0.375 / 4 = 0.09375, and below
    // psi1 = 4 × 4 × 0.0625 = 1.
    psi2 = psi2 / k;
    double psi1 = 0.0;
    for (std::uint64_t j = 1; j <= *kn; ++j) {
        const double step = tent(static_cast<double>(j) / k) - tent(static_cast<double>(j - 1) / k);
        psi1 += step * step;
    }
    psi1 = k * psi1;
    const double nn = static_cast<double>(n);
    const double scale = (nn / (nn - k + 2)) / (psi2 * k);
    // Subtracting the bias can make the matrix indefinite, so psd leaves it out and keeps the
    // plain scaled sum of outer products.
    const double bias = cfg->psd ? 0.0 : (psi1 / (cfg->theta * cfg->theta * psi2)) / (2 * nn);
    std::vector<double> out(pre_sum.size());
    for (std::size_t e = 0; e < out.size(); ++e) out[e] = scale * pre_sum[e] - bias * raw[e];
    return out;
}

std::optional<std::vector<double>> Rcov::estimate(RcovRow& row) const {
    switch (cfg->kind) {
        case RcovKind::Plain:
            if (n == 0) return std::nullopt;
            row.n = static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
            return raw;
        case RcovKind::Kernel: return kernel_estimate(row);
        case RcovKind::Preavg: return preavg_estimate();
    }
    return std::nullopt;
}

RcovRow Rcov::close_block() const {
    RcovRow row;
    row.kind = std::string(wire::names::rcov_kind[static_cast<std::size_t>(cfg->kind)]);
    row.omega2 = strided_rv::noise_variance(dense);
    row.iv_sparse = strided_rv::mean_rv(sparse);
    row.iq = strided_rv::quarticity(sparse);
    // preavg_estimate does not receive the row, so its count is set here and stays even when no
    // estimate follows.
    if (cfg->kind == RcovKind::Preavg) row.n = static_cast<std::int64_t>(std::min<std::uint64_t>(pre_count, INT64_MAX));
    std::optional<std::vector<double>> k = estimate(row);
    if (!k) {
        row.bandwidth_used.reset();
        if (cfg->kind != RcovKind::Preavg) row.n = 0;
        return row;
    }
    const auto d = static_cast<std::size_t>(cfg->n_features);
    auto& c = *k;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j) c[i * d + j] = c[j * d + i] = (c[i * d + j] + c[j * d + i]) * 0.5;
    // The decomposition needs finite input; otherwise the matrix is reported as it stands, with
    // psd_repaired left false.
    if (cfg->psd && std::all_of(c.begin(), c.end(), [](double v) { return std::isfinite(v); }))
        row.psd_repaired = clip_eigenvalues(c, d);
    std::vector<double> corr(d * d, kNaN);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            // Taking each root separately avoids overflow in the product of two large variances. A
            // variance of zero or below makes s zero, and the entry stays NaN.
            const double s = std::sqrt(std::fmax(c[i * d + i], 0.0)) * std::sqrt(std::fmax(c[j * d + j], 0.0));
            if (s > 0) corr[i * d + j] = std::fmin(std::fmax(c[i * d + j] / s, -1.0), 1.0);
        }
    row.rcorr = std::move(corr);
    row.rcov = std::move(c);
    return row;
}

}  // namespace tamsel
