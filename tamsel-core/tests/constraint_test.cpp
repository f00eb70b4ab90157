// Coefficient constraints: every check rule with its exact message, and the
// projection, scaled and unscaled, against a reference that finds the shift
// by bisection on the monotone sum (not by the breakpoints) and against the
// optimality conditions of the Euclidean projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/constraint.hpp"
#include "testing/numbers.hpp"

namespace tamsel {
namespace {

using tamsel::testing::kInf;
using tamsel::testing::kNaN;

std::vector<double> projected(const Constraint& c, std::vector<double> v,
                              std::optional<std::vector<double>> scale = std::nullopt) {
    ConstraintScratch s;
    if (scale)
        constraint::project(c, v, std::span<const double>(*scale), s);
    else
        constraint::project(c, v, std::nullopt, s);
    return v;
}

struct CheckRow {
    const char* what;
    Constraint c;
    std::size_t n;
    const char* name;
    const char* message;  // nullptr: passes
};

TEST(ConstraintCheck, EveryRuleAndItsMessage) {
    const CheckRow rows[] = {
        {"coef_min short", {{0, 0}, {1, 1, 1}, std::nullopt}, 3, "sgd", "sgd: coef_min lists 2 bounds for 3 features"},
        {"coef_min NaN", {{0, kNaN, kNaN}, {1, 1, 1}, std::nullopt}, 3, "pa", "pa: coef_min[1] is NaN"},
        {"coef_max long", {{0, 0}, {1, 1, 1}, std::nullopt}, 2, "pa", "pa: coef_max lists 3 bounds for 2 features"},
        {"coef_max NaN", {{0, 0}, {kNaN, 1}, std::nullopt}, 2, "sgd", "sgd: coef_max[0] is NaN"},
        // A NaN lower bound is reported before a wrong upper length.
        {"NaN before length", {{kNaN}, {1, 1}, std::nullopt}, 1, "sgd", "sgd: coef_min[0] is NaN"},
        {"lower +inf", {{0, kInf}, {kInf, kInf}, std::nullopt}, 2, "pa", "pa: coef_min[1] is inf (use -inf for no bound)"},
        {"upper -inf", {{-kInf, -kInf}, {-kInf, 1}, std::nullopt}, 2, "sgd", "sgd: coef_max[0] is -inf (use inf for no bound)"},
        {"crossed", {{1, 0}, {0.5, 1}, std::nullopt}, 2, "sgd", "sgd: coef_min[0] = 1 is above coef_max[0] = 0.5"},
        {"crossed later", {{0, 2.25}, {1, 1e-4}, std::nullopt}, 2, "pa", "pa: coef_min[1] = 2.25 is above coef_max[1] = 0.0001"},
        {"sum NaN", {{0, 0}, {1, 1}, kNaN}, 2, "sgd", "sgd: coef_sum must be finite, got NaN"},
        {"sum inf", {{0, 0}, {1, 1}, -kInf}, 2, "pa", "pa: coef_sum must be finite, got -inf"},
        {"sum within tolerance", {{0, 0}, {1, 1}, 2 + 1e-12}, 2, "sgd", nullptr},
        {"sum past tolerance", {{0, 0}, {1, 1}, 2 + 1e-10}, 2, "sgd",
         "sgd: coef_sum = 2.0000000001 is outside what the bounds allow, [0, 2]"},
        {"sum below", {{0, 0}, {1, 1}, -0.5}, 2, "pa", "pa: coef_sum = -0.5 is outside what the bounds allow, [0, 2]"},
        {"sum over one-sided bounds", {{-kInf, 0}, {1, 1}, 3}, 2, "sgd",
         "sgd: coef_sum = 3 is outside what the bounds allow, [-inf, 2]"},
        {"sum under unbounded", {{-kInf}, {kInf}, 1e300}, 1, "sgd", nullptr},
        {"equal bounds", {{0.5, 0.5}, {0.5, 0.5}, 1}, 2, "pa", nullptr},
        {"no features, no sum", {{}, {}, std::nullopt}, 0, "sgd", nullptr},
    };
    for (const auto& r : rows) {
        const auto msg = r.c.check(r.n, r.name);
        if (r.message == nullptr) {
            EXPECT_FALSE(msg.has_value()) << r.what << ": " << msg.value_or("");
        } else {
            ASSERT_TRUE(msg.has_value()) << r.what;
            EXPECT_EQ(*msg, r.message) << r.what;
        }
    }
}

// The shift found by bisection on g(t) = Σ a[i] clamp(v[i] − t a[i], B[i],
// C[i]) = sum, then the projection it gives.
std::vector<double> bisected(const Constraint& c, const std::vector<double>& v, const std::vector<double>& s) {
    const std::size_t n = v.size();
    std::vector<double> a(n), B(n), C(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = 1.0 / s[i];
        B[i] = c.lo[i] * s[i];
        C[i] = c.hi[i] * s[i];
    }
    const auto at = [&](double t, std::size_t i) { return std::min(C[i], std::max(B[i], v[i] - t * a[i])); };
    const auto g = [&](double t) {
        long double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += a[i] * at(t, i);
        return static_cast<double>(sum);
    };
    double lo = -1e6, hi = 1e6;
    for (int it = 0; it < 400; ++it) {
        const double mid = 0.5 * (lo + hi);
        (g(mid) > *c.sum ? lo : hi) = mid;
    }
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = at(0.5 * (lo + hi), i);
    return out;
}

TEST(ConstraintProject, TheEdgesOfTheRules) {
    EXPECT_EQ(projected({{0, 0, 0}, {1, 1, 1}, std::nullopt}, {-0.5, 0.3, 2}), (std::vector<double>{0, 0.3, 1}));
    // No breakpoints: h = 0, every coordinate free, τ = 5/3.
    const auto free3 = projected({{-kInf, -kInf, -kInf}, {kInf, kInf, kInf}, 1.0}, {1, 2, 3});
    EXPECT_DOUBLE_EQ(free3[0], -2.0 / 3);
    EXPECT_DOUBLE_EQ(free3[1], 1.0 / 3);
    EXPECT_DOUBLE_EQ(free3[2], 4.0 / 3);
    EXPECT_EQ(projected({{0, 0}, {kInf, kInf}, 1.0}, {0, 0}), (std::vector<double>{0.5, 0.5}));
    for (const auto& start : {std::vector<double>{0, 0}, {5, -3}, {-1e9, 1e9}, {1, 1}})
        EXPECT_EQ(projected({{0, 0}, {1, 1}, 2.0}, start), (std::vector<double>{1, 1}));
    for (double start : {-7.0, 0.0, 0.25, 3.0})
        EXPECT_EQ(projected({{-1}, {1}, 0.25}, {start}), std::vector<double>{0.25});
    // An empty list stays empty; a NaN value passes the clamps as NaN.
    EXPECT_TRUE(projected({{}, {}, 1.0}, {}).empty());
    const auto nan = projected({{0, 0}, {1, 1}, std::nullopt}, {kNaN, 2});
    EXPECT_TRUE(std::isnan(nan[0]));
    EXPECT_EQ(nan[1], 1.0);
}

TEST(ConstraintProject, ScaledBoundsHoldForTheRawCoefficients) {
    // Raw coefficient i is value / scale: bounds [0, 1] at scales 2 and 4
    // clamp the scaled values to [0, 2] and [0, 4].
    EXPECT_EQ(projected({{0, 0}, {1, 1}, std::nullopt}, {3, -1}, std::vector<double>{2, 4}),
              (std::vector<double>{2, 0}));
    // With a sum the raw values add up to it: scales 1 and 2, v = (0, 0),
    // no bounds, sum 1: x = −τ a with a = (1, 0.5), Σ a x = −τ (1 + 0.25) = 1.
    const auto x = projected({{-kInf, -kInf}, {kInf, kInf}, 1.0}, {0, 0}, std::vector<double>{1, 2});
    EXPECT_DOUBLE_EQ(x[0], 0.8);
    EXPECT_DOUBLE_EQ(x[1], 0.4);
    EXPECT_DOUBLE_EQ(x[0] / 1 + x[1] / 2, 1.0);
    // Unit scales give the unscaled projection bit for bit.
    const Constraint c{{-1, 0, -kInf}, {2, 0.5, 3}, 1.5};
    EXPECT_EQ(projected(c, {4, -2, 0.7}, std::vector<double>{1, 1, 1}), projected(c, {4, -2, 0.7}));
}

// Random constraints and starts: the breakpoint projection meets the
// bisection reference, and no small step along the constraint set comes
// nearer to the start (the projection is the nearest feasible point).
TEST(ConstraintProject, MatchesBisectionAndIsNearest) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.2, 3.0);
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = 1 + trial % 7;
        Constraint c;
        std::vector<double> v(n), s(n, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double a = 2 * z(gen), b = 2 * z(gen);
            c.lo.push_back(trial % 5 == 0 && i == 0 ? -kInf : std::min(a, b));
            c.hi.push_back(trial % 3 == 0 && i == n - 1 ? kInf : std::max(a, b) + 0.1);
            v[i] = 3 * z(gen);
            if (trial % 2) s[i] = u(gen);
        }
        double lo_sum = 0, hi_sum = 0;
        for (std::size_t i = 0; i < n; ++i) lo_sum += c.lo[i], hi_sum += c.hi[i];
        const double lo_end = std::isfinite(lo_sum) ? lo_sum : (std::isfinite(hi_sum) ? hi_sum - 10 : -5);
        const double hi_end = std::isfinite(hi_sum) ? hi_sum : lo_end + 10;
        c.sum = lo_end + (hi_end - lo_end) * std::uniform_real_distribution<double>(0.05, 0.95)(gen);
        ASSERT_FALSE(c.check(n, "sgd").has_value()) << trial;
        const std::vector<double> got = trial % 2 ? projected(c, v, s) : projected(c, v);
        const std::vector<double> want = bisected(c, v, s);
        double raw_sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << trial << " " << i;
            EXPECT_GE(got[i] / s[i], c.lo[i] - 1e-12) << trial;
            EXPECT_LE(got[i] / s[i], c.hi[i] + 1e-12) << trial;
            raw_sum += got[i] / s[i];
        }
        EXPECT_NEAR(raw_sum, *c.sum, 1e-9 * (1 + std::fabs(*c.sum))) << trial;
        // Moving weight between two coordinates along the sum, within the
        // bounds, never comes nearer to v.
        double dist = 0;
        for (std::size_t i = 0; i < n; ++i) dist += (got[i] - v[i]) * (got[i] - v[i]);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            for (double step : {1e-4, -1e-4}) {
                std::vector<double> w = got;
                w[i] += step * s[i];
                w[i + 1] -= step * s[i + 1];
                if (w[i] / s[i] < c.lo[i] || w[i] / s[i] > c.hi[i] || w[i + 1] / s[i + 1] < c.lo[i + 1] ||
                    w[i + 1] / s[i + 1] > c.hi[i + 1])
                    continue;
                double d2 = 0;
                for (std::size_t j = 0; j < n; ++j) d2 += (w[j] - v[j]) * (w[j] - v[j]);
                EXPECT_GE(d2, dist - 1e-9) << trial;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace tamsel
