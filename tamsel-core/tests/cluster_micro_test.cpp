// Micro-clusters: a worked sequence of rows with every output by hand; a
// micro-cluster's weight, centre and spread against its decayed rows; the
// macro-clusters against the connected components of the link graph found
// by a plain search, and the adaptive link radius against the spacing;
// eviction at the cap, pruning against the decay rule written out, and the
// rows that are not learned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "core/micro.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

MicroCfg line_cfg() {
    MicroCfg c;
    c.n_features = 1;
    c.decay = Halflife{kInf};
    c.min_periods = 0.0;
    c.eps = 1.0;
    c.beta_mu = 2.5;
    c.max_clusters = 10;
    c.prune_every = 1000;
    c.standardize = false;
    return c;
}

std::vector<double> step(Micro& m, double x, double w, double dt = 1.0) {
    return values(learn(m, Row{{x}, {}, dt, w}));
}

void expect_row(const std::vector<double>& got, const std::vector<double>& want, int row) {
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "row " << row << " value " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "row " << row << " value " << i;
    }
}

TEST(Micro, AWorkedSequenceOfRows) {
    MicroCfg cfg = line_cfg();
    cfg.macro_link = 3.0;  // link radius 3: squared 9
    Micro m(cfg);
    EXPECT_EQ(m.eps2, 1.0);
    EXPECT_EQ(m.link2, 9.0);
    // cluster, dist, micro, outlier, n_clusters, n_micro
    expect_row(step(m, 0.0, 1.0), {kNaN, kNaN, 0, 1, 0, 0}, 1);     // makes outlier 0
    expect_row(step(m, 0.5, 1.0), {kNaN, kNaN, 0, 1, 0, 1}, 2);     // outlier 0 takes it
    expect_row(step(m, 0.25, 1.0), {kNaN, kNaN, 0, 1, 0, 1}, 3);    // weight 3: potential, label 0
    EXPECT_TRUE(m.mc[0].potential);
    expect_row(step(m, 0.25, 1.0), {0, 0, 0, 0, 1, 1}, 4);
    expect_row(step(m, 10.0, 3.0), {0, 9.75, 1, 1, 1, 1}, 5);       // born potential, too far to link
    EXPECT_EQ(m.mc[1].label, 1u);
    expect_row(step(m, 10.5, 1.0), {1, 0.5, 1, 0, 2, 2}, 6);
    expect_row(step(m, 3.0, 3.0), {0, 2.75, 2, 1, 2, 2}, 7);        // linked to micro-cluster 0
    EXPECT_EQ(m.mc[2].label, 0u);
    EXPECT_EQ(m.n_clusters, 2u);
    EXPECT_EQ(m.next_id, 3u);
    // Potential micro-clusters only, as id, label, weight, radius, centre.
    const auto coef = *coef_rows(m);
    ASSERT_EQ(coef.size(), 3u);
    EXPECT_EQ(coef[1], (std::vector<double>{1, 1, 4, std::sqrt(m.mc[1].s.r2), 10.125}));
    EXPECT_EQ(coef[2], (std::vector<double>{2, 0, 3, 0, 3}));
}

TEST(Micro, AMicroClusterHoldsTheDecayedWeightedMeanOfItsRows) {
    MicroCfg cfg = line_cfg();
    cfg.n_features = 2;
    cfg.eps = 50.0;  // wide: one micro-cluster takes every row
    cfg.decay = Lam{0.9};
    Micro m(cfg);
    RowDraws d(4);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < 80; ++r) rows.push_back({{1 + d.z(), -2 + 3 * d.z()}, {}, d.dt(r), d.w()});
    long double sw = 0, sx[2] = {}, ages = 0;
    for (const Row& row : rows) {
        const long double f = std::pow(0.9L, static_cast<long double>(row.dt));
        sw *= f;
        for (auto& s : sx) s *= f;
        sw += row.w;
        for (int c = 0; c < 2; ++c) sx[c] += row.w * row.x[c];
        learn(m, row);
        ages += row.dt;
    }
    ASSERT_EQ(m.mc.size(), 1u);
    const MicroCluster& c = m.mc[0];
    EXPECT_NEAR(c.s.n, static_cast<double>(sw), 1e-12 * c.s.n);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(c.s.c[i], static_cast<double>(sx[i] / sw), 1e-12);
    EXPECT_DOUBLE_EQ(c.age, static_cast<double>(ages - rows[0].dt));
    // Weighted mean squared distance from the centre (below the cap here).
    long double r2 = 0;
    long double w = 0;
    for (std::size_t r = rows.size(); r-- > 0;) {
        long double later = 1;
        for (std::size_t s = r + 1; s < rows.size(); ++s) later *= std::pow(0.9L, static_cast<long double>(rows[s].dt));
        const long double e = rows[r].w * later;
        w += e;
        for (int i = 0; i < 2; ++i) r2 += e * (rows[r].x[i] - sx[i] / sw) * (rows[r].x[i] - sx[i] / sw);
    }
    EXPECT_NEAR(c.s.r2, static_cast<double>(r2 / w), 1e-10);
    EXPECT_LT(c.s.r2, m.eps2);
}

