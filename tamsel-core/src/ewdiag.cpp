// Exponentially weighted per-column mean and variance, and the scaling and standardising read from them.
#include "core/ewdiag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/compensated.hpp"

namespace tamsel::ewdiag {

EwDiag fresh(std::size_t k) {
    checked_count(k, 3, "EwDiag");
    return EwDiag{k, 0.0, std::vector<double>(k, 0.0), std::vector<double>(k, 0.0),
                  std::vector<double>(k, 0.0)};
}

// The old weight is decayed first, then the row takes the share u and the past the share rho,
// which add up to 1. With a = 1, w = 1 and w_sum = 3 that is u = 0.25 and rho = 0.75. On an empty
// record rho is 0, so the first row becomes the mean and leaves variance 0.
void push(EwDiag& d, std::span<const double> x, double a, double w) {
    if (w < 0.0) return;
    const double w_new = w + a * d.w_sum;
    // Written as a negation so that a NaN weight also stops here, before the division; means and
    // variances stay as they were.
    if (!(w_new > 0.0)) {
        d.w_sum = w_new;
        return;
    }
    if (d.m_lo.size() != d.k) d.m_lo.assign(d.k, 0.0);
    const double u = w / w_new;
    // A zero weight must not reach the loop: u * delta would still be NaN for a NaN value in x.
    if (u > 0.0) {
        const double rho = a * d.w_sum / w_new;
        const std::size_t n = std::min({d.m.size(), d.c.size(), d.m_lo.size(), x.size()});
        for (std::size_t j = 0; j < n; ++j) {
            const double delta = x[j] - d.m[j] - d.m_lo[j];
            // Uses the distance to the old mean, so it has to run before the mean moves. With rho
            // = 0.75, u = 0.25, delta = 4 and c = 2 the new variance is 3 + 1.5 = 4.5.
            d.c[j] = rho * u * (delta * delta) + rho * d.c[j];
            compensated_add(d.m[j], d.m_lo[j], u * delta);
        }
    }
    d.w_sum = w_new;
}

void scales(const EwDiag* scaler, std::size_t d, std::size_t intercept, std::vector<double>& out) {
    out.assign(d, 1.0);
    if (scaler == nullptr) return;
    // Columns the scaler does not cover keep scale 1 rather than read past it.
    const std::size_t covered = std::min({d, scaler->m.size(), scaler->c.size()});
    for (std::size_t j = intercept; j < covered; ++j) {
        const double c = scaler->c[j];
        if (intercept > 0) {
            if (c > 0.0 && std::isfinite(c)) out[j] = std::sqrt(c);
        } else {
            // The mean square is the squared mean plus the variance: mean 3 and variance 16 give
            // the divisor 5.
            const double second = scaler->m[j] * scaler->m[j] + c;
            if (second > 0.0) out[j] = std::sqrt(second);
        }
    }
}

void standardize(const EwDiag& d, std::span<const double> x, std::vector<double>& out) {
    out.clear();
    for (std::size_t j = 0; j < x.size(); ++j) {
        if (j >= d.c.size() || j >= d.m.size()) {
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        // fmax returns the other operand for a NaN, so a NaN variance becomes 0 and the output is
        // NaN.
        const double v = std::fmax(d.c[j], 0.0);
        const double lo = j < d.m_lo.size() ? d.m_lo[j] : 0.0;
        out.push_back(v > 0.0 ? (x[j] - d.m[j] - lo) / std::sqrt(v)
                              : std::numeric_limits<double>::quiet_NaN());
    }
}

EwDiag check_shape(EwDiagWire wire) {
    if (wire.m.size() != wire.k || wire.c.size() != wire.k) {
        throw Refusal(fmt::format("EwDiag: state has the wrong shape (k = {}, {} means, {} variances)",
                                  wire.k, wire.m.size(), wire.c.size()));
    }
    return wire;
}

}  // namespace tamsel::ewdiag

namespace tamsel {

void after_read(EwDiag& d) { d = ewdiag::check_shape(std::move(d)); }

}  // namespace tamsel
