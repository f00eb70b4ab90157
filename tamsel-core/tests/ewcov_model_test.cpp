// The `ew_cov` model against closed forms computed here over the stored rows:
// exponentially weighted population statistics of the rows before each row,
// partial correlations and Mahalanobis distances from a dense inverse,
// principal components from a dense eigendecomposition; the configuration
// messages, the output names and the restore's refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/ewcov_model.hpp"
#include "model_test_support.hpp"

namespace tamsel {
namespace {

using testing::CheckCase;
using testing::kInf;
using testing::kNaN;
constexpr auto kKind = SavedKind::EwCovModel;

struct Row {
    std::vector<double> x;
    double dt;
    double w;
};

// Three correlated features, uneven clock steps and weights.
std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    testing::RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double a = d.z(), b = d.z(), c = d.z();
        rows.push_back({{1 + a, 2 * a + 0.5 * b, -a + b + 0.3 * c}, d.dt(r), d.w()});
    }
    return rows;
}

// Weighted population moments of rows [from, t) as the state before row t
// holds them: row r weighs w_r × 2^(−(clock_{t−1} − clock_r)/h).
struct Reference {
    double w = 0, first = 0;  // total weight, the oldest row's weight
    Eigen::VectorXd mean;
    Eigen::MatrixXd cov;
};

Reference reference(const std::vector<Row>& rows, std::size_t from, std::size_t t, double h) {
    const std::size_t k = rows[0].x.size();
    const auto clock = testing::clocks(rows);
    Reference ref;
    ref.mean = Eigen::VectorXd::Zero(k);
    ref.cov = Eigen::MatrixXd::Zero(k, k);
    std::vector<double> e;
    for (std::size_t r = from; r < t; ++r) e.push_back(rows[r].w * std::exp2(-(clock[t - 1] - clock[r]) / h));
    for (std::size_t r = from; r < t; ++r) {
        ref.w += e[r - from];
        for (std::size_t i = 0; i < k; ++i) ref.mean[i] += e[r - from] * rows[r].x[i];
    }
    ref.first = e.empty() ? 0 : e[0];
    ref.mean /= ref.w;
    for (std::size_t r = from; r < t; ++r)
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j)
                ref.cov(i, j) += e[r - from] * (rows[r].x[i] - ref.mean[i]) * (rows[r].x[j] - ref.mean[j]);
    ref.cov /= ref.w;
    return ref;
}

EwCovCfg base_cfg(std::size_t n) {
    EwCovCfg c;
    c.n_features = n;
    c.decay = Halflife{7.0};
    c.min_periods = 2;
    return c;
}

