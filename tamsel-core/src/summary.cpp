#include "core/summary.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/seed.hpp"
#include "core/num/compensated.hpp"

namespace tamsel {

namespace summary {

double dist2(std::span<const double> x, std::span<const double> c, std::span<const double> mw) noexcept {
    return kmeans::seed_dist2(x, c, mw);
}

double dist(std::span<const double> x, std::span<const double> c, std::span<const double> mw) noexcept {
    const std::size_t n = std::min({x.size(), c.size(), mw.size()});
    // Scale by the largest term so that the squares cannot overflow.
    double t = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::fabs(std::sqrt(mw[i]) * (x[i] - c[i]));
        if (e > t) t = e;  // NaN terms never win
    }
    if (t == 0.0 || !std::isfinite(t)) return t;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::sqrt(mw[i]) * (x[i] - c[i]) / t;
        s += e * e;
    }
    return t * std::sqrt(s);
}

}  // namespace summary

void ClusterSummary::push(std::span<const double> x, std::span<const double> mw, double w) noexcept {
    const double m = n + w;
    if (m <= 0.0) return;
    const double d2 = summary::dist2(x, c, mw);
    const double a = w / m;
    const std::size_t len = std::min(x.size(), c.size());
    for (std::size_t i = 0; i < len; ++i) c[i] = c[i] + (x[i] - c[i]) * a;
    if (std::isfinite(d2)) r2 = (n / m) * r2 + ((n / m) * a) * d2;
    n = m;
}

void ClusterSummary::merge(const ClusterSummary& other, std::span<const double> mw) noexcept {
    const double t = n + other.n;
    if (t <= 0.0) return;
    const double d2 = summary::dist2(other.c, c, mw);
    const double b = other.n / t;
    const std::size_t len = std::min(c.size(), other.c.size());
    for (std::size_t i = 0; i < len; ++i) c[i] = c[i] + (other.c[i] - c[i]) * b;
    const double a = n / t;
    if (std::isfinite(d2)) r2 = a * r2 + b * other.r2 + (a * b) * d2;
    n = t;
}

void ClusterSummary::clear() noexcept {
    n = 0.0;
    r2 = 0.0;
    std::fill(c.begin(), c.end(), 0.0);
}

namespace {

// Ascending in the IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < NaN).
bool total_less(double a, double b) noexcept {
    const auto key = [](double v) {
        const auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
    };
    return key(a) < key(b);
}

double median5(std::array<double, FeatureMoments::kStartSlots> v) noexcept {
    std::sort(v.begin(), v.end(), total_less);
    return v[2];
}

}  // namespace

FeatureMoments FeatureMoments::fresh(std::size_t n) {
    FeatureMoments m;
    m.mean.assign(n, 0.0);
    m.var.assign(n, 0.0);
    m.mean_lo.assign(n, 0.0);
    m.w_long.assign(n, 0.0);
    m.mean_long.assign(n, 0.0);
    m.mean_long_lo.assign(n, 0.0);
    m.var_long.assign(n, 0.0);
    m.start.assign(kStartSlots * n, 0.0);
    m.start_w.assign(kStartSlots * n, 0.0);
    m.n_start.assign(n, 0);
    return m;
}

void FeatureMoments::decay(double f, double f8) noexcept {
    w = f * w;
    for (double& v : w_long) v = f8 * v;
}

// A restored record may lack the lists added after it was written, or hold
// long-run lists that disagree: the low parts start at zero, and an
// inconsistent long-run part starts afresh for every feature.
void FeatureMoments::repair() {
    if (mean_lo.size() != mean.size()) mean_lo.assign(mean.size(), 0.0);
    const std::size_t n = mean.size();
    const bool consistent = w_long.size() == n && mean_long.size() == n && mean_long_lo.size() == n &&
                            var_long.size() == n && start.size() == kStartSlots * n &&
                            start_w.size() == kStartSlots * n && n_start.size() == n &&
                            std::all_of(n_start.begin(), n_start.end(),
                                        [](std::uint32_t k) { return k <= kStartSlots; });
    if (consistent) return;
    w_long.assign(n, 0.0);
    mean_long.assign(n, 0.0);
    mean_long_lo.assign(n, 0.0);
    var_long.assign(n, 0.0);
    start.assign(kStartSlots * n, 0.0);
    start_w.assign(kStartSlots * n, 0.0);
    n_start.assign(n, 0);
}

void FeatureMoments::push(std::span<const double> x, double b) {
    const double m = w + b;
    if (m <= 0.0) return;
    repair();
    const std::size_t len = std::min({mean.size(), mean_lo.size(), var.size(), x.size()});
    const double p = w / m;
    const double a = b / m;
    for (std::size_t i = 0; i < len; ++i) {
        const double d = x[i] - mean[i] - mean_lo[i];
        var[i] = p * var[i] + (a * p) * (d * d);
        if (a > 0.0) compensated_add(mean[i], mean_lo[i], a * d);
    }
    w = m;
    if (!(b > 0.0)) return;
    const std::size_t features = std::min(x.size(), n_start.size());
    for (std::size_t i = 0; i < features; ++i) learn_long(i, x[i], b);
}

void FeatureMoments::learn_long(std::size_t i, double v, double b) noexcept {
    if (n_start[i] == kStartSlots) {
        double l = v - mean_long[i] - mean_long_lo[i];
        const double r = var_long[i];
        if ((l != 0.0 || std::isnan(l)) && r == 0.0) {
            // No spread yet and a new value: collect five values afresh.
            n_start[i] = 0;
            w_long[i] = 0.0;
        } else {
            // The history caps the row's weight, and the deviation is clamped
            // at ten long-run standard deviations.
            const double mw = w_long[i];
            const double o = mw > 0.0 ? std::min(b, mw) : b;
            const double p = mw + o;
            if (0.0 < 100.0 * r && 100.0 * r < l * l) l = std::copysign(std::sqrt(100.0 * r), l);
            var_long[i] = (mw / p) * r + ((mw / p) * (o / p)) * (l * l);
            compensated_add(mean_long[i], mean_long_lo[i], (o / p) * l);
            w_long[i] = p;
            return;
        }
    }
    const std::size_t k = n_start[i];
    const std::size_t at = kStartSlots * i;
    start[at + k] = v;
    start_w[at + k] = b;
    n_start[i] = static_cast<std::uint32_t>(k + 1);
    if (k + 1 < kStartSlots) return;
    // Five values: the median, the median squared deviation from it and five
    // times the median weight.
    std::array<double, kStartSlots> vals{}, dev{}, wts{};
    for (std::size_t s = 0; s < kStartSlots; ++s) {
        vals[s] = start[at + s];
        wts[s] = start_w[at + s];
    }
    const double med = median5(vals);
    for (std::size_t s = 0; s < kStartSlots; ++s) {
        const double e = vals[s] - med;
        dev[s] = e * e;
    }
    mean_long[i] = med;
    mean_long_lo[i] = 0.0;
    var_long[i] = median5(dev);
    w_long[i] = 5.0 * median5(wts);
}

void FeatureMoments::metric_weights(bool standardize, double floor, std::span<double> mw) const noexcept {
    const std::size_t n = std::min(mw.size(), var.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!standardize) {
            mw[i] = 1.0;
            continue;
        }
        const double r = i < var_long.size() ? var_long[i] : 0.0;
        const double v = floor * r > var[i] ? floor * r : var[i];
        const double inv = 1.0 / v;
        mw[i] = v > 0.0 && inv != std::numeric_limits<double>::infinity() ? inv : 1.0;
    }
}

}  // namespace tamsel
