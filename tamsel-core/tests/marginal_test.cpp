// The marginal model's numbers against independent computations: pair
// moments against the weighted moments of the stored rows, lag co-moments
// on rows worked by hand, the serial correction, bins against per-bin
// weighted moments and a brute-force split search, a window against the
// rows inside it; the edges of each; and the sharded flush against the
// plain update, bit for bit, whatever the shards and however they are run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/marginal.hpp"
#include "marginal_sample.hpp"
#include "model_test_support.hpp"
#include "testing/refusal.hpp"

namespace tamsel::testing {
namespace {

using marg::base_cfg;
using marg::learned_bins;
using marg::make_rows;
using marg::pair_numbers;

void feed(Marginal& m, std::span<const Row> rows) {
    for (const Row& r : rows) learn(m, r);
}

// Weighted moments of (x, y) pairs, two-pass, normalised by the weight.
struct Weighted {
    double w = 0, w2 = 0, mx = 0, my = 0, vx = 0, vy = 0, cov = 0;
};
Weighted weighted(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w) {
    Weighted out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        out.w += w[i];
        out.w2 += w[i] * w[i];
        out.mx += w[i] * x[i];
        out.my += w[i] * y[i];
    }
    out.mx /= out.w;
    out.my /= out.w;
    for (std::size_t i = 0; i < w.size(); ++i) {
        out.vx += w[i] * (x[i] - out.mx) * (x[i] - out.mx);
        out.vy += w[i] * (y[i] - out.my) * (y[i] - out.my);
        out.cov += w[i] * (x[i] - out.mx) * (y[i] - out.my);
    }
    out.vx /= out.w;
    out.vy /= out.w;
    out.cov /= out.w;
    return out;
}

// The rows of target t as the pair (t, f) sees them at the end: each row's
// weight decayed by the halflife over the clock since it.
Weighted pair_reference(const std::vector<Row>& rows, double halflife, std::size_t t, std::size_t f,
                        double since = -kInf) {
    const std::vector<double> clock = clocks(rows);
    std::vector<double> x, y, w;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].y[t].usable || clock[r] < since) continue;
        x.push_back(rows[r].x[f]);
        y.push_back(rows[r].y[t].value);
        w.push_back(rows[r].w * std::exp2(-(clock.back() - clock[r]) / halflife));
    }
    return weighted(x, y, w);
}

void expect_rel(double got, double want, double tol, const char* what) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

TEST(MarginalPairs, AreTheWeightedMomentsOfTheRowsThatCarryTheTarget) {
    const auto rows = make_rows(300, 3);
    Marginal m(base_cfg());
    feed(m, rows);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t f = 0; f < 3; ++f) {
            const Weighted ref = pair_reference(rows, 9.0, t, f);
            const PairRow p = m.pair_row(t, f);
            expect_rel(p.n_eff, ref.w, 1e-12, "n_eff");
            expect_rel(p.n_kish, ref.w * ref.w / ref.w2, 1e-12, "n_kish");
            expect_rel(p.mean_x, ref.mx, 1e-12, "mean_x");
            expect_rel(p.mean_y, ref.my, 1e-12, "mean_y");
            expect_rel(p.var_x, ref.vx, 1e-11, "var_x");
            expect_rel(p.var_y, ref.vy, 1e-11, "var_y");
            expect_rel(p.cov, ref.cov, 1e-11, "cov");
            const double corr = ref.cov / std::sqrt(ref.vx * ref.vy);
            expect_rel(p.corr, corr, 1e-11, "corr");
            expect_rel(p.beta, ref.cov / ref.vx, 1e-11, "beta");
            const double n = ref.w * ref.w / ref.w2;
            expect_rel(p.t, corr * std::sqrt((n - 2) / (1 - corr * corr)), 1e-10, "t");
            EXPECT_TRUE(p.lagcorr_xx.empty() && p.bin_n.empty() && std::isnan(p.n_serial) && std::isnan(p.split_gain));
        }
    // The model's weight is every row's, decayed.
    const std::vector<double> clock = clocks(rows);
    double total = 0.0;
    for (std::size_t r = 0; r < rows.size(); ++r) total += rows[r].w * std::exp2(-(clock.back() - clock[r]) / 9.0);
    expect_rel(m.n_eff(), total, 1e-12, "w_sum");
}

TEST(MarginalPairs, BelowMinPeriodsKeepTheMomentsAndWithholdTheTests) {
    MarginalCfg cfg = base_cfg();
    cfg.min_periods = {1e9, 0.0};
    cfg.lags = {1, 2};
    cfg.serial_rule = SerialRule::Truncated;
    Marginal m(cfg);
    feed(m, make_rows(40, 5));
    const PairRow held = m.pair_row(0, 0);
    EXPECT_GT(held.n_eff, 0.0);
    EXPECT_TRUE(std::isfinite(held.var_x) && std::isfinite(held.cov) && std::isfinite(held.n_serial));
    EXPECT_EQ(held.lagcorr_xx.size(), 2u);
    EXPECT_TRUE(std::isnan(held.corr) && std::isnan(held.beta) && std::isnan(held.t) && std::isnan(held.t_serial));
    const PairRow ready = m.pair_row(1, 0);
    EXPECT_TRUE(std::isfinite(ready.corr) && std::isfinite(ready.t_serial));
}

