// The Gram records a model reports: every field against the model's own
// accumulators, and the means, co-moments and target moments against plain
// sums over the rows each block learned (no decay, unit weights). Also the
// two list reshapes behind the records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "checked_spec.hpp"
#include "core/base/error.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/lasso.hpp"
#include "grelt/common/pack.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kNaN;
// An absolute tolerance for comparisons with plain sums. Values a record takes from the
// accumulator are compared exactly instead.
constexpr double kTol = 1e-12;

using tamsel::testing::checked_spec;

// For specs that build a single instance, so one without a decay grid. The count is an EXPECT
// because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
Model only_model(const Spec& spec) {
    auto inst = kinds::build_instances(spec);
    EXPECT_EQ(inst.size(), 1u);
    return std::move(inst.front());
}

// Rows of features and targets; a NaN target is absent on that row.
struct Rows {
    // `x` and `y` run in parallel, one entry per row. `feed` loops over `x` and indexes `y` with
    // the same number, so `y` needs an entry for each row even when the model has no targets.
    std::vector<std::vector<double>> x;
    std::vector<std::vector<double>> y;

    // Feeds the rows in order with the same clock step `dt` before each, the first included, and a
    // weight of 1. With the default step, seven rows end at clock 7.
    void feed(Model& m, double dt = 1.0) const {
        for (std::size_t r = 0; r < x.size(); ++r) {
            std::vector<TargetEntry> ys;
            for (double v : y[r]) ys.push_back(target_entry(v));
            kinds::update(m, x[r], ys, dt, 1.0);
        }
    }
};

// The rows of the regression tests: the second target is missing on rows 0,
// the first on rows 2 and 5, so under own_rows the targets part ways.
const Rows kRidgeRows{
    {{1, 2}, {2, -1}, {0.5, 3}, {-1, 0.5}, {3, 1}, {1.5, -2}, {0.25, 0.75}},
    {{3, kNaN}, {1, 4}, {kNaN, 2}, {2, -3}, {5, 1}, {kNaN, 0}, {-1, 2.5}},
};

// Plain moments of the model row z = (1, features...) over the chosen rows.
struct Plain {
    // With unit weights and no decay this is both the weight sum and the Kish size: five rows give
    // 5 and 5²/5 = 5.
    std::size_t n = 0;
    std::vector<double> mean;     // of z
    std::vector<double> cov;      // of z, population, row-major
    std::vector<double> zy;       // mean of z_j × y
    std::vector<double> cross;    // population covariance of z_j with y
    double y_mean = 0.0;
    double y_var = 0.0;
};

// `which` must not be empty, as its size is the divisor. It should list only rows where the target
// is present if the y results are read, because one NaN spreads through all of them. With an
// intercept, column 0 is constant, so its mean is 1 and its covariances are 0.
Plain plain(const Rows& rows, bool intercept, const std::vector<std::size_t>& which, std::size_t target) {
    const std::size_t k = rows.x[0].size() + (intercept ? 1 : 0);
    auto z = [&](std::size_t r) {
        std::vector<double> v;
        if (intercept) v.push_back(1.0);
        v.insert(v.end(), rows.x[r].begin(), rows.x[r].end());
        return v;
    };
    Plain p;
    p.n = which.size();
    p.mean.assign(k, 0.0);
    p.zy.assign(k, 0.0);
    for (std::size_t r : which) {
        const auto v = z(r);
        // A row without an entry for this target counts as y = 0, which lets the covariance test
        // pass rows with no targets and read only the mean and covariance.
        const double y = target < rows.y[r].size() ? rows.y[r][target] : 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            p.mean[j] += v[j] / p.n;
            p.zy[j] += v[j] * y / p.n;
        }
        p.y_mean += y / p.n;
    }
    p.cov.assign(k * k, 0.0);
    p.cross.assign(k, 0.0);
    // A second pass, because the deviations need the finished means. For the first target over
    // rows 0, 1, 3, 4 and 6, y is 3, 1, 2, 5, -1: the mean is 2 and the variance (1+1+0+9+9)/5 =
    // 4.
    for (std::size_t r : which) {
        const auto v = z(r);
        const double y = target < rows.y[r].size() ? rows.y[r][target] : 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            // Divides by n and not n - 1, the population form that the records are compared with.
            for (std::size_t j = 0; j < k; ++j) p.cov[i * k + j] += (v[i] - p.mean[i]) * (v[j] - p.mean[j]) / p.n;
            p.cross[i] += (v[i] - p.mean[i]) * (y - p.y_mean) / p.n;
        }
        p.y_var += (y - p.y_mean) * (y - p.y_mean) / p.n;
    }
    return p;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], kTol) << what << " [" << i << "]";
}

