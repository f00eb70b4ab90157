// The update path of every model kind allocates nothing once warmed up. A
// typed suite runs each kind twice: over its own configurations here, which
// reach its costly paths (the ridge's rows between solves and rows that
// solve, with its two inflation readings; covariance statistics with and
// without an inverse, and rows that recompute the principal components; the
// lasso's descent and selection, the rotations of recursive least squares,
// the robust losses' moments and solves, the class model's scores under each
// covariance structure; the Kalman filter, Holt smoothing and the sequential
// test; the change-point and hidden Markov models; k-means rows with folds and
// split/merge passes, and micro-cluster rows that create, evict and prune
// micro-clusters; the online learners with their scaler, AdaGrad sums and
// projections; marginal rows with lags, bins, a window or held for a sharded
// flush; the equicorrelations and their likelihood, the realised-covariance
// rings, and the correlation-change spans, windows and permutation draws),
// and over the models and rows of its sample (*_sample.hpp), as the kind
// tests build them. Every heap allocation in this executable is counted, and
// a steady run of rows must add none. A new kind joins with one line in
// `Kinds` and its `configurations`.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/alloc_counter.hpp"
#include "bocpd_sample.hpp"
#include "corrchange_sample.hpp"
#include "deco_sample.hpp"
#include "ewclass_sample.hpp"
#include "ewcov_model_sample.hpp"
#include "ewridge_sample.hpp"
#include "ftrl_sample.hpp"
#include "hmm_sample.hpp"
#include "holt_sample.hpp"
#include "kalman_sample.hpp"
#include "kmeans_sample.hpp"
#include "lasso_sample.hpp"
#include "live_model_types.hpp"
#include "marginal_sample.hpp"
#include "micro_sample.hpp"
#include "pa_sample.hpp"
#include "rcov_sample.hpp"
#include "rls_sample.hpp"
#include "robust_sample.hpp"
#include "seqtest_sample.hpp"
#include "sgd_sample.hpp"
#include "model_test_support.hpp"
#include "core/bocpd.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewclass.hpp"
#include "core/hmm.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/lasso.hpp"
#include "core/marginal.hpp"
#include "core/rcov.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "core/ftrl.hpp"
#include "core/pa.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"
#include "testing/numbers.hpp"

namespace {

using namespace tamsel;
using tamsel::testing::allocations_of;

std::vector<std::vector<double>> make_rows(std::size_t n, std::size_t k) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> x(k);
        for (std::size_t j = 0; j < k; ++j) x[j] = std::sin(0.37 * double(i * k + j));
        rows.push_back(std::move(x));
    }
    return rows;
}

using tamsel::testing::kInf;

// The counter sees each way storage is made: operator new, the C functions,
// and Eigen's own storage (which calls malloc directly).
TEST(ModelAllocations, CounterSeesEveryAllocator) {
    std::unique_ptr<std::vector<double>> boxed;
    EXPECT_GE(allocations_of([&] { boxed = std::make_unique<std::vector<double>>(64); }), 2);
    // Kept, so that the compiler cannot drop an allocation it sees freed unused.
    void* volatile raw = nullptr;
    EXPECT_EQ(allocations_of([&] { raw = std::malloc(64); }), 1);
    std::free(raw);
    Eigen::MatrixXd m;
    EXPECT_EQ(allocations_of([&] {
                  m.resize(16, 16);
                  m.setZero();
              }),
              1);
    EXPECT_EQ(boxed->size(), 64u);
}

// Rows after the first `warm` add no allocation.
template <class Step>
void expect_steady(std::size_t n_rows, std::size_t warm, Step&& step) {
    for (std::size_t i = 0; i < warm; ++i) step(i);
    EXPECT_EQ(allocations_of([&] { for (std::size_t i = warm; i < n_rows; ++i) step(i); }), 0);
}

// Each kind's own configurations, run row by row past their warm-up: the
// options that reach different paths of its update.
template <class K>
void configurations();

// Three features and two targets, solved once, when the weight is reached.
EwRidgeCfg solved_once(bool windowed) {
    EwRidgeCfg cfg;
    cfg.n_features = 3;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.decay = Halflife{40.0};
    cfg.min_periods = 4;
    cfg.solve_every = 1e12;
    if (windowed) cfg.window = 30.0;
    return cfg;
}