// Rows (0, 4, 4) of weights (1, 1, 2) and no decay keep every moment
// exact: a feature equal to a target has variance and covariance 3, whose
// root squared falls short of 3, so the correlation is clamped to exactly 1.
TEST(MarginalPairs, DegenerateColumns) {
    MarginalCfg cfg = base_cfg();
    cfg.lags = {1};
    cfg.min_periods = {0.0, 0.0};
    Marginal m(cfg);
    for (auto [v, w] : {std::pair{0.0, 1.0}, {4.0, 1.0}, {4.0, 2.0}}) {
        // Feature 0 constant, feature 1 the first target, feature 2 the second.
        learn(m, {{4.0, v, -v}, {{true, v}, {true, -v}}, 0.0, w});
    }
    const PairRow flat = m.pair_row(0, 0);
    EXPECT_EQ(flat.var_x, 0.0);
    EXPECT_TRUE(std::isnan(flat.corr) && std::isnan(flat.beta) && std::isnan(flat.lagcorr_xx[0]));
    const PairRow same = m.pair_row(0, 1);
    EXPECT_EQ(same.var_x, 3.0);
    EXPECT_EQ(same.cov, 3.0);
    EXPECT_EQ(same.n_kish, 16.0 / 6.0);
    EXPECT_EQ(same.corr, 1.0);
    EXPECT_EQ(same.beta, 1.0);
    EXPECT_EQ(same.t, kInf);
    EXPECT_EQ(m.pair_row(1, 2).t, kInf);
    EXPECT_EQ(m.pair_row(1, 1).corr, -1.0);
    EXPECT_EQ(m.pair_row(1, 1).t, -kInf);
}

