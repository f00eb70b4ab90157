// The `ew_ridge` model against ridge solves computed here with dense Eigen
// algebra over the stored rows (weights 2^(−age/h)), in its centred, raw,
// decaying-penalty and standardised forms, with target gaps, feature sets, a
// window and the session blend; its error tracking, cadence, readiness
// figures, and the restore of run tracking, older states and kept systems.
// Its configuration rules and the saved shapes it refuses are tabled in
// ewridge_sample.hpp, for the tests every kind runs (model_kinds_test.cpp).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/ewridge.hpp"
#include "ewridge_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel {
namespace {

using namespace testing::ridge;
using testing::clocks;
using testing::kInf;
using testing::kNaN;
using testing::learn;
using testing::Row;

// What the reference solve takes.
struct Spec {
    // These defaults must describe the same model as base_cfg(), because tests pass an unedited
    // Spec{} beside it. An infinite h means no decay, so each row keeps its own weight w.
    double h = kInf;
    double lambda = 0.1;
    bool intercept = true;
    bool standardize = false;
    bool ridge_decay = false;
    bool pairwise = false;             // the Gram learns every row
    std::vector<std::size_t> features = {0, 1, 2};
    std::size_t from = 0;              // first row of a window
    std::vector<double> prior;         // over z; empty: shrink toward 0
};

// The ridge solve over rows [from, t) for target tg, as coefficients over z
// = (1, x) or x; the model's state before row t holds row r with weight
// w_r × 2^(−(clock_{t−1} − clock_r)/h).
Eigen::VectorXd reference(const std::vector<Row>& rows, std::size_t t, std::size_t tg, const Spec& s) {
    // Needs t of at least 1, since ages are counted from clock[t - 1], the last row learned, and
    // not from the row about to be predicted.
    const auto clock = clocks(rows);
    const std::size_t nf = rows[0].x.size(), p = nf + (s.intercept ? 1 : 0), off = s.intercept ? 1 : 0;
    const std::size_t k = s.features.size();
    // The newest learned row keeps its full weight. With h = 6, a row 12 clock units older counts
    // for 2^(−12/6), a quarter of its w.
    const auto weight = [&](std::size_t r) {
        return rows[r].w * (std::isinf(s.h) ? 1.0 : std::exp2(-(clock[t - 1] - clock[r]) / s.h));
    };
    // Entry i of the solve belongs to feature s.features[i], so the set {2, 0, 1} puts feature 2
    // first. The writes into coef undo this order.
    const auto xs = [&](std::size_t r) {
        Eigen::VectorXd v(k);
        for (std::size_t i = 0; i < k; ++i) v[i] = rows[r].x[s.features[i]];
        return v;
    };
    // Laid out over all features, not just the chosen set. Features outside the set keep the 0
    // written here, so dot() can run over the whole of x.
    Eigen::VectorXd coef = Eigen::VectorXd::Zero(p);
    if (s.ridge_decay) {
        // Sums, not means, with the penalty decayed like a row seen first.
        Eigen::MatrixXd a = Eigen::MatrixXd::Zero(k + 1, k + 1);
        Eigen::VectorXd b = Eigen::VectorXd::Zero(k + 1);
        for (std::size_t r = s.from; r < t; ++r) {
            if (!rows[r].y[tg].usable) continue;
            Eigen::VectorXd z(k + 1);
            // The leading 1 makes the intercept an ordinary, penalised coefficient. This branch
            // writes coef[0] and shifts features by one regardless of s.intercept, so it may only
            // be used with an intercept. It reads neither standardize nor pairwise.
            z << 1.0, xs(r);
            a += weight(r) * z * z.transpose();
            b += weight(r) * z * rows[r].y[tg].value;
        }
        // The penalty ages from the first row of the stream, even when the sums start later. With
        // h = 5 and 10 clock units passed, λ = 2 acts as 2 × 2^(−2) = 0.5.
        const double prior = std::isinf(s.h) ? 1.0 : std::exp2(-(clock[t - 1] - clock[0]) / s.h);
        a += s.lambda * prior * Eigen::MatrixXd::Identity(k + 1, k + 1);
        // Adding λ × prior to the right-hand side makes the solve shrink toward the prior: with no
        // data left, (λI)b = λ·prior gives back b = prior. The intercept entry counts here, unlike
        // in the centred form below.
        if (!s.prior.empty()) {
            b[0] += s.lambda * prior * s.prior[0];
            for (std::size_t i = 0; i < k; ++i) b[i + 1] += s.lambda * prior * s.prior[s.features[i] + 1];
        }
        const Eigen::VectorXd sol = a.ldlt().solve(b);
        coef[0] = sol[0];
        for (std::size_t i = 0; i < k; ++i) coef[s.features[i] + 1] = sol[i + 1];
        return coef;
    }
    // Two sets of sums: wg and xg cover the rows that enter the Gram, while wt, xt and ybar cover
    // the rows where this target is usable. They differ only when pairwise is set and the target
    // has gaps.
    double wg = 0, wt = 0, ybar = 0;
    Eigen::VectorXd xg = Eigen::VectorXd::Zero(k), xt = Eigen::VectorXd::Zero(k);
    for (std::size_t r = s.from; r < t; ++r) {
        const bool present = rows[r].y[tg].usable;
        if (present || s.pairwise) {
            wg += weight(r);
            xg += weight(r) * xs(r);
        }
        if (present) {
            wt += weight(r);
            xt += weight(r) * xs(r);
            ybar += weight(r) * rows[r].y[tg].value;
        }
    }
    xg /= wg;
    xt /= wt;
    ybar /= wt;
    // Zeroing the means after they are computed lets the loop below serve both forms: subtracting
    // 0 leaves raw second moments.
    if (!s.intercept) xg.setZero(), xt.setZero(), ybar = 0;  // raw moments about zero
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(k, k);
    Eigen::VectorXd cy = Eigen::VectorXd::Zero(k);
    for (std::size_t r = s.from; r < t; ++r) {
        const bool present = rows[r].y[tg].usable;
        // Each moment is centred on the mean of its own rows, xg for the Gram and xt for the cross
        // moments, because under pairwise the two row sets differ.
        if (present || s.pairwise) c += weight(r) * (xs(r) - xg) * (xs(r) - xg).transpose();
        if (present) cy += weight(r) * (xs(r) - xt) * (rows[r].y[tg].value - ybar);
    }
    // Dividing by the weights turns sums into means, so λ is weighed against an average row and
    // does not fade as rows accumulate. The decaying-penalty branch above works on sums instead.
    c /= wg;
    cy /= wt;
    Eigen::VectorXd sd = Eigen::VectorXd::Ones(k);
    // The scale comes from the Gram's own diagonal, about zero when there is no intercept. A
    // feature with zero spread would divide by 0 below, so this reference cannot serve a
    // standardised constant feature.
    if (s.standardize) sd = c.diagonal().cwiseSqrt();
    const Eigen::MatrixXd a = sd.asDiagonal().inverse() * c * sd.asDiagonal().inverse() +
                              s.lambda * Eigen::MatrixXd::Identity(k, k);
    Eigen::VectorXd rhs = sd.asDiagonal().inverse() * cy;
    // Priors are given in the units of the raw features, so they are multiplied by sd to match the
    // scaled system. With sd = 2, a prior of 3 becomes 6 here, and the division by sd after the
    // solve brings it back to 3. With an intercept, prior[0] is skipped.
    if (!s.prior.empty())
        for (std::size_t i = 0; i < k; ++i) rhs[i] += s.lambda * s.prior[s.features[i] + off] * sd[i];
    const Eigen::VectorXd beta = a.ldlt().solve(rhs).cwiseQuotient(sd);
    for (std::size_t i = 0; i < k; ++i) coef[s.features[i] + off] = beta[i];
    // The fitted plane passes through the means of the target's own rows. Without pairwise, xg and
    // xt are the same mean, so either would do.
    if (s.intercept) coef[0] = ybar - (s.pairwise ? xt : xg).dot(beta);
    return coef;
}

// Expects coef in the layout reference() returns: the intercept first if there is one, then one
// entry per feature in x order.
double dot(const Eigen::VectorXd& coef, const std::vector<double>& x, bool intercept) {
    double v = intercept ? coef[0] : 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) v += coef[j + (intercept ? 1 : 0)] * x[j];
    return v;
}

