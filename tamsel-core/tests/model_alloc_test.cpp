// The update path of the ridge and covariance models allocates nothing once
// warmed up (rows between solves, statistics that need no solve): every
// global allocation in this executable is counted, and a steady run of rows
// must add none.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "alloc_counter.hpp"
#include "ewcov_model.hpp"
#include "ewridge.hpp"

namespace {

using namespace tamsel;
using tamsel::testing::g_allocs;

std::vector<std::vector<double>> make_rows(std::size_t n, std::size_t k) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> x(k);
        for (std::size_t j = 0; j < k; ++j) x[j] = std::sin(0.37 * double(i * k + j));
        rows.push_back(std::move(x));
    }
    return rows;
}

// Rows after the first `warm` add no allocation.
template <class Step>
void expect_steady(std::size_t n_rows, std::size_t warm, Step&& step) {
    for (std::size_t i = 0; i < warm; ++i) step(i);
    const long before = g_allocs.load();
    for (std::size_t i = warm; i < n_rows; ++i) step(i);
    EXPECT_EQ(g_allocs.load() - before, 0);
}

TEST(ModelAllocations, RidgeRowsBetweenSolves) {
    const auto rows = make_rows(200, 3);
    for (bool windowed : {false, true}) {
        EwRidgeCfg cfg;
        cfg.n_features = 3;
        cfg.n_targets = 2;
        cfg.add_intercept = true;
        cfg.decay = Halflife{40.0};
        cfg.min_periods = 4;
        cfg.solve_every = 1e12;  // one solve, at the weight
        if (windowed) cfg.window = 30.0;
        EwRidge m(cfg);
        if (windowed) m.enforce_window_budget(window::kDefaultBudget);
        std::vector<TargetEntry> y(2);
        expect_steady(rows.size(), 100, [&](std::size_t i) {
            y[0] = target_entry(rows[i][0] + 2 * rows[i][1]);
            y[1] = target_entry(i % 5 == 0 ? NAN : rows[i][2]);
            m.update(rows[i], y, 1.0, 1.0);
        });
        EXPECT_TRUE(m.beta.has_value());
    }
}

TEST(ModelAllocations, CovarianceStatistics) {
    const auto rows = make_rows(200, 3);
    for (bool windowed : {false, true}) {
        EwCovCfg cfg;
        cfg.n_features = 3;
        cfg.decay = Halflife{40.0};
        cfg.stats = {EwCovStat::Mean, EwCovStat::Var, EwCovStat::Std, EwCovStat::Cov, EwCovStat::Corr};
        if (windowed) {
            cfg.window = 30.0;
        } else {
            cfg.stats.push_back(EwCovStat::LagCorr);
            cfg.lags = {1, 4};
        }
        EwCovModel m(cfg);
        if (windowed) m.enforce_window_budget(window::kDefaultBudget);
        expect_steady(rows.size(), 100, [&](std::size_t i) { m.update(rows[i], 1.0, 1.0); });
        EXPECT_GT(m.n_eff(), 0);
    }
}

}  // namespace
