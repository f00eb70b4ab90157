#pragma once
// A linear learner's row and its prediction from one coefficient row: the
// intercept first when the model fits one, then the features in order, summed
// left to right so that every learner scores a row with the same bits.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace tamsel {

// x·b over the features the row holds; NaN for a row without its intercept.
inline double linear_score(std::span<const double> x, std::span<const double> b, bool intercept) noexcept {
    const std::size_t first = intercept ? 1 : 0;
    if (b.size() < first) return std::numeric_limits<double>::quiet_NaN();
    double v = intercept ? b[0] : 0.0;
    const std::size_t n = std::min(x.size(), b.size() - first);
    for (std::size_t j = 0; j < n; ++j) v += x[j] * b[first + j];
    return v;
}

// The row a learner fits on, d values: 1 first when it fits an intercept,
// then the features, cut or padded with zeros to the width.
inline void model_row(std::span<const double> x, bool intercept, std::size_t d, std::vector<double>& out) {
    const std::size_t l = intercept ? 1 : 0;
    out.assign(d, 0.0);
    if (l == 1) out[0] = 1.0;
    std::copy_n(x.begin(), std::min(x.size(), out.size() - l), out.begin() + l);
}

// A row's predictions for a learner that fits `per_target` coefficient rows
// per target (`row(t, j)`, j below per_target), written target-major into
// `out`: every value NaN until the model holds `cfg.min_periods` of weight
// in `total` and has a fit, and a target's values NaN while it holds no
// weight of its own (`held[t]`). x may carry more than the features.
template <class Cfg, class RowOf>
void score_targets(std::span<double> out, const Cfg& cfg, bool fitted, std::size_t per_target,
                   std::span<const double> x, std::span<const double> held, double total, const RowOf& row) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    const std::size_t nt = cfg.n_targets;
    const auto features = x.first(std::min<std::size_t>(cfg.n_features, x.size()));
    if (!(nt > 0 && total >= cfg.min_periods && fitted)) return;
    for (std::size_t t = 0; t < nt; ++t) {
        if (!(held[t] > 0)) continue;
        for (std::size_t j = 0; j < per_target; ++j)
            out[t * per_target + j] = linear_score(features, row(t, j), cfg.add_intercept);
    }
}

}  // namespace tamsel
