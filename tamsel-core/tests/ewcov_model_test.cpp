// The `ew_cov` model against closed forms computed here over the stored rows:
// exponentially weighted population statistics of the rows before each row,
// partial correlations and Mahalanobis distances from a dense inverse,
// principal components from a dense eigendecomposition; the output names, the
// restore of run tracking and lag records. Its configuration rules and the
// saved shapes it refuses are tabled in ewcov_model_sample.hpp, for the tests
// every kind runs (model_kinds_test.cpp).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/ewcov_model.hpp"
#include "ewcov_model_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel {
namespace {

using namespace testing::cov;
using testing::kInf;
using testing::kNaN;
using testing::learn;
using testing::Row;

// Weighted population moments of rows [from, t) as the state before row t
// holds them: row r weighs w_r × 2^(−(clock_{t−1} − clock_r)/h).
struct Reference {
    // Both are decayed to the clock of row t−1. The ratio first / w is the share by which the
    // precision prior has faded.
    double w = 0, first = 0;  // total weight, the oldest row's weight
    Eigen::VectorXd mean;
    Eigen::MatrixXd cov;
};

// Sums directly over the stored rows, with no recursion, so it shares no arithmetic with the
// accumulator it is compared to. The range must hold a row: with from == t the total weight is 0
// and the means and covariances come out NaN.
Reference reference(const std::vector<Row>& rows, std::size_t from, std::size_t t, double h) {
    const std::size_t k = rows[0].x.size();
    const auto clock = testing::clocks(rows);
    Reference ref;
    ref.mean = Eigen::VectorXd::Zero(k);
    ref.cov = Eigen::MatrixXd::Zero(k, k);
    std::vector<double> e;
    // The newest row, t−1, keeps its full weight. With h = 7 and two rows of weight 1 that lie 7
    // clock units apart, e is {0.5, 1}, so w is 1.5 and first is 0.5.
    for (std::size_t r = from; r < t; ++r) e.push_back(rows[r].w * std::exp2(-(clock[t - 1] - clock[r]) / h));
    for (std::size_t r = from; r < t; ++r) {
        ref.w += e[r - from];
        for (std::size_t i = 0; i < k; ++i) ref.mean[i] += e[r - from] * rows[r].x[i];
    }
    ref.first = e.empty() ? 0 : e[0];
    ref.mean /= ref.w;
    // A second pass, because the deviations need the finished mean. The division below is by the
    // total weight and not by one less: these are population moments.
    for (std::size_t r = from; r < t; ++r)
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j)
                ref.cov(i, j) += e[r - from] * (rows[r].x[i] - ref.mean[i]) * (rows[r].x[j] - ref.mean[j]);
    ref.cov /= ref.w;
    return ref;
}

// The configuration check has no objection to a prior of 0, so the refusal has to come from
// building the model, with the text of the function that takes the prior.
TEST(EwCovModelCheck, ThePriorsOwnRuleIsTheConstructors) {
    EwCovCfg bad_prior = base_cfg(2);
    bad_prior.precision_prior = 0.0;
    EXPECT_FALSE(bad_prior.check());
    EXPECT_THROW(
        {
            try {
                // The inner handler compares the text and throws again; without the second throw
                // EXPECT_THROW would see no exception and fail.
                EwCovModel m(bad_prior);
            } catch (const Refusal& e) {
                EXPECT_STREQ(e.what(), "EwCov::with_precision_prior: prior must be finite and > 0");
                throw;
            }
        },
        Refusal);
}

// Smaller requests are raised to 2, as one row alone has no spread. NaN must become 2 too: kept as
// the limit, it would compare false with any n_eff.
TEST(EwCovModelCheck, MinPeriodsIsAtLeastTwo) {
    EXPECT_EQ(ewcov_min_periods(1), 2);
    EXPECT_EQ(ewcov_min_periods(5), 5);
    EXPECT_EQ(ewcov_min_periods(kNaN), 2);
}

