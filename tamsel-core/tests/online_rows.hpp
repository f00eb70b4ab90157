#pragma once
// Rows for the online learners' tests (sgd, pa, ftrl): three features and
// two targets, the first linear in the features with noise, the second a
// 0/1 outcome of the same features; the second target is missing on every
// fourth row.
#include <cstddef>
#include <vector>

#include "model_test_support.hpp"

namespace tamsel::testing::online {

inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double a = d.z(), b = d.z(), c = d.z();
        const std::vector<double> x = {a, 0.5 * a + b, 1 + 0.3 * c};
        const double y0 = 0.5 + x[0] - 0.5 * x[1] + 0.25 * x[2] + 0.2 * d.z();
        const double y1 = x[0] + 0.5 * d.z() > 0 ? 1.0 : 0.0;
        rows.push_back({x, {TargetEntry{true, y0}, TargetEntry{r % 4 != 3, y1}}, d.dt(r), d.w()});
    }
    return rows;
}

}  // namespace tamsel::testing::online