// Runs the model over the rows and compares every row's prediction for
// target tg of slot s with the reference solve over the rows before it.
void expect_matches(EwRidgeCfg cfg, const std::vector<Row>& rows, std::size_t tg, Spec spec,
                    std::size_t slot = 0, double tol = 1e-8) {
    EwRidge m(cfg);
    const std::size_t S = cfg.systems();
    std::size_t checked = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto got = learn(m, rows[t]);
        // Predictions are grouped by target and then by slot. With S = 4 slots, slot 3 of target 1
        // sits at 1 × 4 + 3 = 7.
        const double pred = got.pred[tg * S + slot];
        if (t < 8) continue;  // the reference needs a full-rank system
        if (cfg.window) {
            const auto clock = clocks(rows);
            // Restarts the search for the window's first row at each t. A row exactly window old
            // stays in, because the comparison is strict, and the loop ends at row t − 1 at the
            // latest.
            spec.from = 0;
            while (clock[spec.from] < clock[t - 1] - *cfg.window) ++spec.from;
        }
        const auto coef = reference(rows, t, tg, spec);
        // The tolerance is absolute for small predictions and relative for large ones: at tol =
        // 1e-8, a prediction of 99 may be off by 1e-6. A NaN prediction fails the check.
        EXPECT_NEAR(pred, dot(coef, rows[t].x, cfg.add_intercept), tol * (1 + std::abs(pred))) << "row " << t;
        ++checked;
    }
    // Without this, a row list too short to reach the comparison would pass without testing
    // anything.
    EXPECT_GT(checked, 0u);
}