void ridge_rows_between_solves() {
    const auto rows = make_rows(200, 3);
    for (bool windowed : {false, true}) {
        EwRidge m(solved_once(windowed));
        // The readiness gate reads the inflation table on every row, and the
        // row's error inflation needs the solved systems kept.
        m.keep_factor = true;
        if (windowed) m.enforce_window_budget(window::kDefaultBudget);
        std::vector<TargetEntry> y(2);
        std::vector<double> table, inflation;
        expect_steady(rows.size(), 100, [&](std::size_t i) {
            y[0] = target_entry(rows[i][0] + 2 * rows[i][1]);
            y[1] = target_entry(i % 5 == 0 ? NAN : rows[i][2]);
            m.update(rows[i], y, 1.0, 1.0);
            m.inflation_table(table);
            m.error_inflation(rows[i], inflation);
        });
        EXPECT_TRUE(m.beta.has_value());
        // The readings were made, not skipped.
        ASSERT_EQ(inflation.size(), 2u);
        EXPECT_TRUE(std::isfinite(table[0]));
        EXPECT_TRUE(std::isfinite(inflation[0]));
    }
}

void covariance_statistics() {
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
        expect_steady(rows.size(), 100, [&](std::size_t i) { m.update(rows[i], {}, 1.0, 1.0); });
        EXPECT_GT(m.n_eff(), 0);
    }
}

// Every row solves: `lam` and an infinite half-life (whose default cadence
// is every row), with and without standardisation, a grid of ridge values
// over feature sets of different sizes, a constant column that
// standardisation drops, gaps in the targets, a decaying prior pulled toward
// given coefficients, a slow twin, and a window; each with and without the
// factored systems kept.
void ridge_rows_that_solve() {
    using Options = std::function<void(EwRidgeCfg&)>;
    const auto every_row = [](Decay d) {
        return [d](EwRidgeCfg& c) {
            c.decay = d;
            c.solve_every = ewridge_default_solve_every(d);
        };
    };
    const Options lam = every_row(Lam{0.98});
    const Options flat = every_row(Halflife{kInf});
    const std::vector<std::pair<std::string, Options>> cases = {
        {"lam", lam},
        {"lam, standardised", [&](EwRidgeCfg& c) { lam(c); c.standardize = true; }},
        {"infinite half-life", flat},
        {"infinite half-life, standardised", [&](EwRidgeCfg& c) { flat(c); c.standardize = true; }},
        {"lam, standardised grid",
         [&](EwRidgeCfg& c) {
             lam(c);
             c.standardize = true;
             c.ridge = {1e-3, 1.0};
             c.feature_sets = {{"all", {0, 1, 2, 3}}, {"one", {1}}, {"pair", {0, 3}}};
         }},
        {"lam, decaying prior toward coefficients, pairwise gaps",
         [&](EwRidgeCfg& c) {
             lam(c);
             c.ridge_decay = true;
             c.coef_prior = std::vector<std::vector<double>>(2, std::vector<double>(5, 0.1));
             c.target_gaps = TargetGaps::Pairwise;
         }},
        {"infinite half-life, slow twin",
         [&](EwRidgeCfg& c) {
             flat(c);
             c.session_shrink = 0.5;
             c.long_halflife = 100.0;
         }},
        {"infinite half-life, window", [&](EwRidgeCfg& c) { flat(c); c.window = 30.0; }},
    };
    auto rows = make_rows(200, 4);
    for (auto& x : rows) x[3] = 1.0;  // constant: no variance
    for (const auto& [name, options] : cases) {
        for (bool keep : {false, true}) {
            // Error tracking keeps each solve's factored system.
            SCOPED_TRACE(name + (keep ? ", keeping the factors" : ""));
            EwRidgeCfg cfg;
            cfg.n_features = 4;
            cfg.n_targets = 2;
            cfg.add_intercept = true;
            cfg.min_periods = 4;
            options(cfg);
            EwRidge m(cfg);
            m.keep_factor = keep;
            if (cfg.window) m.enforce_window_budget(window::kDefaultBudget);
            std::vector<TargetEntry> y(2);
            std::vector<double> table, inflation;
            expect_steady(rows.size(), 100, [&](std::size_t i) {
                y[0] = target_entry(rows[i][0] + 2 * rows[i][1]);
                y[1] = target_entry(i % 5 == 0 ? NAN : rows[i][2]);
                m.update(rows[i], y, 1.0, 1.0);
                m.inflation_table(table);
                m.error_inflation(rows[i], inflation);
            });
            EXPECT_EQ(m.rows_since_solve, 0u);
            EXPECT_EQ(std::isfinite(inflation[0]), keep);
            ASSERT_TRUE(m.beta.has_value());
            EXPECT_TRUE(std::isfinite((*m.beta)[0][1]));
        }
    }
}