TEST(Micro, SpreadIsCappedAtTheAbsorptionRadius) {
    MicroCfg cfg = line_cfg();
    cfg.eps = 1.0;
    Micro m(cfg);
    step(m, 0.0, 1.0);
    // Weight 1 folds 1.9 in: the spread would be 0.9025, within the radius.
    step(m, 1.9, 1.0);
    EXPECT_DOUBLE_EQ(m.mc[0].s.r2, 0.25 * 1.9 * 1.9);
    // A row far enough that the test fails is not taken.
    step(m, 40.0, 0.5);
    EXPECT_EQ(m.mc.size(), 2u);
    // A heavy row that passes the weight-1 test but would spread the
    // micro-cluster beyond the radius leaves the spread at eps².
    Micro h(cfg);
    step(h, 0.0, 5.0);
    step(h, 1.5, 5.0);  // centre 0.75, spread 0.5625, weight 10
    step(h, 3.15, 10.0);
    ASSERT_EQ(h.mc.size(), 1u);
    EXPECT_EQ(h.mc[0].s.r2, h.eps2);  // 0.28125 + 0.25·5.76 uncapped
}

// Potential micro-clusters on a line in a shuffled creation order, linked
// when at most the link radius apart.
struct Line {
    std::vector<double> at;  // each micro-cluster's position, in creation order
};

Line shuffled_line(unsigned seed, std::size_t n) {
    std::mt19937_64 gen(seed);
    std::vector<double> pos{0.0};
    for (std::size_t i = 1; i < n; ++i) pos.push_back(pos.back() + (gen() % 2 ? 0.5 : 0.7));
    std::shuffle(pos.begin(), pos.end(), gen);
    return {pos};
}

// The connected components of "at most link2 apart", each labelled by its
// earliest member.
std::vector<std::uint64_t> components(const std::vector<double>& at, double link2) {
    const std::size_t n = at.size();
    std::vector<std::uint64_t> label(n, ~0ull);
    for (std::size_t s = 0; s < n; ++s) {
        if (label[s] != ~0ull) continue;
        std::vector<std::size_t> todo{s};
        label[s] = s;
        while (!todo.empty()) {
            const std::size_t i = todo.back();
            todo.pop_back();
            for (std::size_t j = 0; j < n; ++j)
                if (label[j] == ~0ull && (at[i] - at[j]) * (at[i] - at[j]) <= link2) {
                    label[j] = s;
                    todo.push_back(j);
                }
        }
    }
    return label;
}

TEST(Micro, MacroClustersAreTheComponentsOfTheLinkGraph) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const Line line = shuffled_line(seed, 14);
        MicroCfg cfg = line_cfg();
        cfg.eps = 0.1;
        cfg.beta_mu = 1.0;      // every row is born potential
        cfg.macro_link = 6.0;   // link radius 0.6: gaps of 0.5 link, 0.7 do not
        cfg.prune_every = static_cast<std::uint32_t>(line.at.size());
        cfg.max_clusters = 100;
        Micro m(cfg);
        for (double x : line.at) step(m, x, 1.0);
        ASSERT_EQ(m.mc.size(), line.at.size());
        const auto want = components(line.at, m.link2);
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(m.mc[i].label, want[i]) << seed << " " << i;
            count += want[i] == i;
        }
        EXPECT_EQ(m.n_clusters, count) << seed;
        EXPECT_GT(count, 1u);
    }
}

TEST(Micro, TheLinkRadiusAdaptsToTheSpacing) {
    const Line line = shuffled_line(9, 10);
    MicroCfg cfg = line_cfg();
    cfg.eps = 0.01;
    cfg.beta_mu = 1.0;
    cfg.prune_every = 10;
    Micro m(cfg);
    for (double x : line.at) step(m, x, 1.0);
    // Nearest squared gaps, ascending; the 9th of 10 (ceil(0.9 · 10) − 1).
    std::vector<double> sorted = line.at;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> nn;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        double g = kInf;
        if (i > 0) g = std::min(g, sorted[i] - sorted[i - 1]);
        if (i + 1 < sorted.size()) g = std::min(g, sorted[i + 1] - sorted[i]);
        nn.push_back(g * g);
    }
    std::sort(nn.begin(), nn.end());
    const double link = std::max(1.5 * std::sqrt(nn[8]), 2 * 0.01);
    EXPECT_NEAR(m.link2, link * link, 1e-15);
    EXPECT_EQ(m.n_clusters, 1u);
    // A lone potential micro-cluster keeps the radius it had.
    Micro one(cfg);
    for (int i = 0; i < 10; ++i) step(one, 0.0, 1.0);
    EXPECT_EQ(one.link2, 4 * one.eps2);
    EXPECT_EQ(one.n_clusters, 1u);
}