// Both targets are checked, since each has its own right-hand side.
TEST(EwRidgeSolve, InfiniteHalflifeIsTheInterceptAugmentedRidgeSolve) {
    const auto rows = make_rows(40, 1);
    expect_matches(base_cfg(), rows, 0, Spec{});
    expect_matches(base_cfg(), rows, 1, Spec{});
}

TEST(EwRidgeSolve, EachFormIsItsWeightedSolve) {
    struct Case {
        const char* what;
        // Edits the model's configuration and the reference together. The assignments nested in
        // the braces, such as Halflife{s.h = 6.0}, give one number to both sides, so they cannot
        // drift apart.
        void (*edit)(EwRidgeCfg&, Spec&);
    };
    const Case cases[] = {
        {"half-life", [](EwRidgeCfg& c, Spec& s) { c.decay = Halflife{s.h = 6.0}; }},
        {"raw, no intercept", [](EwRidgeCfg& c, Spec& s) {
             c.decay = Halflife{s.h = 9.0};
             c.add_intercept = s.intercept = false;
         }},
        {"decaying penalty", [](EwRidgeCfg& c, Spec& s) {
             c.decay = Halflife{s.h = 5.0};
             c.ridge = {s.lambda = 2.0};
             c.ridge_decay = s.ridge_decay = true;
         }},
        {"standardised", [](EwRidgeCfg& c, Spec& s) {
             c.decay = Halflife{s.h = 8.0};
             c.ridge = {s.lambda = 0.5};
             c.standardize = s.standardize = true;
         }},
        {"raw, standardised, prior", [](EwRidgeCfg& c, Spec& s) {
             c.decay = Halflife{s.h = 9.0};
             c.add_intercept = s.intercept = false;
             c.ridge = {s.lambda = 1.5};
             c.standardize = s.standardize = true;
             // Three entries and no intercept slot, because the raw form has no leading 1. The
             // priors of the other cases have four.
             s.prior = {3, -2, 1};
             c.coef_prior = {{s.prior, s.prior}};
         }},
        {"lam", [](EwRidgeCfg& c, Spec& s) {
             c.decay = Lam{0.9};
             // Solves 0.9^Δ = 2^(−Δ/h) for h, which gives about 6.58 clock units.
             s.h = -1 / std::log2(0.9);
         }},
        {"prior, centred", [](EwRidgeCfg& c, Spec& s) {
             c.ridge = {s.lambda = 5.0};
             s.prior = {0, 3, -2, 1};
             c.coef_prior = {{s.prior, s.prior}};
         }},
        {"prior, standardised", [](EwRidgeCfg& c, Spec& s) {
             c.ridge = {s.lambda = 2.0};
             c.standardize = s.standardize = true;
             s.prior = {0, 3, -2, 1};
             c.coef_prior = {{s.prior, s.prior}};
         }},
        {"prior, decaying penalty", [](EwRidgeCfg& c, Spec& s) {
             c.decay = Halflife{s.h = 5.0};
             c.ridge = {s.lambda = 4.0};
             c.ridge_decay = s.ridge_decay = true;
             // The first entry is 1 here, where the centred cases use 0, because this form
             // penalises the intercept and so shrinks it toward its prior.
             s.prior = {1, 3, -2, 1};
             c.coef_prior = {{s.prior, s.prior}};
         }},
    };
    unsigned seed = 2;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        EwRidgeCfg cfg = base_cfg();
        Spec s;
        tc.edit(cfg, s);
        expect_matches(cfg, make_rows(40, seed++), 0, s);
    }
}

// Runs the same gapped rows under both policies. With own rows, a row lacking a target is left out
// of that target's Gram; with pairwise, it still enters the Gram but not the cross moments.
TEST(EwRidgeSolve, TargetGapsOwnRowsAndPairwise) {
    const auto rows = make_rows(45, 6, true);
    EwRidgeCfg cfg = base_cfg();
    cfg.decay = Halflife{10.0};
    Spec s;
    s.h = 10.0;
    expect_matches(cfg, rows, 0, s);
    expect_matches(cfg, rows, 1, s);
    cfg.target_gaps = TargetGaps::Pairwise;
    s.pairwise = true;
    expect_matches(cfg, rows, 0, s);
    expect_matches(cfg, rows, 1, s);
    // Own rows split the targets into two blocks at the first divergence.
    EwRidge m(base_cfg());
    for (const auto& r : rows) learn(m, r);
    EXPECT_EQ(m.acc.grams.of, (std::vector<std::uint64_t>{0, 1}));
}