// Partial correlations and the Mahalanobis distance invert the co-moments on
// every row; principal components recomputed on every row and on a cadence.
void covariance_rows_that_solve() {
    struct Case {
        std::string name;
        std::vector<EwCovStat> stats;
        std::uint64_t pca;
        std::uint64_t pca_every;
        bool windowed;
    };
    const std::vector<Case> cases = {
        {"partial_corr, mahal", {EwCovStat::PartialCorr, EwCovStat::Mahal}, 0, 1, false},
        {"partial_corr, mahal, window", {EwCovStat::PartialCorr, EwCovStat::Mahal}, 0, 1, true},
        {"pca every row", {EwCovStat::Mean}, 2, 1, false},
        {"pca every third row", {EwCovStat::Corr}, 3, 3, false},
        {"pca every row, window", {}, 3, 1, true},
        {"all of them", {EwCovStat::Cov, EwCovStat::PartialCorr, EwCovStat::Mahal}, 1, 2, false},
    };
    const auto rows = make_rows(200, 3);
    for (const Case& c : cases) {
        EwCovCfg cfg;
        cfg.n_features = 3;
        cfg.decay = Halflife{40.0};
        cfg.stats = c.stats;
        cfg.precision_prior = 1e-3;
        cfg.pca = c.pca;
        cfg.pca_every = c.pca_every;
        if (c.windowed) {
            cfg.window = 30.0;
        } else if (c.pca == 0) {
            cfg.mahal_quantiles = {0.5, 0.9};
        }
        SCOPED_TRACE(c.name);
        EwCovModel m(cfg);
        if (c.windowed) m.enforce_window_budget(window::kDefaultBudget);
        expect_steady(rows.size(), 100, [&](std::size_t i) { m.update(rows[i], {}, 1.0, 1.0); });
        const auto out = m.predict(rows[0], {}, 0.0).pred;
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(std::isfinite(out.back()));
        EXPECT_EQ(m.pca.has_value(), c.pca > 0);
    }
}

// Rows around a few wandering centres with strays, so that clusters fold,
// far rows gather and passes merge or revive; micro-clusters are made,
// absorbed, evicted at the cap and pruned.
std::vector<std::vector<double>> cluster_rows(std::size_t n) {
    std::vector<std::vector<double>> rows = make_rows(n, 3);
    for (std::size_t i = 0; i < n; ++i) {
        const double shift = 4.0 * static_cast<double>(i % 3) + 0.01 * static_cast<double>(i % 50);
        rows[i][0] += shift;
        rows[i][1] -= shift;
        if (i % 13 == 0) rows[i][2] += 30.0;
    }
    return rows;
}

template <>
void configurations<EwRidge>() {
    ridge_rows_between_solves();
    ridge_rows_that_solve();
}

template <>
void configurations<EwCovModel>() {
    covariance_statistics();
    covariance_rows_that_solve();
}

template <>
void configurations<KMeans>() {
    const auto rows = cluster_rows(600);
    KMeansCfg cfg;
    cfg.n_features = 3;
    cfg.k = 4;
    cfg.decay = Halflife{20.0};
    cfg.warm_rows = 30;
    cfg.update_every = 3;
    cfg.split_merge_every = 15;
    cfg.split_merge = 2.0;
    cfg.dead_frac = 0.3;
    KMeans m(cfg);
    expect_steady(rows.size(), 100, [&](std::size_t i) {
        m.update(rows[i], {}, 1.0, 1.0);
        m.predict(rows[i], {}, 1.0);
    });
    EXPECT_EQ(m.clusters.size(), 4u);
    EXPECT_GT(m.n_merges + m.n_dead, 0u);
}

template <>
void configurations<Micro>() {
    const auto rows = cluster_rows(1500);
    for (bool adaptive : {true, false}) {
        MicroCfg cfg;
        cfg.n_features = 3;
        cfg.decay = Halflife{15.0};
        cfg.eps = 0.3;
        cfg.beta_mu = 2.0;
        cfg.max_clusters = 4;
        cfg.prune_every = 40;
        if (!adaptive) cfg.macro_link = 2.0;
        Micro m(cfg);
        expect_steady(rows.size(), 500, [&](std::size_t i) {
            m.update(rows[i], {}, 1.0, i % 7 == 0 ? 3.0 : 1.0);
            m.predict(rows[i], {}, 1.0);
        });
        EXPECT_GT(m.n_evicted, 0u);
        EXPECT_GT(m.n_pruned, 0u);
        EXPECT_GT(m.n_clusters, 0u);
    }
}

// Two targets, the second missing on every fifth row.
void targets_of(const std::vector<double>& x, std::size_t i, std::vector<TargetEntry>& y) {
    y[0] = target_entry(x[0] + 2 * x[1] + (i % 7 == 3 ? 9.0 : 0.0));
    y[1] = target_entry(i % 5 == 0 ? NAN : x[2] - x[0]);
}

