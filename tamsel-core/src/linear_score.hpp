#pragma once
// A linear learner's prediction from one coefficient row: the intercept
// first when the model fits one, then the features in order, summed left to
// right so that every learner scores a row with the same bits.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>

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

}  // namespace tamsel
