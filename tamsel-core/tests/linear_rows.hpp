#pragma once
// The rows the linear models' samples learn: three features and two targets
// linear in them with noise. Kept apart from the ew_ridge sample, so that the
// other linear models' tests do not rebuild when the ridge model changes.
#include <cstddef>
#include <vector>

#include "model_test_support.hpp"

namespace tamsel::testing::ridge {

// Three features, two targets linear in them with noise; target 1 is missing
// on every third row when `gaps` is set.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed, bool gaps = false) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double a = d.z(), b = d.z(), c = d.z();
        const std::vector<double> x = {a, 0.5 * a + b, 2 + c};
        const double y0 = 1 + 2 * x[0] - x[1] + 0.5 * x[2] + 0.3 * d.z();
        const double y1 = -1 + x[1] + 0.1 * d.z();
        TargetEntry t1{!(gaps && r % 3 == 1), y1};
        rows.push_back({x, {TargetEntry{true, y0}, t1}, d.dt(r), d.w()});
    }
    return rows;
}

}  // namespace tamsel::testing::ridge
