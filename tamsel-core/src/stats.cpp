#include "core/stats.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/base/error.hpp"
#include "core/handover.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/compensated.hpp"
#include "core/num/float_text.hpp"

namespace tamsel {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// History slots an autocorrelation reserves when it is made, at most.
constexpr std::uint64_t kHistoryReserve = 4096;
}

P2Quantile P2Quantile::create(double p) {
    if (!(p > 0.0 && p < 1.0)) throw Refusal("P2Quantile: p must be in (0, 1)");
    P2Quantile e;
    e.p = p;
    e.q = {0, 0, 0, 0, 0};
    e.n = {1, 2, 3, 4, 5};
    e.np = {1, 1 + 2 * p, 1 + 4 * p, 3 + 2 * p, 5};
    e.dn = {0, p / 2, p, (1 + p) / 2, 1};
    e.count = 0;
    return e;
}

void P2Quantile::push(double x) noexcept {
    if (!std::isfinite(x)) return;
    if (count < 5) {
        q[count] = x;
        if (++count == 5) std::sort(q.begin(), q.end());
        return;
    }
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;  // a count read back at its edge stays there
    std::size_t cell;
    if (x < q[0]) {
        q[0] = x;
        cell = 1;
    } else if (x >= q[4]) {
        q[4] = x;
        cell = 4;
    } else {
        // q[cell-1] <= x < q[cell]. Markers read back from a saved state may
        // hold NaN, so the search stops at the top cell rather than run past it.
        cell = 1;
        while (cell < 4 && !(x < q[cell])) ++cell;
    }
    for (std::size_t i = cell; i < 5; ++i) n[i] += 1;
    for (std::size_t i = 0; i < 5; ++i) np[i] += dn[i];
    for (std::size_t i = 1; i <= 3; ++i) {
        const double d = np[i] - n[i];
        if (!((d >= 1 && n[i + 1] - n[i] > 1) || (d <= -1 && n[i - 1] - n[i] < -1))) continue;
        const double s = d >= 0 ? 1.0 : -1.0;
        const double para =
            q[i] + s / (n[i + 1] - n[i - 1]) *
                       ((n[i] - n[i - 1] + s) * (q[i + 1] - q[i]) / (n[i + 1] - n[i]) +
                        (n[i + 1] - n[i] - s) * (q[i] - q[i - 1]) / (n[i] - n[i - 1]));
        if (q[i - 1] < para && para < q[i + 1]) {
            q[i] = para;
        } else {
            const std::size_t j = s > 0 ? i + 1 : i - 1;
            q[i] = q[i] + s * (q[j] - q[i]) / (n[j] - n[i]);
        }
        n[i] += s;
    }
}

double P2Quantile::estimate() const noexcept { return count >= 5 ? q[2] : kNaN; }

Conformal Conformal::check(double coverage, double rate) {
    if (!(coverage > 0.0 && coverage < 1.0))
        throw Refusal(fmt::format("conformal coverage must be strictly between 0 and 1, got {}",
                                  float_text(coverage)));
    if (!(std::isfinite(rate) && rate > 0.0))
        throw Refusal(
            fmt::format("conformal_rate must be finite and > 0, got {}", float_text(rate)));
    return Conformal{1.0 - coverage, rate, kNaN, 0.0, 0.0};
}

namespace {

// The half-width a fresh interval starts at, in units of the spread: the
// normal quantile of the miss rate's upper tail.
double fresh_units(double alpha) noexcept {
    const double z = normal_quantile(1.0 - alpha / 2.0);
    // The largest coverage below 1 misses at 2^-53, where 1 - alpha / 2
    // rounds to 1, which has no quantile: the lower tail's, at alpha / 2
    // itself, is the same width, where the interval would never start.
    return std::isfinite(z) ? z : -normal_quantile(alpha / 2.0);
}

}  // namespace