// A slot's index is set × number of ridges + ridge. Slots 0 and 1 are set "one" with λ 0.1 and
// 3.0, and slot 3 is set "all" with 3.0. The second set is listed out of order to check that
// coefficients return to their own features.
TEST(EwRidgeSolve, GridOfSetsAndRidgesIsSetMajor) {
    EwRidgeCfg cfg = base_cfg();
    cfg.ridge = {0.1, 3.0};
    cfg.feature_sets = {{"one", {1}}, {"all", {2, 0, 1}}};
    cfg.n_targets = 1;
    std::vector<Row> rows = make_rows(40, 7);
    // make_rows gives two targets, and the rows must carry as many as n_targets says.
    for (auto& r : rows) r.y.pop_back();
    Spec s;
    s.features = {1};
    expect_matches(cfg, rows, 0, s, 0);
    s.lambda = 3.0;
    expect_matches(cfg, rows, 0, s, 1);
    s.features = {2, 0, 1};
    expect_matches(cfg, rows, 0, s, 3);
    EwRidge m(cfg);
    for (const auto& r : rows) learn(m, r);
    ASSERT_TRUE(m.beta);
    ASSERT_EQ(m.beta->size(), 4u);
    // Set 0 holds the intercept and feature 1 only.
    EXPECT_EQ((*m.beta)[0][1], 0.0);
    EXPECT_EQ((*m.beta)[0][3], 0.0);
    EXPECT_NE((*m.beta)[0][2], 0.0);
    // NaN marks a feature outside the slot's set. This differs from 0, which ConstantFeature
    // expects for a feature that is in the set but does not vary.
    EXPECT_TRUE(std::isnan(m.ready.support[0][1]));
    EXPECT_TRUE(std::isnan(m.ready.support[0][0]));  // the intercept has no figure
    EXPECT_FALSE(std::isnan(m.ready.support[0][2]));
}

// Decay still applies inside the window, so a row 10 clock units old counts for 2^(−1/2) and one
// older than 15 for nothing. expect_matches moves the reference's first row along as the window
// slides.
TEST(EwRidgeSolve, WindowSolvesOverTheRecentRows) {
    EwRidgeCfg cfg = base_cfg();
    cfg.decay = Halflife{20.0};
    cfg.window = 15.0;
    Spec s;
    s.h = 20.0;
    expect_matches(cfg, make_rows(60, 8), 0, s, 0, 1e-7);
}

// The model decays with half-life 3 and its slow twin with 30. At a shrink of 1 the blend must
// leave nothing of the fast history, so the reference is solved with h = 30 alone.
TEST(EwRidgeSolve, SessionBlendOfOneTakesTheSlowTwin) {
    EwRidgeCfg cfg = base_cfg();
    cfg.decay = Halflife{3.0};
    cfg.session_shrink = 1.0;
    cfg.long_halflife = 30.0;
    const auto rows = make_rows(30, 9);
    EwRidge m(cfg);
    for (const auto& r : rows) learn(m, r);
    m.session_blend();
    // Predict the next row with the blended solve: the slow twin's history.
    Spec s;
    s.h = 30.0;
    // Passing rows.size() as t takes in every row, since all of them were learned before the
    // blend.
    const auto coef = reference(rows, rows.size(), 0, s);
    const std::vector<double> x = {0.3, -1.0, 2.5};
    EXPECT_NEAR(m.predict(x, {}, 0.0).pred[0], dot(coef, x, true), 1e-8);
    // A shrink of 0 changes nothing; before any solve a blend solves nothing.
    cfg.session_shrink = 0.0;
    EwRidge none(cfg);
    for (const auto& r : rows) learn(none, r);
    const double before = none.predict(x, {}, 0.0).pred[0];
    // The comparison after this is exact, not near: a shrink of 0 must not even disturb the last
    // bits.
    none.session_blend();
    EXPECT_EQ(none.predict(x, {}, 0.0).pred[0], before);
    cfg.session_shrink = 1.0;
    // Together with min_periods below, this keeps the model from ever solving on these 30 rows, so
    // the blend meets a state with no coefficients.
    cfg.solve_every = 1e9;
    cfg.min_periods = 1e9;
    EwRidge unsolved(cfg);
    for (const auto& r : rows) learn(unsolved, r);
    unsolved.session_blend();
    EXPECT_FALSE(unsolved.beta.has_value());
    // The moments are blended even though no coefficients are made, so the total weight must now
    // equal the slow twin's.
    EXPECT_NEAR(unsolved.acc.cross.w, unsolved.slow->cross.w, 1e-12);
}