TEST(MarginalPairs, TargetStepsEdges) {
    MarginalCfg cfg = base_cfg();
    Marginal m(cfg);
    // The first row reports the weight before it: none.
    EXPECT_EQ(learn(m, {{1, 2, 3}, {{true, 1.0}, {true, 2.0}}, 0.0, 0.0}).n_eff, 0.0);
    // A first row of weight 0: the weights are 0, nothing else moves.
    EXPECT_EQ(m.wt, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(m.mx, std::vector<double>(6, 0.0));
    learn(m, {{1, 2, 3}, {{true, 1.0}, {true, 2.0}}, 0.0, 2.0});
    // A missing target decays its weights (by the factor and its square) and nothing of its pairs.
    const std::vector<double> mx(m.mx.begin(), m.mx.end());
    const double wt1 = m.wt[1], qt1 = m.qt[1];
    learn(m, {{5, 6, 7}, {{true, 3.0}, {false, 0.0}}, 9.0, 1.0});
    EXPECT_EQ(m.wt[1], wt1 * 0.5);
    EXPECT_EQ(m.qt[1], qt1 * 0.25);
    EXPECT_TRUE(std::equal(mx.begin() + 3, mx.end(), m.mx.begin() + 3));
    EXPECT_NE(m.mx[0], mx[0]);
    // A weight of at most 1e-12 of the old one moves the moments but is not counted.
    const std::vector<std::uint64_t> rows(m.rows_t.begin(), m.rows_t.end());
    const double my0 = m.my[0];
    learn(m, {{5, 6, 7}, {{true, 1e9}, {true, 3.0}}, 0.0, 1e-13});
    EXPECT_EQ(m.rows_t, rows);
    EXPECT_NE(m.my[0], my0);
    learn(m, {{5, 6, 7}, {{true, 1.0}, {true, 3.0}}, 0.0, 1e-3});
    EXPECT_EQ(m.rows_t[0], rows[0] + 1);
}

// Three rows, no decay, lag 1: rows (x, y) = (1, 1), (3, 2), (4, 3). Row 2
// sees row 1 at the means (1, 1) with o = u = 1/2: every product is 0 (the
// lagged row is the mean). Row 3 sees row 2 at the means (2, 1.5) with
// o = 2/3, u = 1/3, d = 2/9: dx = 2, dy = 1.5, dxl = 1, dyl = 0.5.
TEST(MarginalLags, ThreeRowsByHand) {
    MarginalCfg cfg = base_cfg();
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.min_periods = {0.0};
    cfg.decay = Halflife{kInf};
    cfg.lags = {1};
    Marginal m(cfg);
    for (auto [x, y] : {std::pair{1.0, 1.0}, {3.0, 2.0}, {4.0, 3.0}}) learn(m, {{x}, {{true, y}}, 1.0, 1.0});
    const MarginalLags& l = *m.lag;
    EXPECT_NEAR(l.cxx[0][0], 4.0 / 9, 1e-15);
    EXPECT_NEAR(l.cyy[0][0], 1.0 / 6, 1e-15);
    EXPECT_NEAR(l.cxy[0][0], 2.0 / 9, 1e-15);
    EXPECT_NEAR(l.cyx[0][0], 1.0 / 3, 1e-15);
    // Over the variances 14/9 and 2/3, and their product's root.
    const PairRow p = m.pair_row(0, 0);
    EXPECT_NEAR(p.lagcorr_xx[0], 2.0 / 7, 1e-15);
    EXPECT_NEAR(p.lagcorr_yy[0], 1.0 / 4, 1e-15);
    EXPECT_NEAR(p.lagcorr_xy[0], (2.0 / 9) / std::sqrt(14.0 / 9 * 2.0 / 3), 1e-15);
    EXPECT_NEAR(p.lagcorr_yx[0], (1.0 / 3) / std::sqrt(14.0 / 9 * 2.0 / 3), 1e-15);
}

// The same with the second row's target missing: row 3's lagged target is
// absent, so cyy and cxy only decay while cxx and cyx are fed (means (1, 1),
// o = u = 1/2, dx = 3, dy = 2, dxl = 2).
TEST(MarginalLags, ALaggedRowWithoutItsTarget) {
    MarginalCfg cfg = base_cfg();
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.min_periods = {0.0};
    cfg.decay = Halflife{kInf};
    cfg.lags = {1};
    Marginal m(cfg);
    learn(m, {{1.0}, {{true, 1.0}}, 1.0, 1.0});
    learn(m, {{3.0}, {{false, 0.0}}, 1.0, 1.0});
    learn(m, {{4.0}, {{true, 3.0}}, 1.0, 1.0});
    const MarginalLags& l = *m.lag;
    EXPECT_EQ(l.cxx[0][0], 1.5);
    EXPECT_EQ(l.cyx[0][0], 1.0);
    EXPECT_EQ(l.cxy[0][0], 0.0);
    EXPECT_EQ(l.cyy[0][0], 0.0);
}

TEST(MarginalLags, CrossTermsOnlyAtTheCrossLags) {
    const auto rows = make_rows(30, 8);
    MarginalCfg both = base_cfg();
    both.lags = {1, 3};
    both.cross_lags = std::vector<std::uint64_t>{3};
    MarginalCfg alone = base_cfg();
    alone.lags = {3};
    Marginal a(both), b(alone);
    feed(a, rows);
    feed(b, rows);
    ASSERT_EQ(a.lag->cxy.size(), 1u);
    ASSERT_EQ(a.lag->cyx.size(), 1u);
    // Lag 3 keeps what a model of lag 3 alone keeps.
    EXPECT_EQ(a.lag->cxx[1], b.lag->cxx[0]);
    EXPECT_EQ(a.lag->cyy[1], b.lag->cyy[0]);
    EXPECT_EQ(a.lag->cxy[0], b.lag->cxy[0]);
    EXPECT_EQ(a.lag->cyx[0], b.lag->cyx[0]);
    EXPECT_EQ(a.pair_row(0, 1).lagcorr_xy.size(), 1u);
    EXPECT_EQ(a.pair_row(0, 1).lagcorr_xx.size(), 2u);
    // Without the list every lag keeps them, indexed like the lags.
    MarginalCfg every = base_cfg();
    every.lags = {2, 5};
    EXPECT_EQ(Marginal(every).lag->cxy.size(), 2u);
}

TEST(MarginalLags, TheRingsHoldTheLargestLagsLearnedRows) {
    MarginalCfg cfg = base_cfg();
    cfg.lags = {2, 4};
    Marginal m(cfg);
    const auto rows = make_rows(5, 2);
    feed(m, rows);
    ASSERT_EQ(m.lag->ring_x.size(), 4u);
    EXPECT_EQ(m.lag->ring_x.front(), rows[1].x);
    EXPECT_FALSE(m.lag->ring_y[2][1].has_value());  // row 4's second target is missing
    // Rows of weight 0 or with a feature that is not finite never serve as lagged rows.
    Marginal skips = m;
    learn(skips, {{9, 9, 9}, {{true, 1.0}, {true, 1.0}}, 1.0, 0.0});
    learn(skips, {{kNaN, 9, 9}, {{true, 1.0}, {true, 1.0}}, 1.0, 1.0});
    EXPECT_EQ(skips.lag->ring_x.back(), rows[4].x);
    EXPECT_EQ(skips.lag->ring_x.size(), 4u);
    const std::vector<std::vector<double>> cxx = m.lag->cxx;
    m.reset_lags();
    EXPECT_EQ(m.lag->ring_x.size(), 0u);
    EXPECT_EQ(m.lag->ring_y.size(), 0u);
    EXPECT_EQ(m.lag->cxx, cxx);  // the co-moments are kept
    // The next row finds no lagged row: its lag terms only decay.
    const double o = m.wt[0] * 0.5 / (m.wt[0] * 0.5 + 1.0);
    learn(m, {{1, 2, 3}, {{true, 1.0}, {true, 1.0}}, 9.0, 1.0});
    EXPECT_EQ(m.lag->cxx[0][0], cxx[0][0] * o);
}

// A lag far past any history keeps the rows seen, never room for the lag:
// the ring grows with the rows.
TEST(MarginalLags, AFarLagHoldsOnlyTheRowsSeen) {
    MarginalCfg cfg = base_cfg();
    cfg.lags = {1, std::uint64_t{1} << 20};  // the farthest lag there is, far past what is reserved
    Marginal m(cfg);
    feed(m, make_rows(20, 3));
    EXPECT_EQ(m.lag->ring_x.size(), 20u);
    EXPECT_EQ(m.lag->cxx[1], std::vector<double>(6, 0.0));
    EXPECT_EQ(Marginal::restore(state_of(m)).lag->ring_x.size(), 20u);
}

// A long first-order autoregression in both series: the autocorrelations
// at lags 1, 2 and 3 are about φ, φ² and φ³, and the geometric fit gives φ.
TEST(MarginalLags, SerialCorrectionOfAnAutoregression) {
    MarginalCfg cfg = base_cfg();
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.min_periods = {0.0};
    cfg.decay = Halflife{kInf};
    cfg.lags = {1, 2, 3};
    cfg.serial_rule = SerialRule::Geometric;
    Marginal geo(cfg);
    cfg.serial_rule = SerialRule::Truncated;
    Marginal trunc(cfg);
    std::mt19937_64 gen(11);
    std::normal_distribution<double> z;
    double x = 0, y = 0;
    for (int r = 0; r < 200000; ++r) {
        x = 0.6 * x + z(gen);
        y = 0.6 * y + 0.5 * x + z(gen);
        const Row row{{x}, {{true, y}}, 1.0, 1.0};
        learn(geo, row);
        learn(trunc, row);
    }
    const PairRow g = geo.pair_row(0, 0);
    EXPECT_NEAR(g.lagcorr_xx[0], 0.6, 0.02);
    EXPECT_NEAR(g.lagcorr_xx[1], 0.36, 0.02);
    EXPECT_NEAR(g.phi_x, 0.6, 0.02);
    // The fit and the correction written out from the reported autocorrelations.
    double num = 0, den = 0;
    for (int k = 1; k <= 3; ++k) {
        num += k * std::log(g.lagcorr_yy[k - 1]);
        den += k * k;
    }
    EXPECT_NEAR(g.phi_y, std::exp(num / den), 1e-12);
    const double phi = g.phi_x * g.phi_y;
    EXPECT_NEAR(g.n_serial, g.n_kish * (1 - phi) / (1 + phi), 1e-6 * g.n_kish);
    EXPECT_NEAR(g.t_serial, g.corr * std::sqrt((g.n_serial - 2) / (1 - g.corr * g.corr)), 1e-9 * std::fabs(g.t_serial));
    const PairRow t = trunc.pair_row(0, 0);
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += t.lagcorr_xx[k] * t.lagcorr_yy[k];
    EXPECT_NEAR(t.n_serial, t.n_kish / (1 + 2 * sum), 1e-6 * t.n_kish);
    EXPECT_TRUE(std::isnan(t.phi_x) && std::isnan(t.phi_y));
}

TEST(MarginalLags, SerialCorrectionEdges) {
    MarginalCfg cfg = base_cfg();
    cfg.min_periods = {0.0, 0.0};
    cfg.lags = {1};
    cfg.serial_rule = SerialRule::Geometric;
    Marginal one_lag(cfg);
    feed(one_lag, make_rows(30, 1));
    // One positive autocorrelation fits no decay.
    EXPECT_TRUE(std::isnan(one_lag.pair_row(0, 0).phi_x));
    EXPECT_TRUE(std::isnan(one_lag.pair_row(0, 0).n_serial));
    EXPECT_TRUE(std::isnan(one_lag.pair_row(0, 0).t_serial));
    // Truncated with no finite pair of autocorrelations: no inflation.
    cfg.serial_rule = SerialRule::Truncated;
    Marginal flat(cfg);
    for (int r = 0; r < 10; ++r) learn(flat, {{1.0, 2.0, 3.0}, {{true, double(r % 3)}, {true, 1.0}}, 1.0, 1.0});
    EXPECT_EQ(flat.pair_row(0, 0).n_serial, flat.pair_row(0, 0).n_kish);
}

// ---- bins ----

TEST(MarginalBins, LocateByTheEdges) {
    const MarginalBins h = margbins::from_edges(1, 1, {{1.0, 2.0}});
    std::vector<std::int64_t> at;
    const struct {
        double v;
        std::int64_t bin;
    } cases[] = {{0.5, 0}, {1.0, 1}, {1.5, 1}, {2.0, 2}, {7.0, 2}, {kNaN, -1}, {-kInf, -1}};
    for (const auto& c : cases) {
        const double x[] = {c.v};
        margbins::locate(h, 0, x, at);
        ASSERT_EQ(at.size(), 1u);
        EXPECT_EQ(at[0], c.bin) << c.v;
    }
}

std::vector<double> learned_edges(std::vector<double> values, std::vector<double> weights, std::uint64_t n_bins,
                                  BinRule rule) {
    std::vector<HeldRow> held;
    for (std::size_t i = 0; i < values.size(); ++i) held.push_back({{values[i]}, {1.0}, 1.0, weights[i]});
    BinCfg cfg = learned_bins(n_bins, values.size());
    cfg.rule = rule;
    return margbins::edges_from(held, 1, cfg)[0];
}

TEST(MarginalBins, LearnedEdges) {
    const std::vector<double> ten = {3, 1, 2, 10, 4, 5, 9, 6, 8, 7};
    const std::vector<double> ones(10, 1.0);
    EXPECT_EQ(learned_edges(ten, ones, 2, BinRule::Quantile), std::vector<double>{6.0});
    EXPECT_EQ(learned_edges(ten, ones, 5, BinRule::Quantile), (std::vector<double>{3, 5, 7, 9}));
    // Equal values are never split, and a weight moves the cut.
    EXPECT_EQ(learned_edges({1, 1, 1, 1, 2, 3}, std::vector<double>(6, 1.0), 2, BinRule::Quantile), std::vector<double>{2.0});
    EXPECT_EQ(learned_edges({1, 2, 3, 4}, {5, 1, 1, 1}, 2, BinRule::Quantile), std::vector<double>{2.0});
    // Equal widths between the smallest and largest value.
    EXPECT_EQ(learned_edges({0, 10, 3}, {1, 1, 1}, 4, BinRule::Fixed), (std::vector<double>{2.5, 5, 7.5}));
    // One value held throughout: no edge, a single bin, by either rule.
    EXPECT_TRUE(learned_edges({4, 4, 4}, {1, 1, 1}, 3, BinRule::Quantile).empty());
    EXPECT_TRUE(learned_edges({4, 4, 4}, {1, 1, 1}, 3, BinRule::Fixed).empty());
    // Rows of no weight and values that are not finite take no part.
    EXPECT_EQ(learned_edges({1, 100, kNaN, 2, 3, 4}, {1, 0, 1, 1, 1, 1}, 2, BinRule::Quantile), std::vector<double>{3.0});
}

TEST(MarginalBins, TheHoldLearnsTheEdgesAndReplays) {
    MarginalCfg cfg = base_cfg();
    cfg.bins = learned_bins(4, 60);
    Marginal learned(cfg);
    const auto rows = make_rows(200, 6);
    feed(learned, std::span(rows).first(59));
    EXPECT_FALSE(learned.bins->hist.has_value());
    EXPECT_EQ(learned.bins->held.size(), 59u);
    feed(learned, std::span(rows).subspan(59));
    ASSERT_TRUE(learned.bins->hist && learned.bins->held.empty());
    // The same rows into a histogram that had those edges from the start.
    MarginalCfg fixed = base_cfg();
    fixed.bins = BinCfg{};
    fixed.bins->edges = learned.bins->hist->edges;
    Marginal from_start(fixed);
    feed(from_start, rows);
    const MarginalBins& a = *learned.bins->hist;
    const MarginalBins& b = *from_start.bins->hist;
    ASSERT_EQ(a.w.size(), b.w.size());
    for (std::size_t i = 0; i < a.w.size(); ++i) {
        expect_rel(a.w[i] * a.scale, b.w[i] * b.scale, 1e-12, "bin weight");
        expect_rel(a.mean[i], b.mean[i], 1e-12, "bin mean");
        expect_rel(a.m2[i] * a.scale, b.m2[i] * b.scale, 1e-10, "bin m2");
    }
}

TEST(MarginalBins, RowsWithoutWeightCarryTheirDecayToTheNextHeldRow) {
    Binned b;
    const BinCfg cfg = learned_bins(2, 10);
    const double x[] = {1.0};
    const TargetEntry y[] = {{true, 1.0}};
    margbins::step(b, cfg, 1, 1, x, y, 0.5, 1.0);
    margbins::step(b, cfg, 1, 1, x, y, 0.5, 0.0);
    margbins::step(b, cfg, 1, 1, x, y, 0.25, kNaN);
    EXPECT_EQ(b.held.size(), 1u);
    EXPECT_EQ(b.pending_lam, 0.125);
    margbins::step(b, cfg, 1, 1, x, y, 0.5, 2.0);
    EXPECT_EQ(b.held.back().lam, 0.0625);
    EXPECT_EQ(b.held.back().w, 2.0);
    EXPECT_EQ(b.pending_lam, 1.0);
}

TEST(MarginalBins, DecayStaysInTheScaleUntilItWouldUnderflow) {
    MarginalBins h = margbins::from_edges(1, 1, {{0.0}});
    const double x[] = {1.0};
    const TargetEntry y[] = {{true, 2.0}};
    margbins::push(h, x, y, 1.0);
    EXPECT_FALSE(h.empty);
    for (int i = 0; i < 498; ++i) margbins::decay(h, 0.5);
    EXPECT_EQ(h.scale, std::ldexp(1.0, -498));
    EXPECT_EQ(h.w[1], 1.0);
    margbins::decay(h, 0.5);
    EXPECT_EQ(h.scale, 1.0);
    EXPECT_EQ(h.w[1], std::ldexp(1.0, -499));
    // A factor of 0 writes the decay out at once and leaves no weight.
    margbins::decay(h, 0.0);
    EXPECT_TRUE(h.empty);
    EXPECT_EQ(h.w[1], 0.0);
    // Nothing decays an empty histogram; negative and non-finite factors are not applied.
    margbins::decay(h, 0.5);
    EXPECT_EQ(h.scale, 1.0);
    margbins::push(h, x, y, 1.0);
    for (double bad : {-0.5, kNaN, kInf}) margbins::decay(h, bad);
    EXPECT_EQ(h.scale, 1.0);
    margbins::decay(h, -0.0);
    EXPECT_TRUE(h.empty);
}

// Per bin, the weighted moments of the target over the rows whose feature
// fell in it; the best split is the edge whose two sides explain most of the
// target's spread.
TEST(MarginalBins, ProfileAndSplitAgainstTheRows) {
    MarginalCfg cfg = base_cfg();
    cfg.min_periods = {0.0, 0.0};
    cfg.bins = BinCfg{};
    cfg.bins->edges = std::vector<std::vector<double>>{{-1.0, 0.0, 0.8}, {2.0}, {}};
    Marginal m(cfg);
    const auto rows = make_rows(400, 12);
    feed(m, rows);
    const std::vector<double> clock = clocks(rows);
    const std::vector<double>& e = (*cfg.bins->edges)[0];
    for (std::size_t t = 0; t < 2; ++t) {
        // Per bin of feature 0: weight, mean, spread.
        std::vector<std::vector<double>> ys(4), ws(4);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!rows[r].y[t].usable) continue;
            const std::size_t b = std::upper_bound(e.begin(), e.end(), rows[r].x[0]) - e.begin();
            ys[b].push_back(rows[r].y[t].value);
            ws[b].push_back(rows[r].w * std::exp2(-(clock.back() - clock[r]) / 9.0));
        }
        const PairRow p = m.pair_row(t, 0);
        EXPECT_EQ(p.bin_edges, e);
        ASSERT_EQ(p.bin_n.size(), 4u);
        std::vector<Weighted> per;
        for (std::size_t b = 0; b < 4; ++b) {
            per.push_back(weighted(ys[b], ys[b], ws[b]));
            expect_rel(p.bin_n[b], per[b].w, 1e-12, "bin_n");
            expect_rel(p.bin_mean_y[b], per[b].my, 1e-12, "bin_mean_y");
            expect_rel(p.bin_var_y[b], per[b].vy, 1e-10, "bin_var_y");
        }
        // Between-sides sum of squares over the total, at each edge.
        double total_w = 0, mean = 0;
        for (const auto& s : per) total_w += s.w;
        for (const auto& s : per) mean += s.w * s.my / total_w;
        double total_ss = 0;
        for (const auto& s : per) total_ss += s.w * (s.vy + (s.my - mean) * (s.my - mean));
        double best = -1;
        std::size_t at = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            double wl = 0, sl = 0;
            for (std::size_t b = 0; b <= j; ++b) {
                wl += per[b].w;
                sl += per[b].w * per[b].my;
            }
            const double ml = sl / wl, mr = (mean * total_w - sl) / (total_w - wl);
            const double gain = (wl * (ml - mean) * (ml - mean) + (total_w - wl) * (mr - mean) * (mr - mean)) / total_ss;
            if (gain > best) {
                best = gain;
                at = j;
            }
        }
        expect_rel(p.split_gain, best, 1e-10, "split_gain");
        EXPECT_EQ(p.split_at, e[at]);
        expect_rel(p.split_gain_t, std::sqrt((p.n_kish - 2) * best / (1 - best)), 1e-9, "split_gain_t");
    }
    // Feature 2 has one bin: a profile, no split.
    const PairRow one = m.pair_row(0, 2);
    EXPECT_TRUE(one.bin_edges.empty());
    EXPECT_EQ(one.bin_n.size(), 1u);
    EXPECT_TRUE(std::isnan(one.split_gain) && std::isnan(one.split_at) && std::isnan(one.split_gain_t));
}