// Statistics come in the order asked for, then the quantiles, then the components. Each component
// takes its variance, its share, one loading per column and its score: 5 names for two columns.
TEST(EwCovModelNames, FollowTheRowOrder) {
    using S = EwCovStat;
    const std::vector<std::string> ab = {"a", "b"};
    const std::vector<S> s1 = {S::Cov, S::Mahal};
    EXPECT_EQ(EwCovModel::output_names(ab, s1, std::vector<double>{0.9}, 1, {}),
              (std::vector<std::string>{"cov_a_b", "mahal", "mahal_q0.9", "pc0_var", "pc0_share",
                                        "pc0_a", "pc0_b", "pc0_score"}));
    // Lagged correlations are not symmetric, so a_b and b_a both appear, and so does each column
    // with itself. The lag varies slowest: two lags of two columns give 2 × 4 names.
    const std::vector<S> s2 = {S::LagCorr};
    EXPECT_EQ(EwCovModel::output_names(ab, s2, {}, 0, std::vector<std::uint64_t>{1, 3}),
              (std::vector<std::string>{"lagcorr_a_a_l1", "lagcorr_a_b_l1", "lagcorr_b_a_l1",
                                        "lagcorr_b_b_l1", "lagcorr_a_a_l3", "lagcorr_a_b_l3",
                                        "lagcorr_b_a_l3", "lagcorr_b_b_l3"}));
    const std::vector<std::string> abc = {"a", "b", "c"};
    // Symmetric statistics name each pair once, first column before second. The naming does not
    // check the configuration: quantiles without mahal get their names here, though a model would
    // refuse them.
    const std::vector<S> s3 = {S::Mean, S::Var, S::Std, S::Corr, S::PartialCorr};
    EXPECT_EQ(EwCovModel::output_names(abc, s3, std::vector<double>{0.001, 0.5}, 0, {}),
              (std::vector<std::string>{"mean_a", "mean_b", "mean_c", "var_a", "var_b", "var_c",
                                        "std_a", "std_b", "std_c", "corr_a_b", "corr_a_c",
                                        "corr_b_c", "pcorr_a_b", "pcorr_a_c", "pcorr_b_c",
                                        "mahal_q0.001", "mahal_q0.5"}));
}

// Each prediction is made before its row is learned, so row t is compared with the moments of rows
// 0 to t−1. The 7.0 passed to reference() must equal the half-life in base_cfg().
TEST(EwCovModelStats, EqualTheWeightedStatisticsOfTheRowsBefore) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Mean, S::Var, S::Std, S::Cov, S::Corr, S::PartialCorr, S::Mahal};
    cfg.precision_prior = 0.01;
    cfg.min_periods = 4;
    EwCovModel m(cfg);
    // Nine values for the means, variances and deviations, nine for three pairs in each of cov,
    // corr and partial_corr, and one distance: 19.
    ASSERT_EQ(m.row_width(), 3 * 3 + 3 * 3 + 1);
    const auto rows = make_rows(60, 11);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = learn(m, rows[t]);
        const std::vector<double> v(got.pred.begin(), got.pred.end());
        if (t == 0) {
            EXPECT_EQ(got.n_eff, 0);
            for (double x : v) EXPECT_TRUE(std::isnan(x));
            continue;
        }
        const auto ref = reference(rows, 0, t, 7.0);
        ASSERT_NEAR(got.n_eff, ref.w, 1e-12 * ref.w) << t;
        // min_periods is held against the total decayed weight and not against a count of rows, so
        // how many rows it takes depends on their weights and clock steps. Below it the whole row
        // is NaN.
        if (ref.w < 4) {
            for (double x : v) EXPECT_TRUE(std::isnan(x)) << t;
            continue;
        }
        // The index walks the row in the order of cfg.stats, so the blocks below must follow that
        // list. The check after the last block makes sure no value is left over.
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[at++], ref.mean[i], 1e-12) << t;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[at++], ref.cov(i, i), 1e-11) << t;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[at++], std::sqrt(ref.cov(i, i)), 1e-11) << t;
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(v[at++], ref.cov(i, j), 1e-11) << t;
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j)
                EXPECT_NEAR(v[at++], ref.cov(i, j) / std::sqrt(ref.cov(i, i) * ref.cov(j, j)), 1e-11) << t;
        // The prior is one unit of the first row's weight: it fades with it.
        const Eigen::MatrixXd a = ref.cov + 0.01 * (ref.first / ref.w) * Eigen::MatrixXd::Identity(3, 3);
        // The inverse is of the covariance, already divided by the weight, plus the faded prior.
        // If the first row holds 0.5 of a total of 1.5, the diagonal gets 0.01 / 3. Partial
        // correlations are the off-diagonal entries, scaled and with their sign turned; the
        // inverse magnifies rounding, hence the wider tolerances.
        const Eigen::MatrixXd prec = a.inverse();
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j)
                EXPECT_NEAR(v[at++], -prec(i, j) / std::sqrt(prec(i, i) * prec(j, j)), 1e-9) << t;
        // The distance is that of the new row from the mean of the rows before it, so the row does
        // not pull the mean towards itself.
        const Eigen::VectorXd r = Eigen::Map<const Eigen::VectorXd>(rows[t].x.data(), 3) - ref.mean;
        EXPECT_NEAR(v[at++], std::sqrt(r.dot(prec * r)), 1e-8) << t;
        EXPECT_EQ(at, v.size());
    }
}