// The fields every regression record copies from a block and the live
// accumulator's Cross, recomputed here from the accumulator's parts.
void expect_block(const Gram& g, const EwCov& block, const Cross& cross, std::span<const double> wj,
                  bool pairwise) {
    // The record is compared with the flushed block. Flushing writes to its argument, so it runs
    // on a copy and the model's own block stays as it was.
    EwCov flushed = block;
    EwCovScratch scratch;
    ewcov::flush(flushed, scratch);
    EXPECT_EQ(g.k, flushed.m.size());
    EXPECT_EQ(g.n_eff, flushed.w_sum);
    // Both optionals are dereferenced below, so their presence has to be settled first.
    ASSERT_TRUE(flushed.q_sum.has_value());
    ASSERT_TRUE(g.n_kish.has_value());
    // The Kish size, squared weight sum over sum of squared weights; seven unit weights give 49/7
    // = 7.
    EXPECT_EQ(*g.n_kish, flushed.w_sum * flushed.w_sum / *flushed.q_sum);
    EXPECT_EQ(g.means, flushed.m);
    EXPECT_EQ(g.comoments, flushed.c);
    ASSERT_EQ(g.cross_moments.size(), g.targets.size());
    ASSERT_EQ(g.means_by_target.size(), g.targets.size());
    ASSERT_EQ(g.cross_centred.size(), g.targets.size());
    ASSERT_EQ(g.target_weights.size(), g.targets.size());
    for (std::size_t i = 0; i < g.targets.size(); ++i) {
        // `i` is the place within the record and `t` the model's number for that target. In the
        // second own-rows block `targets` is {1}, so i = 0 must be compared with entry 1 of the
        // accumulator.
        const std::size_t t = g.targets[i];
        std::vector<double> raw;
        // Turns the centred moment back into the mean of z × y by adding the product of the means.
        // For feature a and the first target over its own rows this is 1.45 + 1.05 × 2 = 3.55.
        for (std::size_t j = 0; j < cross.c[t].size(); ++j) raw.push_back(cross.c[t][j] + cross.mj[t][j] * cross.my[t]);
        EXPECT_EQ(g.cross_moments[i], raw) << "target " << t;
        EXPECT_EQ(g.cross_centred[i], cross.c[t]) << "target " << t;
        // Under pairwise gaps a target has feature means over its own rows; otherwise it shares
        // those of its block.
        EXPECT_EQ(g.means_by_target[i], pairwise ? cross.mj[t] : std::vector<double>(flushed.m.begin(), flushed.m.end())) << "target " << t;
        EXPECT_EQ(g.target_weights[i], wj[t]) << "target " << t;
    }
    EXPECT_FALSE(g.lags.has_value());
    EXPECT_FALSE(g.lag_comoments.has_value());
}

// The regression accumulator of a solved linear learner.
const Acc& acc_of(const Model& m) {
    if (const auto* ridge = kinds::get_if<EwRidge>(m)) return ridge->acc;
    if (const auto* lasso = kinds::get_if<Lasso>(m)) return lasso->acc;
    throw Internal("no regression accumulator");
}

// The two kinds whose Gram records are their accumulator's blocks.
const char* const kSolvedKinds[] = {R"({"type": "ew_ridge")", R"({"type": "lasso", "lasso_path": [0.5, 0.0])"};