TEST(MarginalBins, AnEmptyBinReportsNoWeightAndTakesPartInTheScan) {
    MarginalCfg cfg = base_cfg();
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.min_periods = {0.0};
    cfg.decay = Halflife{kInf};
    cfg.bins = BinCfg{};
    cfg.bins->edges = std::vector<std::vector<double>>{{0.0, 1.0, 2.0}};
    Marginal m(cfg);
    for (double x : {-1.0, -0.5, 2.5, 3.0}) learn(m, {{x}, {{true, x < 0 ? 0.0 : 1.0}}, 1.0, 1.0});
    const PairRow p = m.pair_row(0, 0);
    EXPECT_EQ(p.bin_n, (std::vector<double>{2, 0, 0, 2}));
    EXPECT_TRUE(std::isnan(p.bin_mean_y[1]) && std::isnan(p.bin_var_y[2]));
    // The split at 0 separates the two values whole; later ties keep it.
    EXPECT_EQ(p.split_gain, 1.0);
    EXPECT_EQ(p.split_at, 0.0);
}

// ---- window ----

TEST(MarginalWindow, PairsAreTheMomentsOfTheRowsInTheWindow) {
    MarginalCfg cfg = base_cfg();
    cfg.window = 12.0;
    cfg.min_periods = {0.0, 0.0};
    Marginal m(cfg);
    const auto rows = make_rows(150, 14);
    feed(m, rows);
    const std::vector<double> clock = clocks(rows);
    // Every row snapshots, so the window starts at the first row no older than it.
    const double since = clock.back() - 12.0;
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t f = 0; f < 3; ++f) {
            const Weighted ref = pair_reference(rows, 9.0, t, f, since);
            const PairRow p = m.pair_row(t, f);
            expect_rel(p.n_eff, ref.w, 1e-10, "n_eff");
            expect_rel(p.n_kish, ref.w * ref.w / ref.w2, 1e-9, "n_kish");
            expect_rel(p.mean_x, ref.mx, 1e-9, "mean_x");
            expect_rel(p.mean_y, ref.my, 1e-9, "mean_y");
            expect_rel(p.var_x, ref.vx, 1e-8, "var_x");
            expect_rel(p.var_y, ref.vy, 1e-8, "var_y");
            expect_rel(p.cov, ref.cov, 1e-8, "cov");
        }
    double in_window = 0.0;
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (clock[r] >= since) in_window += rows[r].w * std::exp2(-(clock.back() - clock[r]) / 9.0);
    expect_rel(m.n_eff(), in_window, 1e-10, "n_eff");
}