// Column 1 is a straight line of column 0 and column 2 is constant. A variance of 0 is a valid
// answer, but a correlation with that column would divide by 0 and has to be NaN.
TEST(EwCovModelStats, DegenerateColumns) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Var, S::Std, S::Corr, S::LagCorr};
    cfg.lags = {1};
    EwCovModel m(cfg);
    StepResult got;
    for (int r = 0; r < 8; ++r) {
        const double a = std::sin(r * 1.3);
        const std::vector<double> x = {a, 3 * a + 1, 5.0};
        got = m.update(x, {}, 1.0, 1.0);
    }
    // The values of the last update, which describe the first seven rows. Variances are at 0 to 2,
    // deviations at 3 to 5, the pairs (0,1), (0,2), (1,2) at 6 to 8, and the lagged correlations
    // from 9 on.
    const std::vector<double> v(got.pred.begin(), got.pred.end());
    EXPECT_EQ(v[2], 0.0);  // var of the constant column
    EXPECT_EQ(v[5], 0.0);  // its std
    EXPECT_NEAR(v[6], 1.0, 1e-14);  // a perfectly correlated pair, never past 1
    EXPECT_LE(v[6], 1.0);
    EXPECT_TRUE(std::isnan(v[7]));
    EXPECT_TRUE(std::isnan(v[8]));
    // lag_corr: row i, column j; every entry touching column 2 is NaN.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(std::isnan(v[9 + i * 3 + j]), i == 2 || j == 2) << i << j;
}

// Rows inside the window still decay with the half-life of 7; the window only cuts off the older
// ones. The reference therefore differs from the unwindowed one just in its first row.
TEST(EwCovModelStats, WindowCoversTheRecentRows) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Mean, S::Cov};
    cfg.window = 6.0;
    EwCovModel m(cfg);
    // A budget far above the 1e-9 that forces a refusal in the next test; a refused window would
    // read the whole accumulator and fail the comparison.
    m.enforce_window_budget(WindowRefuse{256.0});
    const auto rows = make_rows(50, 5);
    double clock = 0;
    std::vector<double> clocks;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = learn(m, rows[t]);
        if (t >= 3) {
            // The rows whose window clock is within the window of the last one.
            std::size_t from = 0;
            while (clocks[from] < clock - 6.0) ++from;
            // The cut keeps a row that lies exactly 6 back. With clocks 2, 5 and 9 the limit is 3,
            // so from is 1. The search stops at the newest row at the latest, as its clock is not
            // below the limit.
            const auto ref = reference(rows, from, t, 7.0);
            ASSERT_NEAR(got.n_eff, ref.w, 1e-9) << t;
            // Under the minimum of 2 the statistics are NaN, so only n_eff is compared for such
            // rows.
            if (ref.w >= 2) {
                std::size_t at = 0;
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.pred[at++], ref.mean[i], 1e-9) << t;
                for (int i = 0; i < 3; ++i)
                    for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(got.pred[at++], ref.cov(i, j), 1e-9) << t;
            }
        }
        // Advanced after the comparison: the prediction for row t is of the state at the clock of
        // row t−1, and adding this step earlier would drop rows too soon.
        clock += rows[t].dt;
        clocks.push_back(clock);
    }
}