// Solved on every row and on a cadence; a window; pairwise gaps.
template <>
void configurations<Lasso>() {
    const tamsel::testing::EdgeCase<LassoCfg> cases[] = {
        {"every row", [](LassoCfg&) {}},
        {"a cadence", [](LassoCfg& c) { c.solve_every = 5; c.decay = Halflife{40.0}; }},
        {"a window", [](LassoCfg& c) { c.window = 30.0; }},
        {"a window of every third row, a selection half-life", [](LassoCfg& c) {
             c.window = 30.0;
             c.window_every = 3;
             c.select_halflife = 10.0;
         }},
        {"pairwise, no intercept, elastic", [](LassoCfg& c) {
             c.target_gaps = TargetGaps::Pairwise;
             c.add_intercept = false;
             c.l1_ratio = 0.5;
         }},
    };
    const auto rows = make_rows(200, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LassoCfg cfg;
        cfg.n_features = 3;
        cfg.n_targets = 2;
        cfg.add_intercept = true;
        cfg.decay = Lam{0.98};
        cfg.lasso_path = {0.5, 0.1, 0.0};
        cfg.min_periods = 4;
        c.edit(cfg);
        Lasso m(cfg);
        if (cfg.window) m.enforce_window_budget(window::kDefaultBudget);
        std::vector<TargetEntry> y(2);
        expect_steady(rows.size(), 100, [&](std::size_t i) {
            targets_of(rows[i], i, y);
            m.update(rows[i], y, 1.0, 1.0);
        });
        ASSERT_TRUE(m.beta.has_value());
        EXPECT_TRUE(std::isfinite((*m.beta)[0][2][1]));
    }
}

template <>
void configurations<Rls>() {
    const auto rows = make_rows(200, 3);
    RlsCfg cfg;
    cfg.n_features = 3;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.decay = Halflife{30.0};
    Rls m(cfg);
    std::vector<TargetEntry> y(2);
    expect_steady(rows.size(), 10, [&](std::size_t i) {
        targets_of(rows[i], i, y);
        m.update(rows[i], y, 1.0, 1.0);
    });
    EXPECT_TRUE(std::isfinite(m.beta[1][3]));
}

// Both losses, solved on every row and on a cadence, standardised or not.
template <>
void configurations<Robust>() {
    const auto rows = make_rows(300, 3);
    for (bool quantile : {false, true})
        for (bool standardize : {false, true})
            for (double every : {0.0, 4.0}) {
                SCOPED_TRACE((quantile ? "quantile" : "huber") + std::string(standardize ? ", standardised" : "") +
                             (every > 0 ? ", a cadence" : ""));
                RobustCfg cfg;
                cfg.n_features = 3;
                cfg.n_targets = 2;
                cfg.add_intercept = !standardize;
                cfg.decay = Halflife{50.0};
                if (quantile) cfg.loss.value = RobustLoss::Quantile{0.8};
                cfg.standardize = standardize;
                cfg.solve_every = every;
                cfg.min_periods = 4;
                Robust m(cfg);
                std::vector<TargetEntry> y(2);
                expect_steady(rows.size(), 100, [&](std::size_t i) {
                    targets_of(rows[i], i, y);
                    m.update(rows[i], y, 1.0, 1.0);
                });
                ASSERT_TRUE(m.beta.has_value());
                EXPECT_TRUE(std::isfinite((*m.beta)[0][1]));
            }
}

// Each covariance structure, with and without a window; rows of every
// class, unlabelled ones among them.
template <>
void configurations<EwClass>() {
    const auto rows = make_rows(300, 3);
    for (Covariance structure : {Covariance::Full, Covariance::Shared, Covariance::Diagonal})
        for (bool windowed : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(structure)) + (windowed ? ", a window" : ""));
            EwClassCfg cfg;
            cfg.n_features = 3;
            cfg.n_classes = 3;
            cfg.decay = Halflife{50.0};
            cfg.precision_prior = 0.01;
            cfg.covariance = structure;
            if (windowed) cfg.window = 40.0;
            EwClass m(cfg);
            if (windowed) m.enforce_window_budget(window::kDefaultBudget);
            std::vector<TargetEntry> y(1);
            double last = NAN;
            expect_steady(rows.size(), 100, [&](std::size_t i) {
                y[0] = TargetEntry{i % 4 != 3, static_cast<double>(i % 3)};
                last = m.update(rows[i], y, 1.0, 1.0).pred[1];
            });
            EXPECT_TRUE(std::isfinite(last));
            EXPECT_EQ(m.solve_failures, 0u);
        }
}