TEST(Micro, NoLinkRadiusKeepsEveryPotentialMicroClusterApart) {
    MicroCfg cfg = line_cfg();
    cfg.macro_link = 0.0;
    cfg.beta_mu = 1.0;
    cfg.prune_every = 3;
    Micro m(cfg);
    for (double x : {0.0, 3.0, 6.0}) step(m, x, 1.0);
    EXPECT_EQ(m.link2, 0.0);
    EXPECT_EQ(m.n_clusters, 3u);
    for (const MicroCluster& c : m.mc) EXPECT_EQ(c.label, c.id);
}

TEST(Micro, TheCapEvictsTheLightestOutlierFirst) {
    MicroCfg cfg = line_cfg();
    cfg.max_clusters = 3;
    Micro m(cfg);
    step(m, 0.0, 3.0);   // potential
    step(m, 10.0, 1.5);  // outlier
    step(m, 20.0, 1.0);  // lighter outlier
    step(m, 30.0, 2.0);  // evicts id 2
    ASSERT_EQ(m.mc.size(), 3u);
    EXPECT_EQ(m.mc[0].id, 0u);
    EXPECT_EQ(m.mc[1].id, 1u);
    EXPECT_EQ(m.mc[2].id, 3u);
    EXPECT_EQ(m.n_evicted, 1u);
    // With only potential micro-clusters, the lightest of them goes, and its
    // macro-cluster with it.
    MicroCfg all = line_cfg();
    all.max_clusters = 2;
    all.beta_mu = 1.0;
    Micro p(all);
    step(p, 0.0, 2.0);
    step(p, 10.0, 1.0);
    EXPECT_EQ(p.n_clusters, 2u);
    step(p, 20.0, 3.0);
    EXPECT_EQ(p.mc[0].id, 0u);
    EXPECT_EQ(p.mc[1].id, 2u);
    EXPECT_EQ(p.n_clusters, 2u);
    // A cap of one: every row that is not taken replaces the one there.
    MicroCfg single = line_cfg();
    single.max_clusters = 1;
    Micro s(single);
    for (int i = 0; i < 5; ++i) step(s, 10.0 * i, 1.0);
    ASSERT_EQ(s.mc.size(), 1u);
    EXPECT_EQ(s.mc[0].id, 4u);
    EXPECT_EQ(s.n_evicted, 4u);
}

TEST(Micro, PruningDropsWhatDecayLeftBehind) {
    // Half-life 10 and beta_mu 3: an outlier micro-cluster of age a is kept
    // while its weight reaches (2^(−a/10)·X − 1) / (X − 1), X = 2^(−Tp/10),
    // Tp = ceil(10·log2(3/2)).
    const double h = 10.0, beta = 3.0;
    const double tp = std::ceil(h * std::log2(beta / (beta - 1)));
    ASSERT_EQ(tp, 6.0);
    const double x = std::exp2(-tp / h);
    const auto xi = [&](double age) { return (std::exp2(-age / h) * x - 1) / (x - 1); };
    MicroCfg cfg = line_cfg();
    cfg.decay = Halflife{h};
    cfg.beta_mu = beta;
    cfg.prune_every = 4;
    Micro m(cfg);
    step(m, 0.0, 2.9, 0.0);    // outlier, age 10 at the pruning
    step(m, 100.0, 4.0, 2.0);  // potential, weight 4·2^(-0.8) < 3 at the pruning
    step(m, 200.0, 1.5, 7.0);  // outlier, age 1
    const MicroCluster old = m.mc[0], young = m.mc[2];
    step(m, 300.0, 9.0, 1.0);  // potential, prunes
    EXPECT_EQ(m.n_pruned, 2u);
    ASSERT_EQ(m.mc.size(), 2u);
    EXPECT_EQ(m.mc[0].id, 2u);
    EXPECT_EQ(m.mc[1].id, 3u);
    // What the rule says of the two outliers.
    EXPECT_LT(old.s.n * std::exp2(-1 / h), xi(old.age + 1));
    EXPECT_GE(young.s.n * std::exp2(-1 / h), xi(young.age + 1));
    EXPECT_EQ(m.n_clusters, 1u);
    // beta_mu at most 1, or no decay: outliers are never pruned.
    for (const auto& [decay, b] : {std::pair<Decay, double>{Halflife{h}, 1.0}, {Lam{1.0}, 3.0}}) {
        MicroCfg keep = line_cfg();
        keep.decay = decay;
        keep.beta_mu = b;
        keep.prune_every = 2;
        Micro k(keep);
        step(k, 0.0, 0.5, 0.0);
        step(k, 50.0, 0.5, 40.0);
        EXPECT_EQ(k.n_pruned, 0u);
        EXPECT_EQ(k.mc.size(), 2u);
    }
}