TEST(EwRidgeLearn, ErrorTrackingAndCadence) {
    EwRidgeCfg cfg = base_cfg();
    cfg.decay = Halflife{500.0};
    cfg.solve_every = ewridge_default_solve_every(cfg.decay);
    ASSERT_EQ(cfg.solve_every, 10.0);
    cfg.n_targets = 1;
    EwRidge m(cfg);
    std::vector<Row> rows = make_rows(40, 10);
    double wsig = 0, sse = 0;
    std::vector<std::size_t> solved;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // Steps of one clock unit make a cadence of 10 on the clock equal to 10 rows, which the
        // last loop relies on.
        rows[t].dt = 1.0;
        rows[t].y.pop_back();
        const auto got = learn(m, rows[t]);
        // Both sums decay on every row, including those without a finite prediction. Their ratio,
        // the weighted mean squared error, is therefore unchanged by rows that add no error.
        const double f = std::exp2(-1.0 / 500);
        wsig *= f;
        sse *= f;
        if (std::isfinite(got.pred[0])) {
            const double e = rows[t].y[0].value - got.pred[0];
            wsig += rows[t].w;
            sse += rows[t].w * e * e;
        }
        EXPECT_NEAR(m.wsig[0], wsig, 1e-12 * (1 + wsig));
        EXPECT_NEAR(m.sig2[0], wsig > 0 ? sse / wsig : 0.0, 1e-12);
        // A count of 0 after a row means that row triggered a solve. Its own prediction came from
        // the state before it, so the first finite prediction can appear one row later at the
        // earliest.
        if (m.rows_since_solve == 0) solved.push_back(t);
        if (solved.empty()) {
            EXPECT_TRUE(std::isnan(got.pred[0]));
        }
    }
    // The first solve comes with the weight, then the clock cadence of 10 rules.
    double w = 0;
    std::size_t first = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // The weight decays before the new row is added. With unit weights, four rows would reach
        // only about 3.99, so the threshold of 4 would be met at the fifth.
        w = w * std::exp2(-1.0 / 500) + rows[t].w;
        if (w >= 4) {
            first = t;
            break;
        }
    }
    ASSERT_FALSE(solved.empty());
    EXPECT_EQ(solved[0], first);
    // The spacing loop compares neighbours, so with fewer than two solves it would check nothing.
    ASSERT_GE(solved.size(), 3u);
    for (std::size_t i = 1; i < solved.size(); ++i) EXPECT_EQ(solved[i], solved[i - 1] + 10);
}

// A block of 5 rows and a solve every 3 clock units do not line up, so solves come due while a
// block is part filled. If the held rows were left out, the blocked model's predictions would
// drift from those of the plain one.
TEST(EwRidgeLearn, HeldBackRowsAreFoldedInBeforeEverySolve) {
    EwRidgeCfg cfg = base_cfg();
    cfg.decay = Halflife{12.0};
    cfg.solve_every = 3.0;
    EwRidgeCfg blocked = cfg;
    blocked.gram_block_rows = 5;
    EwRidge a(cfg), b(blocked);
    std::size_t compared = 0;
    for (const auto& r : make_rows(60, 18, true)) {
        const auto pa = a.update(r.x, r.y, r.dt, r.w);
        const std::vector<double> va(pa.pred.begin(), pa.pred.end());
        const auto pb = b.update(r.x, r.y, r.dt, r.w);
        for (std::size_t i = 0; i < va.size(); ++i) {
            if (std::isnan(va[i])) {
                EXPECT_TRUE(std::isnan(pb.pred[i]));
                continue;
            }
            EXPECT_NEAR(pb.pred[i], va[i], 1e-9 * (1 + std::abs(va[i])));
            ++compared;
        }
    }
    EXPECT_GT(compared, 50u);
}

TEST(EwRidgeLearn, ConstantFeature) {
    EwRidgeCfg cfg = base_cfg();
    cfg.n_targets = 1;
    cfg.ridge = {0.0};
    std::vector<Row> rows = make_rows(12, 11);
    for (auto& r : rows) {
        // A constant feature has no variance, so its row and column in the centred Gram are zero.
        // With λ = 0 nothing lifts that diagonal, and the matrix is singular.
        r.x[2] = 4.0;
        r.y.pop_back();
    }
    EwRidge plain(cfg);
    for (const auto& r : rows) learn(plain, r);
    EXPECT_GT(plain.solve_failures, 0u);  // singular without a ridge: solved with jitter
    EXPECT_TRUE(std::isfinite((*plain.beta)[0][1]));
    cfg.standardize = true;
    EwRidge scaled(cfg);
    for (const auto& r : rows) learn(scaled, r);
    // Standardising cannot divide by a zero spread, so the feature gets a coefficient of exactly 0
    // and a support of 0, not a NaN.
    EXPECT_EQ((*scaled.beta)[0][3], 0.0);
    EXPECT_EQ(scaled.ready.support[0][3], 0.0);
}