TEST(EwCovModelCheck, EveryRuleHasItsMessage) {
    using S = EwCovStat;
    const CheckCase<EwCovCfg> cases[] = {
        {"no columns", [](EwCovCfg& c) { c.n_features = 0; }, "ew_cov: at least one column is required"},
        {"corr of one column", [](EwCovCfg& c) { c.n_features = 1; c.stats = {S::Mean, S::Corr}; },
         "ew_cov: cov/corr/partial_corr need at least two columns"},
        {"partial_corr before mahal", [](EwCovCfg& c) { c.stats = {S::Mahal, S::PartialCorr}; },
         "ew_cov: partial_corr needs `precision_prior` (it is computed from the regularized precision matrix)"},
        {"mahal", [](EwCovCfg& c) { c.stats = {S::Mahal}; },
         "ew_cov: mahal needs `precision_prior` (the co-moments are singular until k independent rows have been seen)"},
        {"quantiles without mahal", [](EwCovCfg& c) { c.mahal_quantiles = {0.5}; },
         "ew_cov: mahal_quantiles needs \"mahal\" in `stats`"},
        {"window 0", [](EwCovCfg& c) { c.window = 0.0; },
         "ew_cov: window must be finite and > 0 (got 0); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
        {"window -1.5", [](EwCovCfg& c) { c.window = -1.5; },
         "ew_cov: window must be finite and > 0 (got -1.5); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
        {"window inf", [](EwCovCfg& c) { c.window = kInf; },
         "ew_cov: window must be finite and > 0 (got inf); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
        {"window NaN", [](EwCovCfg& c) { c.window = kNaN; },
         "ew_cov: window must be finite and > 0 (got NaN); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
        {"window_every 0", [](EwCovCfg& c) { c.window = 5.0; c.window_every = 0; },
         "ew_cov: window_every must be >= 1"},
        {"window and lags", [](EwCovCfg& c) { c.window = 5.0; c.lags = {1}; },
         "ew_cov: window and lags do not combine yet; the lagged co-moments are a second accumulator with its own ring, and truncating one and not the other would report a windowed corr beside an unwindowed lagcorr"},
        {"window and quantiles", [](EwCovCfg& c) { c.window = 5.0; c.stats = {S::Mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.5}; },
         "ew_cov: window and mahal_quantiles do not combine; the P^2 quantiles are accumulated over every score the stream has produced, so thresholding a windowed distance against them compares two different histories"},
        {"window_every 0 without window", [](EwCovCfg& c) { c.window_every = 0; },
         "ew_cov: window_every needs `window`"},
        {"lag_corr without lags", [](EwCovCfg& c) { c.stats = {S::LagCorr}; },
         "ew_cov: lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])"},
        {"lags out of order", [](EwCovCfg& c) { c.lags = {2, 1}; },
         "ew_cov: lags must be strictly increasing (got [2, 1]); the list order is the output order, so it is not sorted for you"},
        {"lag 0", [](EwCovCfg& c) { c.lags = {0, 1}; },
         "ew_cov: lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already there as `comoments`"},
        {"quantile 1", [](EwCovCfg& c) { c.stats = {S::Mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.5, 1.0}; },
         "ew_cov: mahal_quantiles must be strictly between 0 and 1, got 1"},
        {"quantile 0", [](EwCovCfg& c) { c.stats = {S::Mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.0}; },
         "ew_cov: mahal_quantiles must be strictly between 0 and 1, got 0"},
        {"too many components", [](EwCovCfg& c) { c.pca = 4; },
         "ew_cov: pca asks for 4 components of 3 columns"},
        {"pca_every 0", [](EwCovCfg& c) { c.pca = 1; c.pca_every = 0; }, "ew_cov: pca_every must be >= 1"},
    };
    testing::expect_check_messages<EwCovModel>(base_cfg(3), cases);
}

TEST(EwCovModelCheck, AcceptsTheEdges) {
    using S = EwCovStat;
    EwCovCfg one = base_cfg(1);
    one.stats = {S::Mean, S::Var, S::LagCorr};
    one.lags = {1};
    EXPECT_FALSE(one.check());
    EwCovCfg all = base_cfg(3);
    all.pca = 3;
    EXPECT_FALSE(all.check());
    all.pca = 0;
    all.pca_every = 0;
    EXPECT_FALSE(all.check());
    EwCovCfg tiny = base_cfg(2);
    tiny.window = std::numeric_limits<double>::denorm_min();
    EXPECT_FALSE(tiny.check());
    // The prior's own rule is the constructor's.
    EwCovCfg bad_prior = base_cfg(2);
    bad_prior.precision_prior = 0.0;
    EXPECT_FALSE(bad_prior.check());
    EXPECT_THROW(
        {
            try {
                EwCovModel m(bad_prior);
            } catch (const Refusal& e) {
                EXPECT_STREQ(e.what(), "EwCov::with_precision_prior: prior must be finite and > 0");
                throw;
            }
        },
        Refusal);
}

TEST(EwCovModelCheck, MinPeriodsIsAtLeastTwo) {
    EXPECT_EQ(ewcov_min_periods(1), 2);
    EXPECT_EQ(ewcov_min_periods(5), 5);
    EXPECT_EQ(ewcov_min_periods(kNaN), 2);
}

TEST(EwCovModelNames, FollowTheRowOrder) {
    using S = EwCovStat;
    const std::vector<std::string> ab = {"a", "b"};
    const std::vector<S> s1 = {S::Cov, S::Mahal};
    EXPECT_EQ(EwCovModel::output_names(ab, s1, std::vector<double>{0.9}, 1, {}),
              (std::vector<std::string>{"cov_a_b", "mahal", "mahal_q0.9", "pc0_var", "pc0_share",
                                        "pc0_a", "pc0_b", "pc0_score"}));
    const std::vector<S> s2 = {S::LagCorr};
    EXPECT_EQ(EwCovModel::output_names(ab, s2, {}, 0, std::vector<std::uint64_t>{1, 3}),
              (std::vector<std::string>{"lagcorr_a_a_l1", "lagcorr_a_b_l1", "lagcorr_b_a_l1",
                                        "lagcorr_b_b_l1", "lagcorr_a_a_l3", "lagcorr_a_b_l3",
                                        "lagcorr_b_a_l3", "lagcorr_b_b_l3"}));
    const std::vector<std::string> abc = {"a", "b", "c"};
    const std::vector<S> s3 = {S::Mean, S::Var, S::Std, S::Corr, S::PartialCorr};
    EXPECT_EQ(EwCovModel::output_names(abc, s3, std::vector<double>{0.001, 0.5}, 0, {}),
              (std::vector<std::string>{"mean_a", "mean_b", "mean_c", "var_a", "var_b", "var_c",
                                        "std_a", "std_b", "std_c", "corr_a_b", "corr_a_c",
                                        "corr_b_c", "pcorr_a_b", "pcorr_a_c", "pcorr_b_c",
                                        "mahal_q0.001", "mahal_q0.5"}));
}

TEST(EwCovModelStats, EqualTheWeightedStatisticsOfTheRowsBefore) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Mean, S::Var, S::Std, S::Cov, S::Corr, S::PartialCorr, S::Mahal};
    cfg.precision_prior = 0.01;
    cfg.min_periods = 4;
    EwCovModel m(cfg);
    ASSERT_EQ(m.row_width(), 3 * 3 + 3 * 3 + 1);
    const auto rows = make_rows(60, 11);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = m.update(rows[t].x, {}, rows[t].dt, rows[t].w);
        const std::vector<double> v(got.pred.begin(), got.pred.end());
        if (t == 0) {
            EXPECT_EQ(got.n_eff, 0);
            for (double x : v) EXPECT_TRUE(std::isnan(x));
            continue;
        }
        const auto ref = reference(rows, 0, t, 7.0);
        ASSERT_NEAR(got.n_eff, ref.w, 1e-12 * ref.w) << t;
        if (ref.w < 4) {
            for (double x : v) EXPECT_TRUE(std::isnan(x)) << t;
            continue;
        }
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
        const Eigen::MatrixXd prec = a.inverse();
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j)
                EXPECT_NEAR(v[at++], -prec(i, j) / std::sqrt(prec(i, i) * prec(j, j)), 1e-9) << t;
        const Eigen::VectorXd r = Eigen::Map<const Eigen::VectorXd>(rows[t].x.data(), 3) - ref.mean;
        EXPECT_NEAR(v[at++], std::sqrt(r.dot(prec * r)), 1e-8) << t;
        EXPECT_EQ(at, v.size());
    }
}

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