// Change-point rows, once the hypotheses have settled: every emission, with
// pruning, with truncation at a few hypotheses, and rows that fail (a hazard
// of 1 read from the row) between rows that learn.
template <>
void configurations<Bocpd>() {
    struct Case {
        std::string name;
        BocpdEmission emission;
        double prune_below;
        std::uint64_t max_run;
    };
    const std::vector<Case> cases = {
        {"full, pruned", BocpdEmission::Gaussian, 1e-4, 10000},
        {"independent, truncated", BocpdEmission::Diag, 0.0, 12},
        {"tempered, pruned and truncated", BocpdEmission::Robust, 1e-6, 40},
    };
    auto rows = make_rows(400, 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if ((i / 50) % 2 == 1) rows[i][0] += 4.0;  // a jump every fifty rows
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BocpdCfg cfg;
        cfg.n_features = 3;
        cfg.emission = c.emission;
        cfg.robust_beta = c.emission == BocpdEmission::Robust ? 0.3 : 0.0;
        cfg.hazard_from_row = true;
        cfg.hazard = 50.0;
        cfg.prune_below = c.prune_below;
        cfg.max_run = c.max_run;
        Bocpd m(cfg);
        std::vector<TargetEntry> y(1);
        expect_steady(rows.size(), 200, [&](std::size_t i) {
            y[0] = TargetEntry{i % 7 == 0, 1.0};
            m.update(rows[i], y, 1.0, 1.0);
        });
        EXPECT_GT(m.solve_failures, 0u);
        EXPECT_TRUE(std::isfinite(m.predict(rows[0], {}, 0.0).pred[0]));
    }
}

// Hidden Markov rows once seeded: every covariance form, learning (every row
// refactors) and frozen, counted transitions and time-varying ones, and
// weightless rows between.
template <>
void configurations<Hmm>() {
    struct Case {
        std::string name;
        Covariance covariance;
        bool learn;
        bool tvtp;
    };
    const std::vector<Case> cases = {
        {"full", Covariance::Full, true, false},
        {"full, frozen", Covariance::Full, false, true},
        {"shared", Covariance::Shared, true, true},
        {"diagonal", Covariance::Diagonal, true, false},
    };
    const auto rows = make_rows(300, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HmmCfg cfg;
        cfg.n_features = 3;
        cfg.k = 3;
        cfg.decay = Halflife{60.0};
        cfg.covariance = c.covariance;
        cfg.precision_prior = 0.01;
        cfg.learn = c.learn;
        cfg.warm_rows = 20;
        if (!c.learn) {
            cfg.means = std::vector<double>{-0.5, 0, 0.5, 0, 0.5, -0.5, 0.5, 0.5, 0};
            cfg.covs = std::vector<double>(27, 0.0);
            for (std::size_t s = 0; s < 3; ++s)
                for (std::size_t j = 0; j < 3; ++j) (*cfg.covs)[s * 9 + j * 4] = 0.3;
        }
        if (c.tvtp) cfg.tvtp = std::pair{std::vector<double>(9, 0.1), std::vector<double>(9, -0.2)};
        Hmm m(cfg);
        std::vector<TargetEntry> y(1);
        expect_steady(rows.size(), 100, [&](std::size_t i) {
            y[0] = target_entry(rows[i][1]);
            m.update(rows[i], y, 1.0, i % 9 == 0 ? 0.0 : 1.0);
        });
        EXPECT_TRUE(m.seeded);
        EXPECT_TRUE(std::isfinite(m.predict(rows[0], y, 0.0).pred.back()));
    }
}

// Standardised with an intercept; a shared covariance with reversion and
// given noise on raw features; without an intercept under a fixed variance.
// Every row scores first and reads the coefficients' weights.
template <>
void configurations<Kalman>() {
    const auto rows = make_rows(200, 3);
    std::vector<KalmanCfg> cfgs(3);
    for (KalmanCfg& c : cfgs) {
        c.n_features = 3;
        c.n_targets = 2;
        c.add_intercept = true;
        c.decay = Halflife{40.0};
        c.halflife = {30.0};
        c.min_periods = 4;
    }
    cfgs[1].share_p = true;
    cfgs[1].standardize = false;
    cfgs[1].q = std::vector<double>{0.01, 0.0, 0.02, 0.0};
    cfgs[1].revert_halflife = {kInf, 20.0, kInf, 50.0};
    cfgs[2].add_intercept = false;
    cfgs[2].obs_var = 0.5;
    for (const KalmanCfg& cfg : cfgs) {
        Kalman m(cfg);
        std::vector<TargetEntry> y(2);
        std::vector<double> weights;
        expect_steady(rows.size(), 100, [&](std::size_t i) {
            y[0] = target_entry(rows[i][0] + 2 * rows[i][1]);
            y[1] = target_entry(i % 5 == 0 ? NAN : rows[i][2]);
            m.predict(rows[i], y, 1.0);
            m.update(rows[i], y, 1.0, i % 7 == 0 ? 0.0 : 1.0);
            m.target_weights(weights);
        });
        EXPECT_TRUE(std::isfinite(m.predict(rows[0], y, 1.0).pred[0]));
    }
}