TEST(EwRidgeReadouts, DegreesOfFreedomAndInflation) {
    EwRidgeCfg cfg = base_cfg();
    cfg.n_targets = 1;
    cfg.ridge = {0.7};
    EwRidge m(cfg);
    // error_inflation needs the kept systems, so this is set before any row is learned.
    m.keep_factor = true;
    std::vector<Row> rows = make_rows(15, 12);
    double w = 0, q = 0;
    for (auto& r : rows) {
        r.y.pop_back();
        learn(m, r);
        w += r.w;
        q += r.w * r.w;
    }
    // edf = 1 + Σ (1 − λ (A⁻¹)_jj) with A the covariance plus λ.
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(3, 3);
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& r : rows) mean += r.w * Eigen::Map<const Eigen::Vector3d>(r.x.data()) / w;
    for (const auto& r : rows) {
        const Eigen::Vector3d d = Eigen::Map<const Eigen::Vector3d>(r.x.data()) - mean;
        c += r.w * d * d.transpose() / w;
    }
    const Eigen::MatrixXd inv = (c + 0.7 * Eigen::MatrixXd::Identity(3, 3)).inverse();
    double edf = 1;
    // The sum starts at 1 for the unpenalised intercept, and each feature adds a share between 0
    // and 1. An uncorrelated feature with variance 0.7 gives 1 − 0.7/1.4 = 0.5.
    for (int j = 0; j < 3; ++j) edf += 1 - 0.7 * inv(j, j);
    EXPECT_NEAR(m.ready.edf[0], edf, 1e-10);
    // Counts the equal-weight rows these weights are worth: 15 equal weights give 15, and uneven
    // ones give less.
    const double kish = w * w / q;
    std::vector<double> table, row;
    m.inflation_table(table);
    EXPECT_NEAR(table[0], std::sqrt(edf / kish + 1), 1e-10);
    const std::vector<double> at_mean = {mean[0], mean[1], mean[2]};
    m.error_inflation(at_mean, row);
    // At the feature mean the slopes add no uncertainty, leaving 1/kish for the intercept and 1
    // for the row's own noise. With kish = 15 this is √(16/15), about 1.033.
    EXPECT_NEAR(row[0], std::sqrt(1 / kish + 1), 1e-10);
    const std::vector<double> x = {1.5, -0.5, 3.0};
    m.error_inflation(x, row);
    const Eigen::Vector3d u = Eigen::Map<const Eigen::Vector3d>(x.data()) - mean;
    // The quadratic term grows with the distance from the mean, so an unusual row reads a larger
    // error than the per-slot figure in the table.
    EXPECT_NEAR(row[0], std::sqrt((u.dot(inv * u) + 1) / kish + 1), 1e-9);
    // Without kept systems the row reading stays infinite.
    m.keep_factor = false;
    m.learn();
    m.error_inflation(x, row);
    EXPECT_EQ(row[0], kInf);
}

TEST(EwRidgeReadouts, WindowedKishCountsTheRowsInTheWindow) {
    EwRidgeCfg cfg = base_cfg();
    cfg.n_targets = 1;
    cfg.decay = Halflife{4.0};
    cfg.window = 5.0;
    EwRidge m(cfg);
    std::vector<Row> rows = make_rows(20, 19);
    for (auto& r : rows) {
        r.y.pop_back();
        m.update(r.x, r.y, 1.0, r.w);
    }
    // Rows at window clocks 1 to 20: the last 6 are within 5 of the last.
    double w = 0, q = 0;
    for (std::size_t t = 14; t < 20; ++t) {
        // The row at t = 14 is exactly 5 clock units old. It is still inside the window and counts
        // for 2^(−5/4), about 0.42 of its weight.
        const double e = rows[t].w * std::exp2(-(19.0 - t) / 4.0);
        w += e;
        q += e * e;
    }
    const auto kish = m.block_kish();
    ASSERT_EQ(kish.size(), 1u);
    ASSERT_TRUE(kish[0].has_value());
    EXPECT_NEAR(*kish[0], w * w / q, 1e-9);
    std::vector<double> table;
    m.inflation_table(table);
    EXPECT_NEAR(table[0], std::sqrt(m.ready.edf[0] / (w * w / q) + 1), 1e-10);
}

// Three rows stay well short of the 100 that min_periods asks for. Until a solve, predictions are
// NaN, the squared error reads 0 and the inflation infinite, while the effective weight already
// counts the rows.
TEST(EwRidgeReadouts, BeforeTheFirstSolve) {
    EwRidgeCfg cfg = base_cfg();
    cfg.solve_every = 1e9;
    cfg.min_periods = 100;
    EwRidge m(cfg);
    const auto rows = make_rows(3, 13);
    for (const auto& r : rows) {
        const auto got = learn(m, r);
        EXPECT_TRUE(std::isnan(got.pred[0]) && std::isnan(got.pred[1]));
    }
    EXPECT_FALSE(m.beta);
    EXPECT_EQ(m.sig2, (std::vector<double>{0, 0}));
    std::vector<double> table;
    m.inflation_table(table);
    EXPECT_EQ(table, (std::vector<double>{kInf, kInf}));
    EXPECT_NEAR(m.n_eff(), rows[0].w + rows[1].w + rows[2].w, 1e-12);
}