// A budget this small cannot be met. The refusal is noted in the window's account and not thrown,
// learning goes on without snapshots, and n_eff is the full accumulator's weight although the
// window of 3 would cover fewer of the six rows.
TEST(EwCovModelStats, RefusedWindowReadsTheWholeAccumulator) {
    EwCovCfg cfg = base_cfg(2);
    cfg.stats = {EwCovStat::Mean};
    cfg.window = 3.0;
    EwCovModel m(cfg);
    m.enforce_window_budget(WindowRefuse{1e-9});
    for (int r = 0; r < 6; ++r) m.update(std::vector<double>{double(r), 1.0}, {}, 1.0, 1.0);
    ASSERT_TRUE(m.window_account().refused.has_value());
    EXPECT_TRUE(m.win->snaps.ring.empty());
    EXPECT_EQ(m.n_eff(), m.cov.w_sum);
}

// The quantile shown with a row covers the distances of earlier rows. With fewer than five it is
// NaN, and with five it is exactly the middle one, s[2]. From the sixth on it is an estimate, so
// it is no longer compared.
TEST(EwCovModelStats, MahalQuantileIsTheMedianOfTheFirstFiveDistances) {
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {EwCovStat::Mahal};
    cfg.precision_prior = 0.1;
    cfg.mahal_quantiles = {0.5};
    EwCovModel m(cfg);
    const auto rows = make_rows(20, 3);
    std::vector<double> seen;
    for (const auto& row : rows) {
        const auto got = learn(m, row);
        if (seen.size() < 5) {
            EXPECT_TRUE(std::isnan(got.pred[1]));
        } else if (seen.size() == 5) {
            auto s = seen;
            std::sort(s.begin(), s.end());
            EXPECT_EQ(got.pred[1], s[2]);
        }
        // Added after the checks, since the model also shows its quantile before taking this row's
        // distance. The NaN distances of the first rows do not count.
        if (std::isfinite(got.pred[0])) seen.push_back(got.pred[0]);
    }
    EXPECT_GT(seen.size(), 5u);
    // A row of weight 0 is scored but its distance is not taken.
    const auto count = m.mahal_q[0].count;
    const auto got = m.update(rows[0].x, {}, 1.0, 0.0);
    EXPECT_TRUE(std::isfinite(got.pred[0]));
    EXPECT_EQ(m.mahal_q[0].count, count);
}

// The quantiles take the distance wherever mahal sits in the row.
TEST(EwCovModelStats, MahalQuantileTakesTheDistanceAfterOtherStatistics) {
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {EwCovStat::Mean, EwCovStat::Corr, EwCovStat::Mahal, EwCovStat::Var};
    cfg.precision_prior = 0.1;
    cfg.mahal_quantiles = {0.5};
    EwCovModel m(cfg);
    const std::size_t at = 3 + 3;  // after three means and three pairs
    // Quantiles follow all the statistics: the distance is at 6, three variances come after it,
    // and the quantile is at 6 + 1 + 3 = 10. Feeding the quantile from a fixed place would give it
    // a mean or a correlation.
    const std::size_t q_at = at + 1 + 3;
    std::vector<double> seen;
    for (const auto& row : make_rows(12, 5)) {
        const auto got = learn(m, row);
        ASSERT_EQ(got.pred.size(), q_at + 1);
        if (seen.size() == 5) {
            auto s = seen;
            std::sort(s.begin(), s.end());
            EXPECT_EQ(got.pred[q_at], s[2]);
        }
        if (std::isfinite(got.pred[at])) seen.push_back(got.pred[at]);
    }
    EXPECT_GT(seen.size(), 5u);
    // Each finite distance was taken once, and the NaN ones not at all.
    EXPECT_EQ(m.mahal_q[0].count, seen.size());
}