TEST(Gram, OwnRowsGivesOneRecordPerBlockWithItsTargetsMoments) {
    for (const char* kind : kSolvedKinds) {
        SCOPED_TRACE(kind);
        // The kind strings leave the model object open, so each test can add options before
        // closing the brace. The infinite halflife switches decay off, which makes the weight sums
        // plain row counts.
        const Spec spec = checked_spec(std::string(R"({"name": "r", "model": )") + kind +
                                       R"(}, "targets": ["y0", "y1"], "features": ["a", "b"], "halflife": "inf"})");
        Model m = only_model(spec);
        kRidgeRows.feed(m);
        // The group and instance label are passed in here and expected back unchanged in each
        // record.
        const auto grams = kinds::gram(m, std::string("g7"), "@h1");
        const Acc& acc = acc_of(m);
        ASSERT_EQ(acc.grams.grams.size(), 2u);
        ASSERT_EQ(grams.size(), 2u);

        // Each block learned the rows where its target is present.
        const std::vector<std::vector<std::size_t>> learned{{0, 1, 3, 4, 6}, {1, 2, 3, 4, 5, 6}};
        for (std::size_t b = 0; b < 2; ++b) {
            SCOPED_TRACE("block " + std::to_string(b));
            const Gram& g = grams[b];
            EXPECT_EQ(g.group, std::optional<std::string>("g7"));
            EXPECT_EQ(g.instance, "@h1");
            EXPECT_EQ(g.targets, (std::vector<std::uint64_t>{b}));
            expect_block(g, acc.grams.grams[b], acc.cross, acc.wj, false);

            // Three columns: the intercept, a and b. Block 0 has five rows and block 1 six.
            const Plain p = plain(kRidgeRows, true, learned[b], b);
            EXPECT_EQ(g.k, 3u);
            EXPECT_NEAR(g.n_eff, static_cast<double>(p.n), kTol);
            EXPECT_NEAR(*g.n_kish, static_cast<double>(p.n), kTol);
            expect_near(g.means, p.mean, "means");
            expect_near(g.comoments, p.cov, "comoments");
            // Index 0 is right for both blocks, since each record carries a single target.
            expect_near(g.cross_moments[0], p.zy, "cross_moments");
            expect_near(g.cross_centred[0], p.cross, "cross_centred");
            expect_near(g.means_by_target[0], p.mean, "means_by_target");
            EXPECT_NEAR(g.target_weights[0], static_cast<double>(p.n), kTol);

            // The target moments of the live accumulator, for this block's target.
            ASSERT_TRUE(g.target_means && g.target_vars && g.target_n_kish);
            EXPECT_EQ(*g.target_means, std::vector<double>{acc.tm.mean[b]});
            EXPECT_EQ(*g.target_vars, std::vector<double>{acc.tm.var[b]});
            ASSERT_EQ(g.target_n_kish->size(), 1u);
            ASSERT_TRUE((*g.target_n_kish)[0].has_value());
            // The same Kish formula, from the target's own weight sums. There are two optionals to
            // open: one for the whole list and one for this target's entry.
            EXPECT_EQ(*(*g.target_n_kish)[0], acc.wj[b] * acc.wj[b] / acc.tm.q[b]);
            EXPECT_NEAR((*g.target_means)[0], p.y_mean, kTol);
            EXPECT_NEAR((*g.target_vars)[0], p.y_var, kTol);
            EXPECT_NEAR(*(*g.target_n_kish)[0], static_cast<double>(p.n), kTol);
        }
    }
}

// Here a missing target does not split the features into blocks. One block learns all seven rows,
// and the gaps show only in the values kept per target.
TEST(Gram, PairwiseKeepsOneBlockAndEachTargetsOwnMeans) {
    for (const char* kind : kSolvedKinds) {
        SCOPED_TRACE(kind);
        const Spec spec = checked_spec(std::string(R"({"name": "r", "model": )") + kind +
                                       R"(, "target_gaps": "pairwise"}, "targets": ["y0", "y1"],
                "features": ["a", "b"], "halflife": "inf", "add_intercept": false})");
        Model m = only_model(spec);
        kRidgeRows.feed(m);
        const auto grams = kinds::gram(m, std::nullopt, "");
        const Acc& acc = acc_of(m);
        ASSERT_EQ(grams.size(), 1u);
        const Gram& g = grams[0];
        EXPECT_FALSE(g.group.has_value());
        EXPECT_EQ(g.targets, (std::vector<std::uint64_t>{0, 1}));
        expect_block(g, acc.grams.grams[0], acc.cross, acc.wj, true);

        // The block learned every row; each target's means only its own rows.
        const Plain all = plain(kRidgeRows, false, {0, 1, 2, 3, 4, 5, 6}, 0);
        EXPECT_EQ(g.k, 2u);
        // Only the mean and covariance of `all` are usable: the first target is NaN on rows 2 and
        // 5, so its y results are NaN too.
        expect_near(g.means, all.mean, "means");
        expect_near(g.comoments, all.cov, "comoments");
        const std::vector<std::vector<std::size_t>> present{{0, 1, 3, 4, 6}, {1, 2, 3, 4, 5, 6}};
        for (std::size_t t = 0; t < 2; ++t) {
            const Plain p = plain(kRidgeRows, false, present[t], t);
            expect_near(g.means_by_target[t], p.mean, "means_by_target");
            expect_near(g.cross_moments[t], p.zy, "cross_moments");
            EXPECT_NEAR(g.target_weights[t], static_cast<double>(p.n), kTol);
            EXPECT_NEAR((*g.target_means)[t], p.y_mean, kTol);
            EXPECT_NEAR(*(*g.target_n_kish)[t], static_cast<double>(p.n), kTol);
        }
        // Makes sure the gaps matter in this data. The mean of a is 5.25/5 = 1.05 over the first
        // target's rows but 7.25/7, about 1.036, over all rows; equal lists would hide a mix-up of
        // the two.
        EXPECT_NE(g.means_by_target[0], g.means);
    }
}