TEST(EwCovModelStats, WindowCoversTheRecentRows) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Mean, S::Cov};
    cfg.window = 6.0;
    EwCovModel m(cfg);
    m.enforce_window_budget(WindowRefuse{256.0});
    const auto rows = make_rows(50, 5);
    double clock = 0;
    std::vector<double> clocks;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = m.update(rows[t].x, {}, rows[t].dt, rows[t].w);
        if (t >= 3) {
            // The rows whose window clock is within the window of the last one.
            std::size_t from = 0;
            while (clocks[from] < clock - 6.0) ++from;
            const auto ref = reference(rows, from, t, 7.0);
            ASSERT_NEAR(got.n_eff, ref.w, 1e-9) << t;
            if (ref.w >= 2) {
                std::size_t at = 0;
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.pred[at++], ref.mean[i], 1e-9) << t;
                for (int i = 0; i < 3; ++i)
                    for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(got.pred[at++], ref.cov(i, j), 1e-9) << t;
            }
        }
        clock += rows[t].dt;
        clocks.push_back(clock);
    }
}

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

TEST(EwCovModelStats, MahalQuantileIsTheMedianOfTheFirstFiveDistances) {
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {EwCovStat::Mahal};
    cfg.precision_prior = 0.1;
    cfg.mahal_quantiles = {0.5};
    EwCovModel m(cfg);
    const auto rows = make_rows(20, 3);
    std::vector<double> seen;
    for (const auto& row : rows) {
        const auto got = m.update(row.x, {}, row.dt, row.w);
        if (seen.size() < 5) {
            EXPECT_TRUE(std::isnan(got.pred[1]));
        } else if (seen.size() == 5) {
            auto s = seen;
            std::sort(s.begin(), s.end());
            EXPECT_EQ(got.pred[1], s[2]);
        }
        if (std::isfinite(got.pred[0])) seen.push_back(got.pred[0]);
    }
    EXPECT_GT(seen.size(), 5u);
    // A row of weight 0 is scored but its distance is not taken.
    const auto count = m.mahal_q[0].count;
    const auto got = m.update(rows[0].x, {}, 1.0, 0.0);
    EXPECT_TRUE(std::isfinite(got.pred[0]));
    EXPECT_EQ(m.mahal_q[0].count, count);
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
    m.cov.w_sum = 10;
    m.cov.m = {1e16};
    m.cov.m_lo = {1};
    m.cov.c = {0};
    m.cov.precision_scale = 1;
    m.pca = Pca{{2.0}, 2.0, {1.0}};
    const auto got = m.predict(std::vector<double>{1e16 + 2}, {}, 0.0);
    ASSERT_EQ(got.pred.size(), 5u);
    EXPECT_EQ(got.pred[0], 1.0);  // mahal: √(1 × 1⁻¹ × 1)
    EXPECT_EQ(got.pred[4], 1.0);  // pc0_score: 1 × the loading 1
}

