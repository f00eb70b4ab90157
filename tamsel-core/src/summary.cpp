#include "core/summary.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/seed.hpp"
#include "core/num/compensated.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {
constexpr double kMaxDouble = std::numeric_limits<double>::max();
// The most the long-run variance stays above the short-run one before the
// long run starts afresh.
constexpr double kLongOverShort = 1e4;
}  // namespace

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
    const double m = add_clamped(n, w);
    if (m <= 0.0) return;
    const double d2 = summary::dist2(x, c, mw);
    const double a = w / m;
    const std::size_t len = std::min(x.size(), c.size());
    for (std::size_t i = 0; i < len; ++i) c[i] = c[i] + (x[i] - c[i]) * a;
    if (std::isfinite(d2)) r2 = std::fmin((n / m) * r2 + ((n / m) * a) * d2, kMaxDouble);
    n = m;
}

void ClusterSummary::merge(const ClusterSummary& other, std::span<const double> mw) noexcept {
    const double t = add_clamped(n, other.n);
    if (t <= 0.0) return;
    const double d2 = summary::dist2(other.c, c, mw);
    const double b = other.n / t;
    const std::size_t len = std::min(c.size(), other.c.size());
    for (std::size_t i = 0; i < len; ++i) c[i] = c[i] + (other.c[i] - c[i]) * b;
    const double a = n / t;
    if (std::isfinite(d2)) r2 = std::fmin(a * r2 + b * other.r2 + (a * b) * d2, kMaxDouble);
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
    m.n_ = n;
    m.v_.assign(kPlaces * n, 0.0);
    return m;
}

bool FeatureMoments::of_features(std::size_t n) const noexcept {
    return read_ ? read_->mean.size() == n && read_->var.size() == n : n_ == n;
}

void FeatureMoments::decay(double f, double f8) noexcept {
    w = f * w;
    double* wl = at(kWLong);
    for (std::size_t i = 0; i < n_; ++i) wl[i] = f8 * wl[i];
    if (read_)
        for (double& v : read_->w_long) v = f8 * v;
}

void FeatureMoments::push(std::span<const double> x, double b) noexcept {
    const double m = add_clamped(w, b);
    if (m <= 0.0) return;
    // A record held as read is repaired from here on.
    read_ = std::nullopt;
    const std::size_t len = std::min(n_, x.size());
    double* mean = at(kMean);
    double* var = at(kVar);
    double* mean_lo = at(kMeanLo);
    const double p = w / m;
    const double a = b / m;
    for (std::size_t i = 0; i < len; ++i) {
        const double d = x[i] - mean[i] - mean_lo[i];
        var[i] = p * var[i] + (a * p) * (d * d);
        if (a > 0.0) compensated_add(mean[i], mean_lo[i], a * d);
    }
    w = m;
    if (!(b > 0.0)) return;
    for (std::size_t i = 0; i < len; ++i) learn_long(i, x[i], b, var[i]);
}

void FeatureMoments::learn_long(std::size_t i, double v, double b, double v_short) noexcept {
    double* n_start = at(kNStart);
    double* w_long = at(kWLong);
    double* mean_long = at(kMeanLong);
    double* mean_long_lo = at(kMeanLongLo);
    double* var_long = at(kVarLong);
    double* start = at(kStart);
    double* start_w = at(kStartW);
    if (n_start[i] == static_cast<double>(kStartSlots)) {
        double l = v - mean_long[i] - mean_long_lo[i];
        const double r = var_long[i];
        // No spread yet and a new value, or a spread that the short run has
        // left far behind: collect five values afresh. The long run forgets
        // eight times more slowly, and moves its mean at most ten of its
        // deviations a row, so after a stretch at a scale far above the
        // rows' it would floor the distance weights at that stretch for
        // eight times as long as the short run remembers it (1,600
        // half-lives after one at 1e30). Ordinary rows, whose spreads stay
        // within a few fold of each other, never meet the bound; they take
        // the first test alone.
        bool restart = false;
        if (!(r > 0.0 && r <= kLongOverShort * v_short))
            restart = r == 0.0 ? l != 0.0 || std::isnan(l) : v_short > 0.0 && r > kLongOverShort * v_short;
        if (restart) {
            n_start[i] = 0;
            w_long[i] = 0.0;
        } else {
            // The history caps the row's weight, and the deviation is clamped
            // at ten long-run standard deviations.
            const double mw = w_long[i];
            const double o = mw > 0.0 ? std::min(b, mw) : b;
            const double p = add_clamped(mw, o);
            if (0.0 < 100.0 * r && 100.0 * r < l * l) l = std::copysign(std::sqrt(100.0 * r), l);
            var_long[i] = (mw / p) * r + ((mw / p) * (o / p)) * (l * l);
            compensated_add(mean_long[i], mean_long_lo[i], (o / p) * l);
            w_long[i] = p;
            return;
        }
    }
    const auto k = static_cast<std::size_t>(n_start[i]);
    const std::size_t at = kStartSlots * i;
    start[at + k] = v;
    start_w[at + k] = b;
    n_start[i] = static_cast<double>(k + 1);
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
    const std::size_t n = std::min(mw.size(), n_);
    // A record held as read floors by its own long-run list, as far as it goes.
    const std::span<const double> long_var = read_ ? std::span<const double>(read_->var_long) : var_long();
    const double* v_short = part(kVar).data();
    for (std::size_t i = 0; i < n; ++i) {
        if (!standardize) {
            mw[i] = 1.0;
            continue;
        }
        const double r = i < long_var.size() ? long_var[i] : 0.0;
        const double v = floor * r > v_short[i] ? floor * r : v_short[i];
        const double inv = 1.0 / v;
        mw[i] = v > 0.0 && inv != std::numeric_limits<double>::infinity() ? inv : 1.0;
    }
}