// Targets that are missing on every third row of the second; Holt steps
// with and without elapsed time and reads its target weights.
void holt_targets(const std::vector<std::vector<double>>& rows, std::size_t i, std::vector<TargetEntry>& y) {
    y[0] = target_entry(rows[i][0]);
    y[1] = target_entry(i % 3 == 0 ? NAN : rows[i][1]);
}

template <>
void configurations<Holt>() {
    const auto rows = make_rows(200, 2);
    HoltCfg hc;
    hc.n_targets = 2;
    hc.level_halflife = 10.0;
    hc.trend_halflife = 40.0;
    Holt holt(hc);
    std::vector<TargetEntry> y(2);
    std::vector<double> weights;
    expect_steady(rows.size(), 100, [&](std::size_t i) {
        holt_targets(rows, i, y);
        holt.predict({}, y, 1.0);
        holt.update({}, y, i % 4 == 0 ? 0.0 : 1.0, 1.0);
        holt.target_weights(weights);
    });
    EXPECT_TRUE(std::isfinite(holt.predict({}, y, 1.0).pred[1]));
}

template <>
void configurations<SeqTest>() {
    const auto rows = make_rows(200, 2);
    SeqTestCfg sc;
    sc.n_targets = 2;
    SeqTest seq(sc);
    std::vector<TargetEntry> y(2);
    expect_steady(rows.size(), 100, [&](std::size_t i) {
        holt_targets(rows, i, y);
        seq.predict({}, y, 1.0);
        seq.update({}, y, 1.0, 1.0);
    });
    EXPECT_GT(seq.n_pos[0] + seq.n_neg[0], 100.0);
}

// The online learners: every row learns and scores, with the scaler, the
// AdaGrad sums and a projection onto bounds with a sum, under decay. The
// first target is binary, the second missing on every fifth row.
const Constraint kBounded{{-1, 0, -kInf}, {1, kInf, 2}, 0.5};

// Three features and two targets with an intercept, under a half-life.
template <class Cfg>
Cfg online_cfg() {
    Cfg cfg;
    cfg.n_features = 3;
    cfg.n_targets = 2;
    cfg.add_intercept = true;
    cfg.decay = Halflife{40.0};
    return cfg;
}

template <class M>
void expect_online_steady(M& m) {
    const auto rows = make_rows(200, 3);
    std::vector<TargetEntry> y(2);
    expect_steady(rows.size(), 100, [&](std::size_t i) {
        y[0] = target_entry(rows[i][0] - rows[i][1] > 0 ? 1.0 : 0.0);
        y[1] = target_entry(i % 5 == 0 ? NAN : rows[i][2]);
        m.update(rows[i], y, 1.0, 1.0);
        m.predict(rows[i], y, 0.5);
    });
    EXPECT_TRUE(std::isfinite(m.predict(rows[0], y, 0.0).pred[1]));
}

template <>
void configurations<Sgd>() {
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "sgd, scaled" : "sgd");
        SgdCfg cfg = online_cfg<SgdCfg>();
        cfg.schedule = {LearningRate::AdaGrad{}};
        cfg.scale_features = scaled;
        cfg.constraint = kBounded;
        Sgd m(cfg);
        expect_online_steady(m);
    }
}

template <>
void configurations<Pa>() {
    PaCfg cfg = online_cfg<PaCfg>();
    cfg.constraint = kBounded;
    Pa m(cfg);
    expect_online_steady(m);
}

template <>
void configurations<Ftrl>() {
    FtrlCfg cfg = online_cfg<FtrlCfg>();
    cfg.l1 = 0.01;
    Ftrl m(cfg);
    expect_online_steady(m);
}