// With a window the record must match the window's view and not the running accumulator, which
// still counts the older rows.
TEST(Gram, AWindowReadsWhatItHoldsAndLeavesTheTargetMomentsOut) {
    const Spec spec = checked_spec(
        R"({"name": "r", "model": {"type": "ew_ridge", "window": 3}, "targets": ["y0", "y1"],
            "features": ["a", "b"], "halflife": "inf", "clock": "t", "max_dclock": 10})");
    Model m = only_model(spec);
    kRidgeRows.feed(m);
    const auto& rec = kinds::get<EwRidge>(m);
    const auto view = rec.window_view();
    ASSERT_TRUE(view.has_value());
    const auto grams = kinds::gram(m, std::string(""), "");
    // Has to match before the loop, which uses one index for both lists.
    ASSERT_EQ(grams.size(), view->grams.size());
    for (std::size_t b = 0; b < grams.size(); ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const Gram& g = grams[b];
        EXPECT_EQ(g.group, std::optional<std::string>(""));
        EwCov flushed = view->grams[b];
        EwCovScratch scratch;
    ewcov::flush(flushed, scratch);
        EXPECT_EQ(g.n_eff, flushed.w_sum);
        // Strictly less, to show that rows have left the window; otherwise the equality above
        // could hold for the full accumulator as well.
        EXPECT_LT(g.n_eff, rec.acc.grams.grams[b].w_sum);
        EXPECT_EQ(g.means, flushed.m);
        EXPECT_EQ(g.comoments, flushed.c);
        for (std::size_t i = 0; i < g.targets.size(); ++i) {
            const std::size_t t = g.targets[i];
            EXPECT_EQ(g.cross_centred[i], view->cross.c[t]);
            EXPECT_EQ(g.target_weights[i], view->wj[t]);
        }
        // Absent altogether, unlike the covariance record below, which has these lists but leaves
        // them empty.
        EXPECT_FALSE(g.target_means.has_value());
        EXPECT_FALSE(g.target_vars.has_value());
        EXPECT_FALSE(g.target_n_kish.has_value());
    }
    // The window holds the rows at clocks 4 to 7 (of 1 to 7): rows 3 to 6,
    // all of them with the first target.
    ASSERT_EQ(grams[0].targets, (std::vector<std::uint64_t>{0}));
    // Row 5 has no first target, so three of the four rows in the window count for this block.
    // Their mean of a is (-1 + 3 + 0.25)/3 = 0.75.
    const Plain p = plain(kRidgeRows, true, {3, 4, 6}, 0);
    // Uses 1e-9 for the windowed values, looser than the tolerance of the other tests.
    EXPECT_NEAR(grams[0].n_eff, static_cast<double>(p.n), 1e-9);
    for (std::size_t j = 0; j < p.mean.size(); ++j) EXPECT_NEAR(grams[0].means[j], p.mean[j], 1e-9);
}