TEST(EwRidgeReadouts, GramAndTargetWeights) {
    const auto rows = make_rows(20, 16, true);
    EwRidge plain(base_cfg());
    for (const auto& r : rows) learn(plain, r);
    const auto g = plain.gram();
    ASSERT_EQ(g.blocks.size(), 2u);  // the targets diverged
    EXPECT_EQ(g.blocks[1].targets, (std::vector<std::uint64_t>{1}));
    ASSERT_TRUE(g.target_moments.has_value());
    EXPECT_EQ(g.target_moments->mean, plain.acc.tm.mean);
    std::vector<double> tw;
    EXPECT_TRUE(plain.target_weights(tw));
    EXPECT_EQ(tw, plain.acc.wj);
    EXPECT_EQ(plain.n_eff(), plain.acc.cross.w);
    EXPECT_EQ(plain.row_width(), 2u);
    // A window offers no target moments and reads its live weights.
    EwRidgeCfg cfg = base_cfg();
    cfg.window = 5.0;
    EwRidge windowed(cfg);
    double w = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        windowed.update(rows[t].x, rows[t].y, 1.0, rows[t].w);
        // Weights are added undecayed because base_cfg() has no decay. With 20 rows the test takes
        // t from 14 on.
        if (t + 6 >= rows.size()) w += rows[t].w;  // window clocks 15 to 20
    }
    EXPECT_FALSE(windowed.gram().target_moments.has_value());
    EXPECT_NEAR(windowed.n_eff(), w, 1e-9);
}

// Covers two ways for a window to hold nothing: one target without values while the other still
// has them, and then rows present but all of weight 0.
TEST(EwRidgeReadouts, EmptyWindowGivesNaNCoefficients) {
    EwRidgeCfg cfg = base_cfg();
    cfg.window = 3.0;
    cfg.min_periods = 1;
    EwRidge m(cfg);
    auto rows = make_rows(16, 17);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // Target 1 is last seen at window clock 4. After ten rows the window reaches back from 10
        // to 7, so none of its values remain.
        rows[t].y[1].usable = t < 4;  // target 1 leaves the window first
        if (t >= 10) rows[t].w = 0;   // then every row holds no weight
    }
    for (std::size_t t = 0; t < 10; ++t) m.update(rows[t].x, rows[t].y, 1.0, rows[t].w);
    ASSERT_TRUE(m.beta);
    EXPECT_TRUE(std::isfinite((*m.beta)[0][1]));
    EXPECT_TRUE(std::isnan((*m.beta)[1][1]));  // no value of target 1 in the window
    const auto failures = m.solve_failures;
    for (std::size_t t = 10; t < rows.size(); ++t) m.update(rows[t].x, rows[t].y, 1.0, rows[t].w);
    for (const auto& b : *m.beta)
        for (double v : b) EXPECT_TRUE(std::isnan(v));
    // The solve still counts as done, so the cadence restarts, and the check below shows that
    // having no data is not counted as a failure.
    EXPECT_EQ(m.rows_since_solve, 0u);
    EXPECT_EQ(m.solve_failures, failures);
}

// A cadence of 0 makes a solve due at each row. Lam{0.9} gets it too, although it does decay,
// whereas the half-life of 500 in ErrorTrackingAndCadence gives 10.
TEST(EwRidgeCheck, DefaultCadenceOfNoDecayIsEveryRow) {
    EXPECT_EQ(ewridge_default_solve_every(Halflife{kInf}), 0);
    EXPECT_EQ(ewridge_default_solve_every(Lam{0.9}), 0);
}

TEST(EwRidgeRestore, TheBlockedSampleHoldsRowsBack) {
    const EwRidge blocked = testing::KindSample<EwRidge>::restorable()[kBlocked];
    // Confirms that the sample really has rows waiting in its block. Otherwise the restore below
    // would succeed without touching that part of the state.
    ASSERT_FALSE(blocked.acc.grams.grams[0].pending_or_none().lam.empty());
    EXPECT_EQ(testing::restore_error(blocked), "");
}

TEST(EwRidgeRestore, KeptSystemsThatNoLongerFactorKeepTheirSlotsInfinite) {
    EwRidgeCfg cfg = base_cfg();
    cfg.ridge = {0.1, 1.0};
    EwRidge m = trained(cfg, 20);
    ASSERT_EQ(m.acc.grams.grams.size(), 2u);  // target 1 has its own block
    ASSERT_EQ(m.ready.systems.size(), 4u);
    // System 0 of block 0 no longer factors; system 1 holds a matrix of the
    // wrong size. Both stay kept, without a factor.
    for (double& v : m.ready.systems[0]->a) v = kNaN;
    // One entry short, so the matrix no longer fits its system. Restoring must keep the system
    // without trying to factor it.
    m.ready.systems[1]->a.pop_back();
    const EwRidge r = testing::restored(m, 19);
    ASSERT_TRUE(r.ready.systems[0].has_value());
    ASSERT_TRUE(r.ready.systems[1].has_value());
    std::vector<double> row, table;
    const std::vector<double> x = {0.5, -1.0, 2.0};
    r.error_inflation(x, row);
    r.inflation_table(table);
    const std::size_t S = 2;
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t s = 0; s < S; ++s) {
            // Systems are stored block by block with S = 2 each, so indices 0 and 1 belong to
            // block 0, whose systems were spoiled, and 2 and 3 to block 1.
            const bool on_block_0 = r.ready.system_of[t * S + s] < S;
            EXPECT_EQ(row[t * S + s] == kInf, on_block_0) << t << " " << s;
            // The table needs the degrees of freedom and the Kish count but no factor, so it stays
            // finite for the spoiled slots too.
            EXPECT_TRUE(std::isfinite(table[t * S + s])) << t << " " << s;
        }
}