// Every configuration's row has one name per value.
TEST(EwCovModelNames, OneNamePerValueOfTheRow) {
    using S = EwCovStat;
    const std::vector<std::string> features = {"a", "b", "c"};
    const struct {
        std::vector<S> stats;
        std::vector<double> quantiles;
        std::uint64_t pca;
        std::vector<std::uint64_t> lags;
    } cases[] = {
        {EwCovCfg::default_stats(), {}, 0, {}},
        {{S::Mean, S::Var, S::Std, S::Cov, S::Corr, S::PartialCorr, S::Mahal}, {0.1, 0.9}, 2, {}},
        {{S::LagCorr, S::Mean, S::Mahal}, {0.5}, 3, {1, 4}},
        {{S::Mahal, S::Mahal}, {}, 0, {2}},
        {{}, {}, 1, {}},
    };
    // Names and values are laid out by separate code, so their counts are compared over mixed
    // lists. The third case has 18 lagged correlations, 3 means, a distance, a quantile and 3 × 6
    // component values, 41 in all. A statistic listed twice appears twice, and lags without
    // LagCorr add nothing to the row.
    for (const auto& c : cases) {
        EwCovCfg cfg = base_cfg(features.size());
        cfg.stats = c.stats;
        // Set for all the cases, because mahal and partial_corr are refused without a prior.
        cfg.precision_prior = 0.1;
        cfg.mahal_quantiles = c.quantiles;
        cfg.pca = c.pca;
        cfg.lags = c.lags;
        EwCovModel m(cfg);
        const auto names = EwCovModel::output_names(features, c.stats, c.quantiles, c.pca, c.lags);
        EXPECT_EQ(names.size(), m.row_width());
        std::size_t seen = 0;
        for (const auto& row : make_rows(8, 2)) {
            const auto got = learn(m, row);
            ASSERT_EQ(got.pred.size(), names.size());
            // Counts the finite values, so that a model giving rows of the right length but only
            // NaN does not pass.
            seen += std::count_if(got.pred.begin(), got.pred.end(), [](double v) { return std::isfinite(v); });
        }
        EXPECT_GT(seen, 0u);
    }
    EXPECT_EQ(EwCovCfg::default_stats(), (std::vector<S>{S::Mean, S::Std, S::Corr}));
}

TEST(EwCovModelStats, DistanceAndScoreTakeTheHighPartOfTheMeanFirst) {
    // A mean of 1e16 + 1 is held as 1e16 with a low part of 1; a row at
    // 1e16 + 2 lies 1 from it. Adding the parts first rounds back to 1e16
    // and would give 2.
    EwCovCfg cfg = base_cfg(1);
    cfg.stats = {EwCovStat::Mahal};
    cfg.precision_prior = 1.0;
    cfg.pca = 1;
    EwCovModel m(cfg);
    // The state is written by hand, since the split of the mean has to be exact. Doubles near 1e16
    // are 2 apart, so 1e16 + 1 has no double of its own, and (x − m) − m_lo = 2 − 1 gives the
    // distance of 1. The weight of 10 clears min_periods.
    m.cov.w_sum = 10;
    m.cov.m = {1e16};
    m.cov.m_lo = {1};
    m.cov.c = {0};
    m.cov.precision_scale = 1;
    // One component with the single loading 1. The row is the distance, then variance, share,
    // loading and score, which puts the score at index 4.
    m.pca = Pca{{2.0}, 2.0, {1.0}};
    const auto got = m.predict(std::vector<double>{1e16 + 2}, {}, 0.0);
    ASSERT_EQ(got.pred.size(), 5u);
    EXPECT_EQ(got.pred[0], 1.0);  // mahal: √(1 × 1⁻¹ × 1)
    EXPECT_EQ(got.pred[4], 1.0);  // pc0_score: 1 × the loading 1
}