// Pair moments alone, with lags and their rings, with bins learned (after
// the warm-up) or fixed under a decay fast enough to write the scale out,
// with a window; and rows held for a sharded flush, the flushes at the held
// limit reusing the batch's buffers.
template <>
void configurations<Marginal>() {
    using Options = std::function<void(MarginalCfg&)>;
    const std::vector<std::pair<std::string, Options>> cases = {
        {"pairs", [](MarginalCfg&) {}},
        {"lags with cross terms",
         [](MarginalCfg& c) {
             c.lags = {1, 2, 5};
             c.cross_lags = std::vector<std::uint64_t>{5};
         }},
        {"bins learned",
         [](MarginalCfg& c) {
             c.bins = BinCfg{};
             c.bins->n_bins = 4;
             c.bins->warm_rows = 50;
         }},
        {"bins fixed, fast decay",
         [](MarginalCfg& c) {
             c.decay = Lam{0.1};
             c.bins = BinCfg{};
             c.bins->edges = std::vector<std::vector<double>>{{0.0}, {-0.5, 0.5}, {}};
         }},
        {"window", [](MarginalCfg& c) { c.window = 30.0; }},
    };
    const auto rows = make_rows(700, 3);
    for (const auto& [name, options] : cases) {
        for (std::uint64_t shards : {1u, 3u}) {
            SCOPED_TRACE(name + (shards > 1 ? ", sharded" : ""));
            MarginalCfg cfg;
            cfg.n_features = 3;
            cfg.n_targets = 2;
            cfg.decay = Halflife{40.0};
            cfg.min_periods = {1.0, 1.0};
            options(cfg);
            Marginal m(cfg);
            if (cfg.window) m.enforce_window_budget(window::kDefaultBudget);
            const ShardRunner runner{shards, {}};
            std::vector<TargetEntry> y(2);
            expect_steady(rows.size(), 300, [&](std::size_t i) {
                y[0] = target_entry(rows[i][0] - rows[i][2]);
                y[1] = target_entry(i % 5 == 0 ? NAN : rows[i][1]);
                m.push_row(rows[i], y, 1.0, 1.0, runner);
            });
            m.flush_held(runner, false);
            EXPECT_GT(m.pair_row(0, 0).n_eff, 0);
            EXPECT_EQ(m.bins.has_value() && m.bins->hist.has_value(), cfg.bins.has_value());
        }
    }
}

// Blocked and unblocked, under both dynamics: every row standardises,
// observes, factors the block matrix and learns.
template <>
void configurations<Deco>() {
    const auto rows = make_rows(200, 4);
    for (const bool blocked : {true, false}) {
        DecoCfg cfg;
        cfg.n_features = 4;
        cfg.decay = Halflife{40.0};
        if (blocked) {
            cfg.blocks = {{0, 2}, {1, 3}};
        } else {
            cfg.dynamics = DecoDynamics::Linear;
            cfg.alpha = 0.1;
            cfg.beta = 0.8;
        }
        Deco m(cfg);
        expect_steady(rows.size(), 100, [&](std::size_t i) { m.update(rows[i], {}, 1.0, 1.0); });
        const auto out = m.predict(rows[0], {}, 0.0).pred;
        EXPECT_TRUE(std::isfinite(out.back()));
    }
}

// The kernel's head, tail and lag rings turning over, the pre-averaging
// window sliding, and the strided accumulators.
template <>
void configurations<Rcov>() {
    const auto rows = make_rows(300, 3);
    for (const RcovKind kind : {RcovKind::Kernel, RcovKind::Preavg, RcovKind::Plain}) {
        RcovCfg cfg;
        cfg.n_features = 3;
        cfg.kind = kind;
        cfg.block_rows = 60;
        cfg.jitter = 3;
        cfg.noise_stride = 4;
        Rcov m(cfg);
        expect_steady(rows.size(), 150, [&](std::size_t i) { m.update(rows[i], {}, 1.0, 1.0); });
        EXPECT_EQ(m.n, 300u);
        EXPECT_TRUE(m.close_block().rcov.has_value());
    }
}