void Conformal::update(double r, double s, double next, double a, double w,
                       std::optional<double> width) noexcept {
    const bool scale_ok = std::isfinite(s) && s > 0.0;
    const bool next_ok = std::isfinite(next) && next > 0.0;
    // The half-width is kept in units of the spread, so that it follows the
    // spread: a row that moves the spread carries the width along with it,
    // and one that inflates it leaves no width behind once it has gone.
    const double ahead = next_ok ? next : s;
    const bool started = std::isfinite(q);
    const bool usable = std::isfinite(std::fabs(r)) && w > 0.0;
    const double v = width ? *width : q;
    if (usable && started && std::isfinite(v)) {
        const double miss = v < std::fabs(r) ? 1.0 : 0.0;
        const double held = a * cov_w;
        cov = ((1.0 - miss) * w + held * cov) / (w + held);
        cov_w = w + held;
        if (scale_ok) {
            // A width that passes the largest double, in units of the
            // spread or out of them, is +inf: the next row starts it afresh.
            const double units = std::fmax(0.0, q / s + (miss - alpha) * w * rate);  // NaN gives 0
            q = units * ahead;
        }
    } else {
        if (usable && !started && scale_ok) q = fresh_units(alpha) * ahead;
        cov_w = a * cov_w;
    }
    // A width carried over rows without a spread (a window whose residuals
    // are all alike, or whose subtraction lost them, reads 0) is in no
    // spread's units: the spread that comes back, however small, would take
    // it for millions of spreads. The interval starts afresh with that
    // spread instead.
    if (started && !scale_ok && next_ok) q = fresh_units(alpha) * next;
}

double Conformal::lower(double pred) const noexcept { return std::isfinite(q) ? pred - q : kNaN; }
double Conformal::upper(double pred) const noexcept { return std::isfinite(q) ? pred + q : kNaN; }
double Conformal::coverage() const noexcept { return cov_w > 0.0 ? cov : kNaN; }

EwAutoCorr EwAutoCorr::create(std::uint64_t lag) {
    if (lag < 1) throw Refusal("EwAutoCorr: lag must be >= 1");
    // The history grows to lag + 1 values: refuse a lag whose history cannot be held.
    checked_count(static_cast<std::size_t>(lag), 1, "EwAutoCorr");
    EwAutoCorr e;
    e.lag = lag;
    // The whole history up front for the common short lags; a longer one
    // grows while it fills.
    e.buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(lag, kHistoryReserve - 1)) + 1);
    return e;
}

void EwAutoCorr::push(double x, double a) {
    // A residual past the usable bound (a prediction far off every row) would
    // square past the largest double and leave the moments NaN for good.
    if (!usable(x)) return;
    // The oldest values leave first, so the ring never holds more than
    // lag + 1 and reuses its slots (`size() > lag` cannot overflow).
    while (buf.size() > lag) buf.pop_front();
    buf.push_back(x);
    const double delta = x - mean - mean_lo;
    const double held = a * w;
    const double e = held / (1.0 + held);
    const double f = 1.0 / (1.0 + held);
    var = e * f * (delta * delta) + e * var;
    if (buf.size() - 1 == lag)
        cross = e * f * delta * (buf[0] - mean - mean_lo) + e * cross;
    else
        cross = e * cross;
    compensated_add(mean, mean_lo, f * delta);
    w = 1.0 + held;
}

double EwAutoCorr::autocorr() const noexcept {
    if (buf.empty() || buf.size() - 1 != lag || !(var > 0.0)) return kNaN;
    return std::fmax(-1.0, std::fmin(1.0, cross / var));
}

double normal_quantile(double p) noexcept {
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                   -2.759285104469687e+02, 1.383577518672690e+02,
                                   -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                   -1.556989798598866e+02, 6.680131188771972e+01,
                                   -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                   -2.400758277161838e+00, -2.549732539343734e+00,
                                   4.374664141464968e+00, 2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                   2.445134137142996e+00, 3.754408661907416e+00};
    constexpr double low = 0.02425;
    constexpr double high = 1.0 - low;
    if (!(p > 0.0 && p < 1.0)) return kNaN;
    auto tail = [&](double t) {
        return (((((c[0] * t + c[1]) * t + c[2]) * t + c[3]) * t + c[4]) * t + c[5]) /
               ((((d[0] * t + d[1]) * t + d[2]) * t + d[3]) * t + 1.0);
    };
    if (p < low) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= high) {
        const double t = p - 0.5;
        const double r = t * t;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * t /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace tamsel