// Compares the components at each row with those of the covariance so far, so it relies on the
// default pca_every computing them anew for each row.
TEST(EwCovModelPca, VariancesAreTheEigenvaluesAndSignsFollowTheRule) {
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {EwCovStat::Cov, EwCovStat::Mean, EwCovStat::Var};
    cfg.pca = 3;
    EwCovModel m(cfg);
    const auto rows = make_rows(40, 21);
    std::vector<double> previous;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = learn(m, rows[t]);
        // Skips three covariances, three means and three variances. Each component then takes 6
        // values: variance, share, three loadings and score.
        const std::span<const double> pc = got.pred.subspan(9);
        if (std::isnan(pc[0])) {  // none computed yet
            EXPECT_TRUE(previous.empty());
            continue;
        }
        const auto ref = reference(rows, 0, t, 7.0);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(ref.cov);
        std::vector<double> loadings;
        for (int c = 0; c < 3; ++c) {
            // Eigen sorts eigenvalues upwards and the model gives the largest first, hence 2 − c.
            // The share divides by the trace, which is the sum of the eigenvalues.
            const double lambda = es.eigenvalues()[2 - c];
            EXPECT_NEAR(pc[c * 6], lambda, 1e-10) << t;
            EXPECT_NEAR(pc[c * 6 + 1], lambda / ref.cov.trace(), 1e-10) << t;
            Eigen::Vector3d v(pc[c * 6 + 2], pc[c * 6 + 3], pc[c * 6 + 4]);
            if (t > 3) {  // fewer rows leave repeated zero eigenvalues with no fixed vectors
                EXPECT_NEAR(std::abs(v.dot(es.eigenvectors().col(2 - c))), 1.0, 1e-8) << t;
            }
            // An eigenvector's sign is arbitrary, so the comparison above takes the absolute
            // value, while the score here is checked with the model's own loadings and must follow
            // their sign.
            const Eigen::Vector3d r = Eigen::Map<const Eigen::Vector3d>(rows[t].x.data()) - ref.mean;
            EXPECT_NEAR(pc[c * 6 + 5], r.dot(v), 1e-9) << t;
            for (int i = 0; i < 3; ++i) loadings.push_back(v[i]);
            if (previous.empty()) {
                // First computation: the largest entry is positive.
                Eigen::Index at = 0;
                v.cwiseAbs().maxCoeff(&at);
                EXPECT_GT(v[at], 0) << t;
            } else {
                // Later computations keep to the side of the previous loadings, even if another
                // entry has become the largest; otherwise the score could change sign from one row
                // to the next.
                const Eigen::Vector3d p(previous[c * 3], previous[c * 3 + 1], previous[c * 3 + 2]);
                EXPECT_GT(v.dot(p), 0) << t << " component " << c;
            }
        }
        // Replaced only once all three components are compared, so each one is held against its
        // own loadings of the row before.
        previous = loadings;
    }
}

// Without decay and with unit weights n_eff is the number of rows, so the first computation falls
// on row 5, when min_periods is reached, and then one on each third row: 8, 11, 14.
TEST(EwCovModelPca, RecomputesOnItsCadence) {
    EwCovCfg cfg = base_cfg(2);
    cfg.stats = {};
    cfg.pca = 1;
    cfg.pca_every = 3;
    cfg.min_periods = 5;
    cfg.decay = Halflife{kInf};
    EwCovModel m(cfg);
    std::vector<std::size_t> computed;
    std::optional<std::vector<double>> last;
    for (std::size_t r = 1; r <= 14; ++r) {
        m.update(std::vector<double>{std::sin(double(r)), std::cos(3.0 * r)}, {}, 1.0, 1.0);
        // A computation is noticed by its changed eigenvalues. The inputs vary from row to row, so
        // two in a row do not give the same ones.
        if (m.pca && (!last || *last != m.pca->eig)) {
            computed.push_back(r);
            last = m.pca->eig;
        }
    }
    EXPECT_EQ(computed, (std::vector<std::size_t>{5, 8, 11, 14}));
}