TEST(EwRidgeRestore, RunsAndOldStates) {
    EwRidgeCfg wcfg = base_cfg();
    wcfg.window = 6.0;
    EwRidge windowed = trained(wcfg, 10);
    ASSERT_EQ(testing::restore_error(windowed), "");
    // A window needs its runs, so a state without them is refused. The assertion just above shows
    // that the same state restores before this change.
    ewcov::runs_off(windowed.acc.grams.grams);
    EXPECT_EQ(testing::restore_error(windowed), "invalid state: ew_ridge: a windowed state whose runs are off");
    // Unwindowed: runs off in every block.
    EwRidge plain = trained(base_cfg(), 10);
    // Gives each block fresh run records, which the restore of a state without a window must
    // switch off.
    for (auto& g : plain.acc.grams.grams) g.runs = runs::fresh(4);
    const auto r = testing::restored(plain, 19);
    for (const auto& g : r.acc.grams.grams) EXPECT_TRUE(g.runs.off);
    // Schema 16 held deviations from the all-row means.
    EwRidge old = trained(base_cfg(), 10);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t j = 0; j < 4; ++j) old.acc.cross.mj[t][j] = 0.5;
    // The second argument is the schema the state is read as. If m[2] were 1.25, schema 16 would
    // turn the stored 0.5 into a mean of 1.75, while schema 17 keeps 0.5 as it stands.
    const auto up = testing::restored(old, 16);
    EXPECT_EQ(up.acc.cross.mj[1][2], 0.5 + old.acc.cross.m[2]);
    const auto kept = testing::restored(old, 17);
    EXPECT_EQ(kept.acc.cross.mj[1][2], 0.5);
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// Models of different shapes stepped in turn on one thread (as a bank steps
// its groups) give, bit for bit, what each gives stepped alone: nothing of one
// model's row, solve or reading carries into the next.
TEST(EwRidgeInterleaved, ModelsOfOtherShapesInBetweenChangeNothing) {
    const auto config = [](std::uint64_t n_features, bool intercept, bool standardize) {
        EwRidgeCfg c;
        c.n_features = n_features;
        c.n_targets = 2;
        c.add_intercept = intercept;
        c.standardize = standardize;
        c.ridge = {0.01, 1.0};
        c.decay = Halflife{20.0};
        c.solve_every = 0;
        return c;
    };
    // Widths of 5, 2 and 7 make each model follow one of another size, both wider and narrower, so
    // leftovers in shared working storage would show.
    const std::vector<EwRidgeCfg> cfgs = {config(5, true, true), config(2, false, false),
                                          config(7, true, false)};
    // Builds every model but steps only those in order, and files the results under the model's
    // own index. Entries of models not stepped stay empty.
    const auto run = [&](std::vector<std::size_t> order, std::size_t rows) {
        std::vector<EwRidge> models;
        for (const auto& c : cfgs) {
            models.emplace_back(c);
            models.back().keep_factor = true;
        }
        std::vector<std::vector<double>> seen(cfgs.size());
        std::vector<double> inflation;
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t m : order) {
                const std::size_t n = cfgs[m].n_features;
                std::vector<double> x(n);
                // Inputs depend on the row, feature and model index but not on the order of
                // stepping, so a model sees the same rows alone and in company.
                for (std::size_t j = 0; j < n; ++j) x[j] = std::sin(0.7 * double(r * 11 + j * 3 + m));
                // The second target is missing on every fourth row, starting with the first, so
                // the targets' histories diverge and gap handling is exercised as well.
                const std::vector<TargetEntry> y = {target_entry(x[0] - 0.5 * x[n - 1]),
                                                    target_entry(r % 4 == 0 ? kNaN : x[n / 2])};
                const auto out = models[m].update(x, y, 1.0, 1.0);
                seen[m].insert(seen[m].end(), out.pred.begin(), out.pred.end());
                models[m].error_inflation(x, inflation);
                seen[m].insert(seen[m].end(), inflation.begin(), inflation.end());
            }
        // Dereferences beta without a check, so each stepped model must have solved by its last
        // row.
        for (std::size_t m : order)
            for (const auto& b : *models[m].beta) seen[m].insert(seen[m].end(), b.begin(), b.end());
        return seen;
    };
    const auto together = run({0, 1, 2}, 60);
    for (std::size_t m = 0; m < cfgs.size(); ++m) {
        SCOPED_TRACE(m);
        const auto alone = run({m}, 60)[m];
        ASSERT_EQ(alone.size(), together[m].size());
        // Comparing bit patterns lets equal NaNs match, which == would reject, and tells 0 from
        // −0. A tolerance could hide a small carry-over between models.
        for (std::size_t i = 0; i < alone.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(alone[i]), std::bit_cast<std::uint64_t>(together[m][i])) << i;
    }
}

}  // namespace
}  // namespace tamsel
