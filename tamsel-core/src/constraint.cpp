#include "core/constraint.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "core/num/float_text.hpp"

namespace tamsel {

namespace {

// NaN passes through as NaN (std::clamp would give a bound).
double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Σ of a list from -0.0 in index order: -inf with any -inf entry, +inf with
// any +inf entry.
double total(const std::vector<double>& v) {
    double s = -0.0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

std::optional<std::string> Constraint::check(std::size_t n, std::string_view name) const {
    const auto length = [&](const std::vector<double>& b, std::string_view option) -> std::optional<std::string> {
        if (b.size() != n) return fmt::format("{}: {} lists {} bounds for {} features", name, option, b.size(), n);
        for (std::size_t i = 0; i < b.size(); ++i)
            if (std::isnan(b[i])) return fmt::format("{}: {}[{}] is NaN", name, option, i);
        return std::nullopt;
    };
    if (auto m = length(lo, "coef_min")) return m;
    if (auto m = length(hi, "coef_max")) return m;
    for (std::size_t i = 0; i < n; ++i)
        if (lo[i] == INFINITY) return fmt::format("{}: coef_min[{}] is inf (use -inf for no bound)", name, i);
    for (std::size_t i = 0; i < n; ++i)
        if (hi[i] == -INFINITY) return fmt::format("{}: coef_max[{}] is -inf (use inf for no bound)", name, i);
    for (std::size_t i = 0; i < n; ++i)
        if (lo[i] > hi[i])
            return fmt::format("{}: coef_min[{}] = {} is above coef_max[{}] = {}", name, i, float_text(lo[i]), i,
                               float_text(hi[i]));
    if (!sum) return std::nullopt;
    if (!std::isfinite(*sum)) return fmt::format("{}: coef_sum must be finite, got {}", name, float_text(*sum));
    const double l = total(lo), u = total(hi);
    const double d = std::isfinite(l) ? std::fabs(l) : 0.0;
    const double e = std::isfinite(u) ? std::fabs(u) : 0.0;
    const double tol = (std::max({d, e, std::fabs(*sum)}) + 1.0) * 1e-12;
    if (l - tol > *sum || *sum > u + tol)
        return fmt::format("{}: coef_sum = {} is outside what the bounds allow, [{}, {}]", name, float_text(*sum),
                           float_text(l), float_text(u));
    return std::nullopt;
}

namespace constraint {

namespace {

// The projection with a sum, for coordinate weights a (the inverse scales,
// 1 unscaled) and bounds B, C in the values' units: values[i] := clamp(v[i] −
// τ a[i], B[i], C[i]) with one shift τ chosen so that Σ a[i] × value[i] is
// the sum. g(t) = Σ a[i] clamp(v[i] − t a[i], B[i], C[i]) never increases.
template <class A, class Lo, class Hi>
void project_sum(std::span<double> v, double sum, A a, Lo B, Hi C, std::vector<double>& breaks) {
    const std::size_t n = v.size();
    if (n == 0) return;
    breaks.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const double upper = (v[i] - C(i)) / a(i), lower = (v[i] - B(i)) / a(i);
        if (std::isfinite(upper)) breaks.push_back(upper);
        if (std::isfinite(lower)) breaks.push_back(lower);
    }
    std::sort(breaks.begin(), breaks.end());
    const auto g = [&](double t) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += a(i) * clamp(v[i] - t * a(i), B(i), C(i));
        return s;
    };
    // The first breakpoint at which g reaches the sum; past the end when none does.
    std::size_t first = 0, last = breaks.size();
    while (first < last) {
        const std::size_t mid = first + (last - first) / 2;
        if (g(breaks[mid]) <= sum)
            last = mid;
        else
            first = mid + 1;
    }
    // The coordinates as they stand just below h, on the segment of g that
    // holds the solution: at a bound they contribute it, free ones their value.
    const bool inside = first < breaks.size();
    const double h = inside ? breaks[first] : (breaks.empty() ? 0.0 : breaks.back());
    double s = 0.0, free_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ai = a(i);
        if (inside && (v[i] - C(i)) / ai >= h) {
            s += ai * C(i);
        } else if (inside ? h > (v[i] - B(i)) / ai : (v[i] - B(i)) / ai <= h) {
            s += ai * B(i);
        } else {
            s += ai * v[i];
            free_weight += ai * ai;
        }
    }
    const double tau = free_weight > 0.0 ? (s - sum) / free_weight : h;
    for (std::size_t i = 0; i < n; ++i) v[i] = clamp(v[i] - a(i) * tau, B(i), C(i));
}

}  // namespace

void project(const Constraint& c, std::span<double> values, std::optional<std::span<const double>> scale,
             ConstraintScratch& scratch) {
    const std::size_t n = std::min({values.size(), c.lo.size(), c.hi.size()});
    values = values.first(n);
    if (!scale) {
        if (!c.sum) {
            for (std::size_t i = 0; i < n; ++i) values[i] = clamp(values[i], c.lo[i], c.hi[i]);
            return;
        }
        project_sum(
            values, *c.sum, [](std::size_t) { return 1.0; }, [&](std::size_t i) { return c.lo[i]; },
            [&](std::size_t i) { return c.hi[i]; }, scratch.breaks);
        return;
    }
    const std::span<const double> s = scale->first(std::min(n, scale->size()));
    values = values.first(s.size());
    scratch.inv_scale.resize(s.size());
    scratch.lo_scaled.resize(s.size());
    scratch.hi_scaled.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        scratch.inv_scale[i] = 1.0 / s[i];
        scratch.lo_scaled[i] = c.lo[i] * s[i];
        scratch.hi_scaled[i] = c.hi[i] * s[i];
    }
    const auto& B = scratch.lo_scaled;
    const auto& C = scratch.hi_scaled;
    if (!c.sum) {
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = clamp(values[i], B[i], C[i]);
        return;
    }
    const auto& a = scratch.inv_scale;
    project_sum(
        values, *c.sum, [&](std::size_t i) { return a[i]; }, [&](std::size_t i) { return B[i]; },
        [&](std::size_t i) { return C[i]; }, scratch.breaks);
}

}  // namespace constraint
}  // namespace tamsel
