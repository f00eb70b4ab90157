// The score the linear learners share: one coefficient row's prediction, and
// a row of predictions over every target's coefficient rows with the gates
// that leave NaN, against sums written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/linear_score.hpp"

namespace tamsel {
namespace {

struct Cfg {
    std::uint64_t n_features = 2;
    std::uint64_t n_targets = 2;
    double min_periods = 3.0;
    bool add_intercept = true;
};

// Target t's row j: intercept 10t + j, then the slopes 1 and 2 (3 and 4 for target 1).
std::vector<double> coefficients(std::size_t t, std::size_t j) {
    return {10.0 * static_cast<double>(t) + static_cast<double>(j), 1.0 + 2.0 * static_cast<double>(t),
            2.0 + 2.0 * static_cast<double>(t)};
}

TEST(LinearScore, OneRowSumsTheInterceptAndTheFeaturesItHolds) {
    const std::vector<double> x = {2.0, 5.0};
    EXPECT_EQ(linear_score(x, std::vector<double>{1.0, 3.0, 4.0}, true), 1.0 + 6.0 + 20.0);
    EXPECT_EQ(linear_score(x, std::vector<double>{3.0, 4.0}, false), 26.0);
    // A row shorter than the features scores the features it has.
    EXPECT_EQ(linear_score(x, std::vector<double>{1.0, 3.0}, true), 7.0);
    EXPECT_TRUE(std::isnan(linear_score(x, std::vector<double>{}, true)));
}

struct GateCase {
    const char* what;
    double total;
    bool fitted;
    std::vector<double> held;
    std::vector<bool> scored;  // per target
};

TEST(LinearScore, TargetsAreScoredTargetMajorOnceTheModelHasTheWeight) {
    const Cfg cfg;
    // The third value is no feature of the model's.
    const std::vector<double> x = {2.0, 5.0, 100.0};
    const std::vector<std::vector<double>> rows = {coefficients(0, 0), coefficients(0, 1), coefficients(1, 0),
                                                   coefficients(1, 1)};
    // By hand: target 0 gives j + 2 + 10, target 1 gives 10 + j + 6 + 20.
    const std::vector<double> want = {12.0, 13.0, 36.0, 37.0};
    const GateCase cases[] = {
        {"ready", 3.0, true, {1.0, 2.0}, {true, true}},
        {"too little weight", 2.5, true, {1.0, 2.0}, {false, false}},
        {"no fit yet", 5.0, false, {1.0, 2.0}, {false, false}},
        {"a target without weight", 5.0, true, {0.0, 2.0}, {false, true}},
        {"a target whose weight is NaN", 5.0, true, {1.0, std::nan("")}, {true, false}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> out(4, 0.0);
        score_targets(out, cfg, c.fitted, 2, x, c.held, c.total,
                      [&](std::size_t t, std::size_t j) -> std::span<const double> { return rows[t * 2 + j]; });
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (c.scored[k / 2])
                EXPECT_EQ(out[k], want[k]) << k;
            else
                EXPECT_TRUE(std::isnan(out[k])) << k;
        }
    }
}

}  // namespace
}  // namespace tamsel