TEST(EwCovModelPca, VariancesAreTheEigenvaluesAndSignsFollowTheRule) {
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {EwCovStat::Cov, EwCovStat::Mean, EwCovStat::Var};
    cfg.pca = 3;
    EwCovModel m(cfg);
    const auto rows = make_rows(40, 21);
    std::vector<double> previous;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = m.update(rows[t].x, {}, rows[t].dt, rows[t].w);
        const std::span<const double> pc = got.pred.subspan(9);
        if (std::isnan(pc[0])) {  // none computed yet
            EXPECT_TRUE(previous.empty());
            continue;
        }
        const auto ref = reference(rows, 0, t, 7.0);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(ref.cov);
        std::vector<double> loadings;
        for (int c = 0; c < 3; ++c) {
            const double lambda = es.eigenvalues()[2 - c];
            EXPECT_NEAR(pc[c * 6], lambda, 1e-10) << t;
            EXPECT_NEAR(pc[c * 6 + 1], lambda / ref.cov.trace(), 1e-10) << t;
            Eigen::Vector3d v(pc[c * 6 + 2], pc[c * 6 + 3], pc[c * 6 + 4]);
            if (t > 3) {  // fewer rows leave repeated zero eigenvalues with no fixed vectors
                EXPECT_NEAR(std::abs(v.dot(es.eigenvectors().col(2 - c))), 1.0, 1e-8) << t;
            }
            const Eigen::Vector3d r = Eigen::Map<const Eigen::Vector3d>(rows[t].x.data()) - ref.mean;
            EXPECT_NEAR(pc[c * 6 + 5], r.dot(v), 1e-9) << t;
            for (int i = 0; i < 3; ++i) loadings.push_back(v[i]);
            if (previous.empty()) {
                // First computation: the largest entry is positive.
                Eigen::Index at = 0;
                v.cwiseAbs().maxCoeff(&at);
                EXPECT_GT(v[at], 0) << t;
            } else {
                const Eigen::Vector3d p(previous[c * 3], previous[c * 3 + 1], previous[c * 3 + 2]);
                EXPECT_GT(v.dot(p), 0) << t << " component " << c;
            }
        }
        previous = loadings;
    }
}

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

