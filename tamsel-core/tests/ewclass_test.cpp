// The `ew_class` model against Gaussian posteriors computed here over the
// stored rows: per class the decayed weight, mean and covariance of its
// labelled rows, regularised by the prior scaled by the first row's share of
// the class weight as of its last row, densities from dense Eigen algebra;
// every covariance structure, with and without a window; the edge cases
// of labels, weights and classes without rows; factorisation failures.
// Its configuration rules and the saved shapes it refuses are tabled in
// ewclass_sample.hpp, for the tests every kind runs (model_kinds_test.cpp).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "core/ewclass.hpp"
#include "ewclass_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel {
namespace {

using testing::clocks;
using testing::halving;
using testing::kInf;
using testing::kNaN;
using testing::learn;
using testing::Row;

bool labelled(const Row& r, std::size_t nc) {
    const double v = r.y[0].value;
    return r.y[0].usable && r.w > 0 && v >= 0 && v < static_cast<double>(nc) && v == std::floor(v);
}

// The posterior of x after rows [from, to) (the state before row `to`, the
// live rows those from `from` on), by the model's rules written out.
std::vector<double> reference(const EwClassCfg& cfg, const std::vector<Row>& rows, std::size_t from, std::size_t to,
                              const std::vector<double>& x) {
    const auto clock = clocks(rows);
    const double h = std::get<Halflife>(cfg.decay.alternatives()).value;
    const std::size_t nc = cfg.n_classes;
    const auto n = static_cast<Eigen::Index>(cfg.n_features);
    std::vector<double> out(nc + 1, kNaN);
    const auto weight = [&](std::size_t r) { return rows[r].w * halving(h, clock[to - 1] - clock[r]); };
    double held = 0;
    for (std::size_t r = from; r < to; ++r) held += weight(r);
    if (to == 0 || !(held >= cfg.min_periods)) return out;
    std::vector<double> wc(nc, 0.0), logp(nc, -kInf);
    std::vector<Eigen::VectorXd> mean(nc, Eigen::VectorXd::Zero(n));
    std::vector<Eigen::MatrixXd> cov(nc, Eigen::MatrixXd::Zero(n, n));
    std::vector<double> scale(nc, 1.0);
    for (std::size_t c = 0; c < nc; ++c) {
        // The prior's scale runs over the whole history.
        std::size_t first = to, last = to;
        for (std::size_t r = 0; r < to; ++r)
            if (labelled(rows[r], nc) && rows[r].y[0].value == static_cast<double>(c)) {
                if (first == to) first = r;
                last = r;
            }
        if (first < to) {
            double total = 0;
            for (std::size_t r = first; r <= last; ++r)
                if (labelled(rows[r], nc) && rows[r].y[0].value == static_cast<double>(c))
                    total += rows[r].w * halving(h, clock[last] - clock[r]);
            scale[c] = rows[first].w * halving(h, clock[last] - clock[first]) / total;
        }
        for (std::size_t r = from; r < to; ++r) {
            if (!labelled(rows[r], nc) || rows[r].y[0].value != static_cast<double>(c)) continue;
            wc[c] += weight(r);
            mean[c] += weight(r) * Eigen::Map<const Eigen::VectorXd>(rows[r].x.data(), n);
        }
        if (wc[c] == 0) continue;
        mean[c] /= wc[c];
        for (std::size_t r = from; r < to; ++r) {
            if (!labelled(rows[r], nc) || rows[r].y[0].value != static_cast<double>(c)) continue;
            const Eigen::VectorXd d = Eigen::Map<const Eigen::VectorXd>(rows[r].x.data(), n) - mean[c];
            cov[c] += weight(r) * d * d.transpose();
        }
        cov[c] /= wc[c];
    }
    double total = 0;
    for (double w : wc) total += w;
    if (!(total > 0)) return out;
    const Eigen::VectorXd xv = Eigen::Map<const Eigen::VectorXd>(x.data(), n);
    const auto regularised = [&](std::size_t c) {
        return Eigen::MatrixXd(cov[c] + cfg.precision_prior * scale[c] * Eigen::MatrixXd::Identity(n, n));
    };
    Eigen::MatrixXd pooled = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t c = 0; c < nc; ++c)
        if (wc[c] > 0) pooled += wc[c] / total * regularised(c);
    for (std::size_t c = 0; c < nc; ++c) {
        if (!(wc[c] > 0)) continue;
        const Eigen::VectorXd d = xv - mean[c];
        Eigen::MatrixXd sigma;
        switch (cfg.covariance) {
            case Covariance::Full: sigma = regularised(c); break;
            case Covariance::Shared: sigma = pooled; break;
            case Covariance::Diagonal: {
                sigma = Eigen::MatrixXd::Zero(n, n);
                for (Eigen::Index j = 0; j < n; ++j) sigma(j, j) = cov[c](j, j) + cfg.precision_prior * scale[c];
                break;
            }
        }
        const Eigen::FullPivLU<Eigen::MatrixXd> lu(sigma);
        logp[c] = std::log(wc[c] / total) - 0.5 * std::log(lu.determinant()) - 0.5 * d.dot(lu.solve(d));
    }
    std::size_t best = 0;
    for (std::size_t c = 1; c < nc; ++c)
        if (logp[c] > logp[best]) best = c;
    double sum = 0;
    for (std::size_t c = 0; c < nc; ++c) sum += std::exp(logp[c] - logp[best]);
    out[0] = static_cast<double>(best);
    for (std::size_t c = 0; c < nc; ++c) out[1 + c] = std::exp(logp[c] - logp[best]) / sum;
    return out;
}