TEST(MarginalWindow, AColumnConstantOverTheWindowHasNoSpreadAtAll) {
    MarginalCfg cfg = base_cfg();
    cfg.window = 5.0;
    cfg.min_periods = {0.0, 0.0};
    Marginal m(cfg);
    auto rows = make_rows(60, 15);
    for (std::size_t r = 40; r < rows.size(); ++r) {
        rows[r].x[1] = 0.1;
        rows[r].y[0] = {true, 0.7};
    }
    feed(m, rows);
    const PairRow p = m.pair_row(0, 1);
    EXPECT_EQ(p.var_x, 0.0);
    EXPECT_EQ(p.cov, 0.0);
    EXPECT_EQ(p.mean_x, 0.1);
    EXPECT_EQ(p.var_y, 0.0);
    EXPECT_EQ(p.mean_y, 0.7);
    EXPECT_TRUE(std::isnan(p.corr));
}

TEST(MarginalWindow, WeightAndScoring) {
    MarginalCfg cfg = base_cfg();
    cfg.window = 2.0;
    Marginal m(cfg);
    // A weight learned, then a gap past the window and rows of no weight:
    // the oldest snapshot left carries all of it, and the window holds none.
    learn(m, {{1, 2, 3}, {{true, 1.0}, {true, 1.0}}, 0.0, 1.0});
    learn(m, {{1, 2, 3}, {{false, 0.0}, {false, 0.0}}, 1.0, 0.0});
    EXPECT_EQ(m.n_eff(), std::exp2(-1.0 / 9.0));  // the first snapshot held nothing
    learn(m, {{1, 2, 3}, {{true, 1.0}, {true, 1.0}}, 5.0, 0.0});
    EXPECT_EQ(m.win->snaps.ring.size(), 1u);
    EXPECT_EQ(m.n_eff(), 0.0);
    EXPECT_EQ(m.pair_row(0, 0).n_eff, 0.0);
    EXPECT_TRUE(std::isnan(m.pair_row(0, 0).mean_x) && std::isnan(m.pair_row(0, 0).n_kish));
    // Scoring neither advances the window clock nor decays.
    const auto before = codec::to_msgpack(m.saved());
    EXPECT_EQ(m.predict(std::vector<double>{1, 2, 3}, {}, 100.0).n_eff, 0.0);
    EXPECT_EQ(codec::to_msgpack(m.saved()), before);
    EXPECT_EQ(m.row_width(), 0u);
}