bool FeatureMoments::operator==(const FeatureMoments& o) const {
    return w == o.w && n_ == o.n_ && v_ == o.v_ && read_ == o.read_;
}

FeatureMomentsRecord codec_as(const FeatureMoments& m) {
    if (m.read_) {
        FeatureMomentsRecord out = *m.read_;
        out.w = m.w;
        return out;
    }
    const auto list = [&](FeatureMoments::Part p) {
        const std::span<const double> s = m.part(p);
        return std::vector<double>(s.begin(), s.end());
    };
    const std::size_t n = m.n_;
    FeatureMomentsRecord out{m.w,
                             list(FeatureMoments::kMean),
                             list(FeatureMoments::kVar),
                             list(FeatureMoments::kMeanLo),
                             list(FeatureMoments::kWLong),
                             list(FeatureMoments::kMeanLong),
                             list(FeatureMoments::kMeanLongLo),
                             list(FeatureMoments::kVarLong),
                             list(FeatureMoments::kStart),
                             list(FeatureMoments::kStartW),
                             {}};
    out.n_start.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.n_start.push_back(m.n_start(i));
    return out;
}

// The held form is the record repaired as the next learned row would: low
// parts missing start at zero, and long-run lists that are short or
// disagree start afresh for every feature.
void codec_from(FeatureMomentsRecord&& saved, FeatureMoments& m) {
    using M = FeatureMoments;
    const std::size_t n = saved.mean.size();
    // Means and variances of two lengths are of no number of features: the
    // record is held as read alone, for the shape check to refuse.
    const bool shaped = saved.var.size() == n;
    m = M::fresh(shaped ? n : 0);
    m.w = saved.w;
    const auto put = [&](M::Part p, const std::vector<double>& list) { std::copy(list.begin(), list.end(), m.at(p)); };
    if (shaped) {
        put(M::kMean, saved.mean);
        put(M::kVar, saved.var);
    }
    const bool lo = saved.mean_lo.size() == n;
    if (shaped && lo) put(M::kMeanLo, saved.mean_lo);
    const std::size_t slots = M::kStartSlots * n;
    const bool long_run = saved.w_long.size() == n && saved.mean_long.size() == n && saved.mean_long_lo.size() == n &&
                          saved.var_long.size() == n && saved.start.size() == slots && saved.start_w.size() == slots &&
                          saved.n_start.size() == n &&
                          std::all_of(saved.n_start.begin(), saved.n_start.end(),
                                      [](std::uint32_t k) { return k <= M::kStartSlots; });
    if (shaped && long_run) {
        put(M::kWLong, saved.w_long);
        put(M::kMeanLong, saved.mean_long);
        put(M::kMeanLongLo, saved.mean_long_lo);
        put(M::kVarLong, saved.var_long);
        put(M::kStart, saved.start);
        put(M::kStartW, saved.start_w);
        double* counts = m.at(M::kNStart);
        for (std::size_t i = 0; i < n; ++i) counts[i] = static_cast<double>(saved.n_start[i]);
    }
    if (!(shaped && lo && long_run)) m.read_ = std::move(saved);
}

}  // namespace tamsel