void expect_posterior(const std::vector<double>& got, const std::vector<double>& want, std::size_t row) {
    ASSERT_EQ(got.size(), want.size());
    if (std::isnan(want[0])) {
        for (double v : got) EXPECT_TRUE(std::isnan(v)) << row;
        return;
    }
    EXPECT_EQ(got[0], want[0]) << row;
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << row << " " << i;
}

// Every row's scores, before it is learned, for each covariance structure.
TEST(EwClass, ScoresArePosteriorsOfTheDecayedClassGaussians) {
    for (Covariance structure : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        SCOPED_TRACE(static_cast<int>(structure));
        EwClassCfg cfg = testing::ewclass::base_cfg();
        cfg.covariance = structure;
        EwClass m(cfg);
        const auto rows = testing::ewclass::make_rows(60, 12);
        std::size_t scored = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto got = testing::values(learn(m, rows[r]));
            expect_posterior(got, reference(cfg, rows, 0, r, rows[r].x), r);
            scored += std::isfinite(got[0]);
        }
        EXPECT_GT(scored, 50u);
        EXPECT_EQ(m.solve_failures, 0u);
        // Predicting changes nothing and gives the reference of all rows.
        const std::vector<double> probe = {0.5, 1.5};
        expect_posterior(testing::values(m.predict(probe, {}, 0)), reference(cfg, rows, 0, rows.size(), probe), 99);
    }
}

// A window of 8 clock units with rows one unit apart: the live classes hold
// the rows from the oldest snapshot on (the prior's scale stays that of the
// whole history), and so does the live weight.
TEST(EwClass, AWindowScoresTheRowsItHolds) {
    for (Covariance structure : {Covariance::Full, Covariance::Diagonal}) {
        SCOPED_TRACE(static_cast<int>(structure));
        EwClassCfg cfg = testing::ewclass::base_cfg();
        cfg.covariance = structure;
        cfg.window = 8.0;
        EwClass m(cfg);
        m.enforce_window_budget(window::kDefaultBudget);
        auto rows = testing::ewclass::make_rows(40, 3);
        for (std::size_t r = 1; r < rows.size(); ++r) rows[r].dt = 1;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto got = testing::values(learn(m, rows[r]));
            // Before row r the oldest snapshot is that of row r − 9 (clock
            // r − 1 less the window).
            if (r >= 10) expect_posterior(got, reference(cfg, rows, r - 9, r, rows[r].x), r);
        }
        double held = 0;
        for (std::size_t r = 31; r < 40; ++r) held += rows[r].w * std::pow(0.5, (39.0 - r) / 25.0);
        EXPECT_NEAR(m.n_eff(), held, 1e-9);
    }
}