TEST(MarginalWindow, BudgetThinsOrRefusesTheSnapshots) {
    MarginalCfg cfg = base_cfg();
    cfg.window = 100.0;
    Marginal m(cfg);
    feed(m, make_rows(5, 3));
    // Each snapshot: 8 bytes per number (4 per-target lists, 3 per-pair, the
    // row counts) plus 8: 8 × (8 + 18 + 2) + 8.
    const std::uint64_t one = 232;
    ASSERT_EQ(m.win->snaps.ring.size(), 5u);
    const std::vector<double> times = {m.win->snaps.ring[0].first, m.win->snaps.ring[2].first, m.win->snaps.ring[4].first};
    Marginal thin = m;
    thin.enforce_window_budget(WindowThin{3.5 * one / window::kMib});
    ASSERT_EQ(thin.win->snaps.ring.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(thin.win->snaps.ring[i].first, times[i]);
    EXPECT_EQ(thin.win->snaps.every, 2u);
    EXPECT_EQ(thin.window_account().held_bytes, 3 * one);
    Marginal refuse = m;
    refuse.enforce_window_budget(WindowRefuse{4.5 * one / window::kMib});
    EXPECT_EQ(refuse.window_account().refused, 5 * one);
    Marginal late = m;
    late.enforce_window_budget(WindowRefuse{5.5 * one / window::kMib});
    EXPECT_FALSE(late.window_account().refused);
    learn(late, make_rows(1, 4)[0]);
    EXPECT_EQ(late.window_account().refused, 6 * one);
    EXPECT_EQ(late.win->snaps.ring.size(), 5u);
}

// ---- the sharded flush ----

// Runs the jobs backwards, or each on a thread of its own.
ShardRunner backwards(std::uint64_t shards) {
    return {shards, [](std::size_t n, const std::function<void(std::size_t)>& job) {
                for (std::size_t k = n; k-- > 0;) job(k);
            }};
}
ShardRunner threaded(std::uint64_t shards) {
    return {shards, [](std::size_t n, const std::function<void(std::size_t)>& job) {
                std::vector<std::thread> threads;
                for (std::size_t k = 0; k < n; ++k) threads.emplace_back([&job, k] { job(k); });
                for (auto& t : threads) t.join();
            }};
}

// A plan of rows with the breaks and batch ends the stream would make.
struct Plan {
    std::vector<Row> rows;
    std::vector<bool> breaks;      // reset_lags before the row
    std::vector<bool> batch_ends;  // flush after the row
};

Plan plan(std::size_t n, unsigned seed) {
    Plan p{make_rows(n, seed), std::vector<bool>(n), std::vector<bool>(n)};
    std::mt19937 gen(seed);
    for (std::size_t r = 0; r < n; ++r) {
        p.breaks[r] = gen() % 37 == 0;
        p.batch_ends[r] = gen() % 97 == 0;
        if (gen() % 23 == 0) p.rows[r].w = 0.0;
        if (gen() % 41 == 0) p.rows[r].w = -1.0;
        if (gen() % 29 == 0) p.rows[r].y[0].usable = false;
    }
    return p;
}

// The model after the plan, and the weight each row reported.
std::pair<Marginal, std::vector<double>> run(const MarginalCfg& cfg, const Plan& p, const ShardRunner* runner) {
    Marginal m(cfg);
    std::vector<double> out;
    for (std::size_t r = 0; r < p.rows.size(); ++r) {
        if (p.breaks[r]) m.reset_lags();
        const Row& row = p.rows[r];
        out.push_back((runner ? m.push_row(row.x, row.y, row.dt, row.w, *runner) : learn(m, row)).n_eff);
        if (runner && p.batch_ends[r]) m.flush_held(*runner, false);
    }
    if (runner) m.flush_held(*runner, false);
    return {std::move(m), std::move(out)};
}

TEST(MarginalShards, FoldInExactlyAsThePlainUpdate) {
    std::vector<std::pair<const char*, MarginalCfg>> configs;
    configs.emplace_back("plain", base_cfg());
    MarginalCfg lagged = base_cfg();
    lagged.lags = {1, 2, 5};
    lagged.cross_lags = std::vector<std::uint64_t>{2, 5};
    lagged.serial_rule = SerialRule::Geometric;
    configs.emplace_back("lags", lagged);
    MarginalCfg every_cross = base_cfg();
    every_cross.lags = {1, 3};
    configs.emplace_back("lags with every cross term", every_cross);
    MarginalCfg learning = base_cfg();
    learning.bins = learned_bins(5, 70);
    configs.emplace_back("bins learned mid-stream", learning);
    MarginalCfg fast = base_cfg();
    fast.decay = Lam{0.2};  // the scale is written out every 86 rows or so
    fast.bins = BinCfg{};
    fast.bins->edges = std::vector<std::vector<double>>{{-0.5, 0.5}, {1.0, 2.0, 3.0}, {0.0}};
    configs.emplace_back("fixed bins, fast decay", fast);
    MarginalCfg windowed = base_cfg();
    windowed.window = 7.0;
    windowed.window_every = 3;
    configs.emplace_back("window", windowed);
    const Plan p = plan(700, 21);
    for (const auto& [what, cfg] : configs) {
        const auto [serial, weights] = run(cfg, p, nullptr);
        const auto bytes = codec::to_msgpack(serial.saved());
        const std::vector<double> pairs = pair_numbers(serial);
        for (const ShardRunner& runner : {ShardRunner{2, {}}, backwards(3), threaded(3), backwards(7), threaded(100),
                                          ShardRunner{1, {}}, ShardRunner{0, {}}}) {
            const auto [sharded, reported] = run(cfg, p, &runner);
            EXPECT_EQ(codec::to_msgpack(sharded.saved()), bytes) << what << " with " << runner.shards << " shards";
            EXPECT_TRUE(same_bits(pair_numbers(sharded), pairs)) << what << " with " << runner.shards << " shards";
            EXPECT_TRUE(same_bits(reported, weights)) << what << " with " << runner.shards << " shards";
        }
    }
}

TEST(MarginalShards, RowsHeldThenFolded) {
    MarginalCfg cfg = base_cfg();
    cfg.lags = {1, 2};
    Marginal m(cfg);
    const ShardRunner two{2, {}};
    const auto rows = make_rows(10, 5);
    for (const Row& r : std::span(rows).first(4)) m.push_row(r.x, r.y, r.dt, r.w, two);
    EXPECT_TRUE(m.holds_rows());
    // Their target side is learned at once.
    EXPECT_GT(m.wt[0], 0.0);
    EXPECT_EQ(m.mx, std::vector<double>(6, 0.0));
    EXPECT_EQ(refusal_of<Internal>([&] { (void)m.saved(); }),
              "marginal: rows held for a sharded flush are flushed before the state is read");
    EXPECT_EQ(refusal_of<Internal>([&] { (void)m.pair_row(0, 0); }),
              "marginal: rows held for a sharded flush are flushed before a pair is read");
    // The plain update folds them in first.
    Marginal plain(cfg);
    feed(plain, std::span(rows).first(5));
    learn(m, rows[4]);
    EXPECT_FALSE(m.holds_rows());
    EXPECT_EQ(codec::to_msgpack(m.saved()), codec::to_msgpack(plain.saved()));
    // The held-row limit flushes on its own: 256 rows of up to 4096 features.
    Marginal limit(base_cfg());
    for (const Row& r : make_rows(256, 6)) limit.push_row(r.x, r.y, r.dt, r.w, two);
    EXPECT_FALSE(limit.holds_rows());
    EXPECT_EQ(refusal_of<Internal>([&] { (void)limit.pair_row(2, 0); }), "marginal: a pair outside the model was read");
}

TEST(MarginalShards, AResetWhileRowsAreHeldCutsTheirLaggedRows) {
    MarginalCfg cfg = base_cfg();
    cfg.lags = {1, 3};
    const auto rows = make_rows(16, 9);
    const ShardRunner two{2, {}};
    Marginal a(cfg), b(cfg);
    for (std::size_t r = 0; r < 12; ++r) {
        if (r == 10) {
            a.reset_lags();
            b.reset_lags();
        }
        learn(a, rows[r]);
        b.push_row(rows[r].x, rows[r].y, rows[r].dt, rows[r].w, two);
        // A batch ends: the ring holds rows when the reset comes.
        if (r == 6) b.flush_held(two, false);
    }
    b.flush_held(two, false);
    // Only the rows from the reset on are in the rings.
    ASSERT_EQ(b.lag->ring_x.size(), 2u);
    EXPECT_EQ(b.lag->ring_x.front(), rows[10].x);
    EXPECT_EQ(codec::to_msgpack(b.saved()), codec::to_msgpack(a.saved()));
    // And the next batch's lag terms read no row from before it.
    for (std::size_t r = 12; r < rows.size(); ++r) {
        learn(a, rows[r]);
        b.push_row(rows[r].x, rows[r].y, rows[r].dt, rows[r].w, two);
    }
    b.flush_held(two, false);
    EXPECT_EQ(codec::to_msgpack(b.saved()), codec::to_msgpack(a.saved()));
}

TEST(MarginalShards, HeldLimitAndAutomaticCount) {
    const struct {
        std::uint64_t features;
        std::size_t rows;
    } limits[] = {{0, 256}, {1, 256}, {4096, 256}, {8192, 128}, {1u << 20, 1}, {1u << 24, 1}};
    for (const auto& c : limits) EXPECT_EQ(Marginal::held_limit(c.features), c.rows) << c.features;
    const auto cfg_of = [](std::uint64_t nf, std::uint64_t nt) {
        MarginalCfg c;
        c.n_features = nf;
        c.n_targets = nt;
        return c;
    };
    MarginalCfg lagged = cfg_of(200, 50);
    lagged.lags = {1, 2};
    MarginalCfg crossed = lagged;
    crossed.cross_lags = std::vector<std::uint64_t>{};
    MarginalCfg binned = cfg_of(200, 50);
    binned.bins = learned_bins(16, 100);
    MarginalCfg windowed = cfg_of(2000, 100);
    windowed.window = 10.0;
    windowed.window_every = 4;
    const struct {
        const char* what;
        MarginalCfg cfg;
        std::uint64_t threads, shards;
    } cases[] = {
        // 200 × 1 × 256 × 1 × 0.6 / 1e5 = 0.3
        {"a small model", cfg_of(200, 1), 8, 1},
        // 1302 × 1 × 256 × 0.6 / 1e5 = 1.99987: below 2
        {"just below two", cfg_of(1302, 1), 8, 1},
        {"just two", cfg_of(1303, 1), 8, 2},
        // 2000 × 10 × 256 × 0.6 / 1e5 = 30.72
        {"capped by the pool", cfg_of(2000, 10), 8, 16},
        {"one thread", cfg_of(2000, 10), 1, 1},
        {"by the estimate", cfg_of(2000, 10), 20, 30},
        // (2 + 2 × 2) × 0.4 + 1 = 3.4: 200 × 50 × 256 × 3.4 × 0.6 / 1e5 = 52.2
        {"lags", lagged, 100, 52},
        // (2 + 0) × 0.4 + 1 = 1.8: 27.6
        {"lags without cross terms", crossed, 100, 27},
        // 9 + 1 = 10: 153.6
        {"bins", binned, 100, 153},
        // 4 rows a flush: 2000 × 100 × 4 × 0.6 / 1e5 = 4.8
        {"a window", windowed, 100, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(Marginal::auto_shards(c.cfg, c.threads), c.shards) << c.what;
}

// Saved lags past their bound, and saved bins past their rules, are refused
// with the rule they break, before the ring or the hold takes another row.
TEST(MarginalRestore, SavedCountsPastTheirBound) {
    const std::vector<Marginal> bases = KindSample<Marginal>::restorable();
    const auto refusal = restore_error_of<Marginal>;
    MarginalState s = bases[marg::kLagged].saved();
    const std::vector<std::uint64_t> far{1, 2, std::uint64_t{1} << 40};
    const std::vector<std::uint64_t> far_cross{2, std::uint64_t{1} << 40};
    s.cfg.edit().lags = far;
    s.lag->lags = far;
    s.cfg.edit().cross_lags = far_cross;
    s.lag->cross_lags = far_cross;
    EXPECT_EQ(refusal(s),
              "invalid state: marginal: lags must be <= 1048576 (got 1099511627776); the ring of the last rows, "
              "the largest lag's rows of every feature and target, cannot be held in memory past that");
    s = bases[marg::kWarming].saved();
    s.cfg.edit().bins->n_bins = std::uint64_t{1} << 40;
    EXPECT_EQ(refusal(s),
              "invalid state: marginal: bin_warm_rows (40) must be at least bins (1099511627776); the edges are "
              "quantiles of the held rows and cannot be found from fewer");
    s = bases[marg::kWarming].saved();
    s.cfg.edit().bins->n_bins = std::uint64_t{1} << 31;
    s.cfg.edit().bins->warm_rows = std::uint64_t{1} << 31;
    EXPECT_EQ(refusal(s),
              "invalid state: marginal: the bin warm-up hold would need 240.00 GiB (bin_warm_rows 2147483648 of 3 "
              "features and 2 targets), over the 256 MiB each group's model is held to; raise bin_budget, or ask for "
              "fewer bins, targets or features");
}

}  // namespace
}  // namespace tamsel::testing