TEST(Micro, RowsThatAreNotLearned) {
    MicroCfg cfg = line_cfg();
    cfg.decay = Halflife{2.0};
    cfg.prune_every = 3;
    Micro m(cfg);
    step(m, 0.0, 3.0);
    const Micro before = m;
    // A NaN feature: six NaN, nothing made, `since` kept; weights decay, ages grow.
    expect_row(values(learn(m, Row{{kNaN}, {}, 2.0, 1.0})), std::vector<double>(6, kNaN), 1);
    EXPECT_EQ(m.mc.size(), 1u);
    EXPECT_EQ(m.since, before.since);
    EXPECT_EQ(m.mc[0].s.n, 1.5);
    EXPECT_EQ(m.mc[0].age, 2.0);
    EXPECT_EQ(m.moments.w, 1.5);
    // Weight 0: scored, nothing learned.
    expect_row(step(m, 50.0, 0.0, 0.0), {0, 50, 1, 1, 1, 1}, 2);
    EXPECT_EQ(m.mc.size(), 1u);
    EXPECT_EQ(m.next_id, 1u);
    EXPECT_EQ(m.since, before.since);
    // min_periods above the weight held: six NaN, and the row still learns.
    MicroCfg strict = line_cfg();
    strict.min_periods = 2.0;
    Micro s(strict);
    expect_row(step(s, 0.0, 1.0), std::vector<double>(6, kNaN), 3);
    EXPECT_EQ(s.mc.size(), 1u);
    expect_row(step(s, 0.0, 1.0), std::vector<double>(6, kNaN), 4);
    expect_row(step(s, 0.0, 1.0), {kNaN, kNaN, 0, 1, 0, 1}, 5);
}

TEST(Micro, ScoringDecaysTheWeightsOverTheGap) {
    // A micro-cluster of weight n and spread 0 takes a row 3 away only while
    // 9n/(1+n)² stays within eps² = 1: with its weight 4 it would not; after
    // six half-lives (n = 1/16) it would.
    MicroCfg cfg = line_cfg();
    cfg.decay = Halflife{1.0};
    cfg.beta_mu = 10.0;
    Micro m(cfg);
    step(m, 0.0, 4.0, 0.0);
    const std::vector<double> x{3.0};
    EXPECT_EQ(values(m.predict(x, {}, 0.0))[2], 1.0);  // the next id: not taken
    EXPECT_EQ(values(m.predict(x, {}, 6.0))[2], 0.0);  // weight 4/64: taken
}

// A saved configuration is not checked again on restore; a cap of 0 with no
// micro-cluster held has nothing to evict and makes one.
TEST(Micro, ARestoredCapOfNothingEvictsNothingItDoesNotHold) {
    MicroState saved = Micro(line_cfg()).saved();
    saved.cfg.edit().max_clusters = 0;
    Micro m = Micro::restore_record(saved);
    step(m, 0.0, 1.0);
    step(m, 50.0, 1.0);
    ASSERT_EQ(m.mc.size(), 1u);
    EXPECT_EQ(m.mc[0].id, 1u);
    EXPECT_EQ(m.n_evicted, 1u);
}

// On restore the cap is bounded as when built, and so is the list it caps:
// a relabelling measures every pair of potential micro-clusters.
TEST(Micro, ARestoredCapOrListPastTheBoundIsRefused) {
    Micro live(line_cfg());
    step(live, 0.0, 1.0);
    const MicroState good = live.saved();
    ASSERT_EQ(good.mc.size(), 1u);
    MicroState saved = good;
    saved.cfg.edit().max_clusters = ~std::uint64_t{0};
    EXPECT_EQ(restore_error_of<Micro>(saved),
              "invalid state: micro: max_clusters must be <= 4096 (got 18446744073709551615); the micro-clusters "
              "and their distances cannot be held in memory");
    saved = good;
    saved.mc.assign(4097, good.mc[0]);
    EXPECT_EQ(restore_error_of<Micro>(saved), "invalid state: micro: the state has the wrong shape");
    saved.mc.resize(4096);
    EXPECT_EQ(restore_error_of<Micro>(saved), "");
}

}  // namespace
}  // namespace tamsel::testing