TEST(EwCovModelGram, ReadsTheMoments) {
    EwCovCfg cfg = base_cfg(2);
    cfg.lags = {1};
    EwCovModel m(cfg);
    // Clock steps of 0 leave both rows at weight 1. The means are 2 and 1, the deviations (−1, 1)
    // and (1, −1), and the products are divided by the weight of 2, giving 1 and −1 where plain
    // sums would give 2 and −2.
    m.update(std::vector<double>{1, 2}, {}, 0, 1);
    m.update(std::vector<double>{3, 0}, {}, 0, 1);
    const auto g = m.gram();
    EXPECT_EQ(g.k, 2u);
    EXPECT_EQ(g.n_eff, 2);
    EXPECT_EQ(g.n_kish, 2);
    EXPECT_EQ(g.means, (std::vector<double>{2, 1}));
    EXPECT_EQ(g.comoments, (std::vector<double>{1, -1, -1, 1}));
    EXPECT_EQ(g.lags, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(g.lag_comoments->size(), 4u);
}

TEST(EwCovModelRestore, RunsAndLagRecords) {
    const EwCovModel good = trained(base_cfg(2), 5);
    // Without a window any saved runs are dropped; a windowed state needs them.
    EwCovModel unwindowed = good;
    // Gives a model without a window the run tracking that only a windowed one uses; the restore
    // must turn it off and leave it empty.
    unwindowed.cov.runs = runs::fresh(2);
    const auto r = testing::restored(unwindowed);
    EXPECT_TRUE(r.cov.runs.off);
    EXPECT_TRUE(r.cov.runs.x().empty());
    EwCovCfg wcfg = base_cfg(2);
    wcfg.window = 4.0;
    EwCovModel windowed = trained(wcfg, 5);
    ewcov::runs_off(windowed.cov);
    EXPECT_EQ(testing::restore_error(windowed), "invalid state: ew_cov: a windowed state whose runs are off");
    // A saved model without its lag record gets a fresh one; a list that
    // could not build one is refused with its own rule, before any shape.
    EwCovModel unordered = trained(base_cfg(2), 5);
    unordered.cfg.edit().lags = {2, 1};
    // A second fault, a mean too many. The expected text speaks only of the order of the lags,
    // which shows that this rule is applied before the shapes are compared.
    unordered.cov.m.push_back(0);
    EXPECT_EQ(testing::restore_error(unordered),
              "invalid state: lags must be strictly increasing (got [2, 1]); the list order is the "
              "output order, so it is not sorted for you");
    EwCovCfg lcfg = base_cfg(2);
    lcfg.lags = {1};
    EwCovModel lagless = trained(lcfg, 5);
    // The lagged history cannot be recovered from the other moments, so the new record starts from
    // zeros: one lag of 2 × 2 values.
    lagless.lag.reset();
    const auto back = testing::restored(lagless);
    ASSERT_TRUE(back.lag.has_value());
    EXPECT_EQ(back.lag->c, std::vector<double>(4, 0.0));
}

// Saved lags past their bound are refused with the rule they break, with
// their record or without it, before a record is made or its ring grows.
TEST(EwCovModelRestore, LagsPastTheirBound) {
    const char* message =
        "invalid state: ew_cov: lags must be <= 1048576 (got 1099511627776); the ring of the last rows, the "
        "largest lag's rows of every column, cannot be held in memory past that";
    EwCovCfg lcfg = base_cfg(2);
    lcfg.lags = {1};
    const EwCovModel good = trained(lcfg, 5);
    EwCovModel far = good;
    far.cfg.edit().lags = {std::uint64_t{1} << 40};
    // The record is given the same lag as the list, so the two agree and a comparison between them
    // would not catch it. Dropping the record below takes the other path, where one would have to
    // be made for 2^40 rows.
    far.lag->lags = far.cfg->lags;
    EXPECT_EQ(testing::restore_error(far), message);
    far.lag.reset();
    EXPECT_EQ(testing::restore_error(far), message);
    // The unedited model still restores, so the edits to the copy did not reach it and the
    // refusals above come from the lag alone.
    EXPECT_EQ(testing::restore_error(good), "");
}

}  // namespace
}  // namespace tamsel