// The model has no targets, so the per-target lists must be empty, and lags appear only if the
// spec asks for them.
TEST(Gram, CovarianceModelGivesOneRecordWithItsLags) {
    const Rows rows{{{1, 2, 0}, {2, -1, 1}, {0.5, 3, -2}, {-1, 0.5, 4}, {3, 1, 1}, {1.5, -2, 0.5}}, {}};
    struct Case {
        std::string options;
        std::optional<std::vector<std::uint64_t>> lags;
    };
    const Case cases[] = {{R"({"type": "ew_cov", "lags": [1, 2]})", std::vector<std::uint64_t>{1, 2}},
                          {R"({"type": "ew_cov"})", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const Spec spec = checked_spec(R"({"name": "c", "model": )" + c.options +
                                       R"(, "features": ["a", "b", "c"], "halflife": "inf"})");
        Model m = only_model(spec);
        Rows fed = rows;
        // One empty target list per row, because `feed` indexes `y` for each row of `x`.
        fed.y.assign(rows.x.size(), {});
        fed.feed(m);
        const auto grams = kinds::gram(m, std::string("k"), "");
        const auto& rec = kinds::get<EwCovModel>(m);
        ASSERT_EQ(grams.size(), 1u);
        const Gram& g = grams[0];
        EXPECT_EQ(g.group, std::optional<std::string>("k"));
        EXPECT_EQ(g.k, 3u);
        EXPECT_EQ(g.n_eff, rec.cov.w_sum);
        EXPECT_EQ(g.means, rec.cov.m);
        EXPECT_EQ(g.comoments, rec.cov.c);
        const Plain p = plain(fed, false, {0, 1, 2, 3, 4, 5}, 0);
        EXPECT_NEAR(g.n_eff, 6.0, kTol);
        ASSERT_TRUE(g.n_kish.has_value());
        EXPECT_NEAR(*g.n_kish, 6.0, kTol);
        expect_near(g.means, p.mean, "means");
        expect_near(g.comoments, p.cov, "comoments");
        EXPECT_TRUE(g.targets.empty());
        EXPECT_TRUE(g.cross_moments.empty());
        EXPECT_TRUE(g.means_by_target.empty());
        EXPECT_TRUE(g.cross_centred.empty());
        EXPECT_TRUE(g.target_weights.empty());
        // Present but empty: there are no targets to report on, which differs from the moments
        // being unavailable.
        ASSERT_TRUE(g.target_means && g.target_vars && g.target_n_kish);
        EXPECT_TRUE(g.target_means->empty() && g.target_vars->empty() && g.target_n_kish->empty());
        EXPECT_EQ(g.lags, c.lags);
        if (c.lags) {
            ASSERT_TRUE(rec.lag.has_value());
            // The lag co-moments are taken over exactly as the model's lag state holds them.
            EXPECT_EQ(g.lag_comoments, std::optional<std::vector<double>>(rec.lag->c));
        } else {
            EXPECT_FALSE(g.lag_comoments.has_value());
        }
    }
}

TEST(Pack, UpperTriangleRowByRow) {
    // Each value spells its place, row in the tens and column in the units. The expected 11 right
    // after 2 shows that the second row starts at its diagonal, and 3×4/2 = 6 values remain.
    const std::vector<double> m3{0, 1, 2, 10, 11, 12, 20, 21, 22};
    EXPECT_EQ(common::upper_triangle(m3, 3), (std::vector<double>{0, 1, 2, 11, 12, 22}));
    EXPECT_EQ(common::upper_triangle(std::vector<double>{7.5}, 1), std::vector<double>{7.5});
    EXPECT_TRUE(common::upper_triangle({}, 0).empty());
    try {
        // One value short of the nine a 3 × 3 matrix needs. The size is checked and refused
        // instead of read past the end.
        common::upper_triangle(std::vector<double>(8, 0.0), 3);
        FAIL() << "a short matrix was packed";
    } catch (const Internal& e) {
        EXPECT_EQ(e.message(), "internal error: an upper triangle of 3 × 3 is taken from 8 values");
    }
}

TEST(Pack, GatherFollowsTheIndices) {
    const std::vector<double> v{10, 11, 12, 13};
    // Indices may repeat and come in any order; the result has one value per index, in index
    // order.
    EXPECT_EQ(common::gather(std::vector<std::uint64_t>{3, 0, 3, 1}, v), (std::vector<double>{13, 10, 13, 11}));
    EXPECT_TRUE(common::gather({}, v).empty());
    try {
        // Index 1 is valid and 4 is one past the last, so the message must name 4.
        common::gather(std::vector<std::uint64_t>{1, 4}, v);
        FAIL() << "an index past the values was gathered";
    } catch (const Internal& e) {
        EXPECT_EQ(e.message(), "internal error: position 4 is gathered from 4 values");
    }
}

}  // namespace
}  // namespace tamsel::grelt