EwCovModel trained(EwCovCfg cfg, std::size_t n_rows) {
    const auto n = static_cast<std::size_t>(cfg.n_features);
    EwCovModel m(std::move(cfg));
    for (const auto& row : make_rows(n_rows, 9))
        m.update(std::span<const double>(row.x).first(n), {}, row.dt, row.w);
    return m;
}

std::string restore_error(const EwCovModel& saved, std::uint32_t version = 19) {
    return testing::restore_error<kKind>(saved, version);
}

TEST(EwCovModelRestore, ContinuesExactly) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Mean, S::Corr, S::Mahal, S::LagCorr};
    cfg.precision_prior = 0.1;
    cfg.mahal_quantiles = {0.9};
    cfg.lags = {1, 2};
    cfg.pca = 2;
    EwCovModel m = trained(cfg, 30);
    EwCovModel r = testing::restored<kKind>(m);
    for (const auto& row : make_rows(10, 77)) {
        const auto a = m.update(row.x, {}, row.dt, row.w);
        const std::vector<double> va(a.pred.begin(), a.pred.end());
        const auto b = r.update(row.x, {}, row.dt, row.w);
        const std::vector<double> vb(b.pred.begin(), b.pred.end());
        ASSERT_EQ(va.size(), vb.size());
        for (std::size_t i = 0; i < va.size(); ++i)
            EXPECT_TRUE(va[i] == vb[i] || (std::isnan(va[i]) && std::isnan(vb[i]))) << i;
    }
}

TEST(EwCovModelRestore, RefusesEveryShapeLaterReadsWouldIndex) {
    using S = EwCovStat;
    EwCovCfg cfg = base_cfg(3);
    cfg.stats = {S::Mean, S::Mahal, S::LagCorr};
    cfg.precision_prior = 0.1;
    cfg.mahal_quantiles = {0.5};
    cfg.lags = {1, 2};
    cfg.pca = 2;
    const EwCovModel good = trained(cfg, 20);
    ASSERT_EQ(restore_error(good), "");
    EwCovCfg wcfg = base_cfg(3);
    wcfg.window = 4.0;
    const EwCovModel windowed = trained(wcfg, 20);
    ASSERT_EQ(restore_error(windowed), "");
    struct Case {
        const char* what;
        bool windowed;
        void (*edit)(EwCovModel&);
    };
    const Case cases[] = {
        {"co-moments short", false, [](EwCovModel& m) { m.cov.c.pop_back(); }},
        {"means short", false, [](EwCovModel& m) { m.cov.m.pop_back(); }},
        {"k differs", false, [](EwCovModel& m) { m.cov.k = 2; }},
        {"features differ", false, [](EwCovModel& m) { m.cfg.n_features = 4; }},
        {"features beyond memory", false, [](EwCovModel& m) { m.cfg.n_features = std::uint64_t{1} << 33; }},
        {"a fresh lag record beyond the means", false, [](EwCovModel& m) { m.lag.reset(); m.cfg.n_features = std::uint64_t{1} << 20; }},
        {"pending rows ragged", false, [](EwCovModel& m) { m.cov.pending.lam = {1.0}; m.cov.pending.w = {1.0}; m.cov.pending.x = {1.0}; }},
        // The model folds every row in at once; held-back rows would never be learned.
        {"rows held back", false, [](EwCovModel& m) { m.cov.pending.block_rows = std::uint64_t{1} << 40; }},
        {"a row pending", false, [](EwCovModel& m) { m.cov.pending.lam = {1.0}; m.cov.pending.w = {1.0}; m.cov.pending.x = {1.0, 2.0, 3.0}; }},
        {"lag ring row short", false, [](EwCovModel& m) { m.lag->ring.back().pop_back(); }},
        {"lag ring too long", false, [](EwCovModel& m) { m.lag->ring.push_back({1, 2, 3}); }},
        {"lag co-moments short", false, [](EwCovModel& m) { m.lag->c.pop_back(); }},
        {"lags differ", false, [](EwCovModel& m) { m.lag->lags = {1, 3}; }},
        {"lag without lags", false, [](EwCovModel& m) { m.cfg.lags.clear(); m.cfg.stats = {EwCovStat::Mean}; }},
        {"lag record and list both empty", false, [](EwCovModel& m) {
             m.cfg.lags.clear();
             m.cfg.stats = {EwCovStat::Mean};
             m.lag->lags.clear();
             m.lag->c.clear();
             m.lag->ring.clear();
         }},
        {"lag 0 in record and list", false, [](EwCovModel& m) {
             m.cfg.lags = m.lag->lags = {0, 1};
             m.lag->ring.pop_back();
         }},
        {"lags out of order in record and list", false, [](EwCovModel& m) {
             m.cfg.lags = m.lag->lags = {2, 1};
             m.lag->ring.pop_back();
         }},
        {"more components than asked", false, [](EwCovModel& m) { m.cfg.pca = 1; }},
        {"loadings short", false, [](EwCovModel& m) { m.pca->loadings.pop_back(); }},
        {"components beyond the columns", false, [](EwCovModel& m) { m.cfg.pca = std::uint64_t{1} << 60; }},
        {"quantiles differ", false, [](EwCovModel& m) { m.mahal_q.pop_back(); }},
        {"window without its option", true, [](EwCovModel& m) { m.cfg.window.reset(); }},
        {"option without its window", false, [](EwCovModel& m) { m.cfg.window = 4.0; }},
        {"snapshot short", true, [](EwCovModel& m) { m.win->snaps.ring.back().second.c.pop_back(); }},
    };
    for (const auto& tc : cases) {
        EwCovModel m = tc.windowed ? windowed : good;
        tc.edit(m);
        EXPECT_EQ(restore_error(m), "invalid state: ew_cov: the state has the wrong shape") << tc.what;
    }
}