// Windows that draw a permutation critical value every few rows, with and
// without reset; monitors that test at the end of every span.
template <>
void configurations<CorrChange>() {
    const auto rows = make_rows(300, 3);
    struct Case {
        const char* name;
        void (*edit)(CorrChangeCfg&);
    };
    const Case cases[] = {
        {"window", [](CorrChangeCfg&) {}},
        {"window, linf, reset", [](CorrChangeCfg& c) { c.norm = ChangeNorm::LInf; c.reset = true; c.alpha = 0.5; }},
        {"monitor", [](CorrChangeCfg& c) { c.kind = CorrChangeKind::Monitor; c.span_rows = 12; }},
        {"scalar monitor",
         [](CorrChangeCfg& c) {
             c.kind = CorrChangeKind::Monitor;
             c.span_rows = 12;
             c.scalar = true;
             c.decay = Halflife{30.0};
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CorrChangeCfg cfg;
        cfg.n_features = 3;
        cfg.kind = CorrChangeKind::Window;
        cfg.span_rows = 8;
        cfg.n_perm = 25;
        cfg.permute_every = 3;
        cfg.perm_block = 2;
        tc.edit(cfg);
        CorrChange m(cfg);
        std::size_t reports = 0;
        expect_steady(rows.size(), 150, [&](std::size_t i) {
            reports += std::isfinite(m.update(rows[i], {}, 1.0, 1.0).pred[0]);
        });
        EXPECT_GT(reports, 10u);
    }
}

// ---- every kind ----

using Kinds = tamsel::testing::EveryLiveModel;

struct KindNames {
    template <class K>
    static std::string GetName(int) {
        return tamsel::testing::KindSample<K>::name;
    }
};

template <class K>
class KindAllocations : public ::testing::Test {};
TYPED_TEST_SUITE(KindAllocations, Kinds, KindNames);

TYPED_TEST(KindAllocations, ItsConfigurationsAllocateNothingOnceWarm) { configurations<TypeParam>(); }

// A k-means model makes room for its warm-up as the rows arrive, doubling up
// to the whole warm-up: it holds room for at most twice the rows it has seen,
// and buffering allocates on few rows, in a copy made mid-warm-up (which
// holds no spare room) as well as in the model built.
TEST(ModelAllocations, KMeansGrowsItsWarmUpOnFewRows) {
    const auto rows = cluster_rows(2000);
    KMeansCfg cfg;
    cfg.n_features = 3;
    cfg.k = 4;
    cfg.warm_rows = 2000;
    KMeans m(cfg);
    long allocating_rows = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        if (i == 1000) m = KMeans(m);
        if (allocations_of([&] { m.update(rows[i], {}, 1.0, 1.0); }) != 0) ++allocating_rows;
        ASSERT_LE(m.buf.capacity(), 2 * m.buf.size()) << "row " << i;
    }
    EXPECT_TRUE(m.clusters.empty());
    EXPECT_EQ(m.buf.size(), rows.size() - 1);
    // Rows 0, 1, 2, 4, ..., 512, and the first after the copy.
    EXPECT_EQ(allocating_rows, 12);
}

// A count of hypotheses or micro-clusters that keeps reaching new highs
// allocates on few rows: storage is made in batches that double.
TEST(ModelAllocations, GrowingCountsAllocateOnFewRows) {
    struct Case {
        const char* name;
        std::function<std::function<void(std::size_t)>()> make;
        long most_rows;
    };
    const auto rows = cluster_rows(2000);
    const std::vector<Case> cases = {
        {"bocpd, nothing pruned",
         [&] {
             BocpdCfg cfg;
             cfg.n_features = 3;
             cfg.prune_below = 0.0;
             cfg.max_run = 4096;
             auto m = std::make_shared<Bocpd>(cfg);
             return std::function<void(std::size_t)>([m, &rows](std::size_t i) { m->update(rows[i], {}, 1.0, 1.0); });
         },
         40},
        {"micro, a new micro-cluster each row",
         [&] {
             MicroCfg cfg;
             cfg.n_features = 3;
             cfg.decay = Halflife{1e9};
             cfg.eps = 1e-9;
             cfg.max_clusters = 1000;
             cfg.prune_every = 1000000;
             auto m = std::make_shared<Micro>(cfg);
             return std::function<void(std::size_t)>([m, &rows](std::size_t i) { m->update(rows[i], {}, 1.0, 1.0); });
         },
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = c.make();
        long allocating_rows = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (allocations_of([&] { step(i); }) != 0) ++allocating_rows;
        }
        EXPECT_LE(allocating_rows, c.most_rows);
    }
}

// Each model of the kind's sample, as the kind tests build it, scores and
// learns the sample's rows without allocating once warmed up. The warm-up is
// long, for what these samples do before they settle: the k-means sample
// takes its warm-up storage at its first row but allocates when it seeds,
// after 1000 rows; the change-point samples grow their run hypotheses, and
// the micro-cluster samples their distances between potential
// micro-clusters, in batches that double, when a count outgrows the last
// batch (with these rows, not after row 2500; other rows may reach one
// later).
TYPED_TEST(KindAllocations, ItsSampleModelsAllocateNothingOnceWarm) {
    using S = tamsel::testing::KindSample<TypeParam>;
    const std::vector<tamsel::testing::Row> rows = S::rows(3000, 41);
    const std::vector<TypeParam> models = S::restorable();
    for (std::size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE("sample model " + std::to_string(k));
        TypeParam m = models[k];
        expect_steady(rows.size(), 2500, [&](std::size_t i) {
            tamsel::testing::score(m, rows[i]);
            tamsel::testing::learn(m, rows[i]);
        });
    }
}

}  // namespace