TEST(EwClass, LabelsWeightsAndRowsItCannotScore) {
    EwClassCfg cfg = testing::ewclass::base_cfg();
    cfg.min_periods = 0;
    cfg.decay = Halflife{1.0};
    EwClass m(cfg);
    const std::vector<double> x = {1, 2};
    // A fresh model, and one without class weight, score nothing.
    for (double v : testing::values(m.predict(x, {}, 0))) EXPECT_TRUE(std::isnan(v));
    learn(m, Row{x, {{true, 1.0}}, 0, 2});
    EXPECT_EQ(m.classes[1].w_sum, 2.0);
    EXPECT_EQ(m.EwClassState::n_eff, 2.0);
    // Labels that name no class teach none, but count toward n_eff.
    for (double label : {2.5, -1.0, 3.0, kNaN}) {
        const EwClass before = m;
        learn(m, Row{x, {{true, label}}, 1.0, 1});
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(m.classes[c].w_sum, 0.5 * before.classes[c].w_sum);
        EXPECT_EQ(m.EwClassState::n_eff, 0.5 * before.EwClassState::n_eff + 1);
    }
    // −0 is class 0.
    learn(m, Row{x, {{true, -0.0}}, 0, 1});
    EXPECT_EQ(m.classes[0].w_sum, 1.0);
    // Weight 0: nothing learns, n_eff decays; the scores still come.
    const EwClass before = m;
    const auto scored = testing::values(learn(m, Row{{0, 0}, {{true, 1.0}}, 1.0, 0}));
    EXPECT_EQ(m.classes[1].w_sum, 0.5 * before.classes[1].w_sum);
    EXPECT_EQ(m.EwClassState::n_eff, 0.5 * before.EwClassState::n_eff);
    EXPECT_TRUE(std::isfinite(scored[0]));
    // A class never learned: probability 0 and no means.
    EXPECT_EQ(scored[3], 0.0);
    const auto coef = coef_rows(m);
    EXPECT_TRUE(std::isnan((*coef)[2][0]) && std::isnan((*coef)[2][1]));
    EXPECT_EQ((*coef)[1], m.classes[1].m);
    // A feature that is not finite: nothing scored, nothing learned, all decay.
    const EwClass held = m;
    const auto none = testing::values(learn(m, Row{{kNaN, 1}, {{true, 0.0}}, 1.0, 1}));
    for (double v : none) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(m.classes[0].w_sum, 0.5 * held.classes[0].w_sum);
    EXPECT_EQ(m.classes[0].m, held.classes[0].m);
    EXPECT_EQ(m.EwClassState::n_eff, 0.5 * held.EwClassState::n_eff);
}

// Two classes alike in weight, mean and spread: the first wins the tie and
// both have probability one half.
TEST(EwClass, ATieGoesToTheFirstClass) {
    EwClassCfg cfg = testing::ewclass::base_cfg();
    cfg.n_classes = 2;
    cfg.min_periods = 0;
    for (Covariance structure : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        cfg.covariance = structure;
        EwClass m(cfg);
        for (const std::vector<double>& x : {std::vector<double>{0, 1}, std::vector<double>{2, -1}})
            for (double label : {0.0, 1.0}) learn(m, Row{x, {{true, label}}, 0, 1});
        const auto out = testing::values(m.predict(std::vector<double>{3, 3}, {}, 0));
        EXPECT_EQ(out[0], 0.0);
        EXPECT_DOUBLE_EQ(out[1], 0.5);
        EXPECT_DOUBLE_EQ(out[2], 0.5);
    }
}