TEST(EwCovModelRestore, VersionKindAndRuns) {
    const EwCovModel good = trained(base_cfg(2), 5);
    EXPECT_EQ(restore_error(good, 13), "state schema version 13 not supported (current: 19)");
    EXPECT_EQ(restore_error(good, 20), "state schema version 20 not supported (current: 19)");
    EXPECT_EQ(restore_error(good, 14), "");
    try {
        EwCovModel::restore(testing::state_of_kind<kKind, EwCovModel, SavedKind::Pa>());
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "state is for a different model: expected ew_cov, found pa");
    }
    // Without a window any saved runs are dropped; a windowed state needs them.
    EwCovModel unwindowed = good;
    unwindowed.cov.runs = runs::fresh(2);
    const auto r = testing::restored<kKind>(unwindowed);
    EXPECT_TRUE(r.cov.runs.off);
    EXPECT_TRUE(r.cov.runs.x.empty());
    EwCovCfg wcfg = base_cfg(2);
    wcfg.window = 4.0;
    EwCovModel windowed = trained(wcfg, 5);
    ewcov::runs_off(windowed.cov);
    EXPECT_EQ(restore_error(windowed), "invalid state: ew_cov: a windowed state whose runs are off");
    // A saved model without its lag record gets a fresh one; a list that
    // could not build one is refused with its own rule, before any shape.
    EwCovModel unordered = trained(base_cfg(2), 5);
    unordered.cfg.lags = {2, 1};
    unordered.cov.m.push_back(0);
    EXPECT_EQ(restore_error(unordered),
              "invalid state: lags must be strictly increasing (got [2, 1]); the list order is the "
              "output order, so it is not sorted for you");
    EwCovCfg lcfg = base_cfg(2);
    lcfg.lags = {1};
    EwCovModel lagless = trained(lcfg, 5);
    lagless.lag.reset();
    const auto back = testing::restored<kKind>(lagless);
    ASSERT_TRUE(back.lag.has_value());
    EXPECT_EQ(back.lag->c, std::vector<double>(4, 0.0));
}

}  // namespace
}  // namespace tamsel