// One feature, one row in a class: its variance is 0, and the diagonal
// structure still scores it through the prior alone; a pooled matrix of a
// single class leaves the other classes at probability 0.
TEST(EwClass, OneRowAndOneClass) {
    EwClassCfg cfg = testing::ewclass::base_cfg();
    cfg.n_features = 1;
    cfg.min_periods = 0;
    cfg.precision_prior = 0.5;
    cfg.covariance = Covariance::Diagonal;
    EwClass m(cfg);
    learn(m, Row{{2}, {{true, 1.0}}, 0, 1});
    const auto out = testing::values(m.predict(std::vector<double>{3}, {}, 0));
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[2], 1.0);
    EXPECT_EQ(out[1], 0.0);
    cfg.covariance = Covariance::Shared;
    EwClass shared(cfg);
    for (double x : {1.0, 2.0, 4.0}) learn(shared, Row{{x}, {{true, 2.0}}, 0, 1});
    const auto s = testing::values(shared.predict(std::vector<double>{0}, {}, 0));
    EXPECT_EQ(s[0], 2.0);
    EXPECT_EQ(s[3], 1.0);
    EXPECT_EQ(s[1] + s[2], 0.0);
}

// A class matrix that cannot be factored (a saved state holding a NaN
// co-moment): the row scores nothing, a learned row counts the failure, and
// a full structure remembers it until the class learns again.
TEST(EwClass, FactorisationFailures) {
    for (Covariance structure : {Covariance::Full, Covariance::Shared}) {
        SCOPED_TRACE(static_cast<int>(structure));
        EwClassCfg cfg = testing::ewclass::base_cfg();
        cfg.covariance = structure;
        const EwClass clean = testing::ewclass::trained(cfg, 30);
        auto state = testing::state_of(clean);
        std::get<static_cast<std::size_t>(EwClass::kind)>(state.model).classes[2].c[0] = kNaN;
        EwClass m = EwClass::restore(state);
        const std::vector<double> x = {0.5, 0.5};
        for (double v : testing::values(m.predict(x, {}, 0))) EXPECT_TRUE(std::isnan(v));
        EXPECT_EQ(m.solve_failures, 0u);
        learn(m, Row{x, {{true, 0.0}}, 0, 1});
        learn(m, Row{x, {{false, 0.0}}, 0, 1});
        EXPECT_EQ(m.solve_failures, 2u);
        // A clean class 2 learns a row: the full structure still reads its
        // failed factor for that row's score, the pooled one factors afresh.
        m.classes[2] = clean.classes[2];
        learn(m, Row{x, {{true, 2.0}}, 0, 1});
        const std::uint64_t failures = structure == Covariance::Full ? 3 : 2;
        EXPECT_EQ(m.solve_failures, failures);
        EXPECT_TRUE(std::isfinite(testing::values(learn(m, Row{x, {{true, 1.0}}, 0, 1}))[0]));
        EXPECT_EQ(m.solve_failures, failures);
    }
}

TEST(EwClass, RestoreRulesOnRuns) {
    using testing::restore_error;
    using testing::state_of;
    constexpr std::size_t at = static_cast<std::size_t>(EwClass::kind);
    const auto samples = testing::KindSample<EwClass>::restorable();
    auto windowed = state_of(samples[testing::ewclass::kWindowed]);
    ewcov::runs_off(std::get<at>(windowed.model).classes[1]);
    EXPECT_EQ(restore_error<EwClass>(windowed), "invalid state: ew_class: a windowed state whose runs are off");
    auto plain = state_of(samples[testing::ewclass::kFull]);
    std::get<at>(plain.model).classes[0].runs = runs::fresh(2);
    EXPECT_TRUE(EwClass::restore(plain).classes[0].runs.off);
    // A window whose configuration has none is the wrong shape, not a
    // question of runs.
    auto stray = state_of(samples[testing::ewclass::kWindowed]);
    std::get<at>(stray.model).cfg.edit().window.reset();
    EXPECT_EQ(restore_error<EwClass>(stray), "invalid state: ew_class: the state has the wrong shape");
}

}  // namespace
}  // namespace tamsel
