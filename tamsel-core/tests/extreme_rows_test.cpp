// Rows at the edges of what a stream hands on (values of 1e100, weights of
// 1e100 or in the subnormal range, clock steps near the largest double or
// of one subnormal unit) keep every number a model saves within the domain
// its declaration gives, and the model learning after them; and a record
// read back holding what no such rows make (a low part past its high part,
// a block outweighing the weight beside it, a posterior with no mass, a
// run's co-moments past its weight, weights and counts past what the rows
// seen carry) is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/bocpd.hpp"
#include "core/codec/made_range.hpp"
#include "core/ewcov.hpp"
#include "core/holt.hpp"
#include "core/seen.hpp"
#include "core/seqtest.hpp"
#include "core/stats.hpp"
#include "core/window.hpp"

namespace tamsel {
namespace {

constexpr double kTop = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stream that has seen as many rows as it can count, each as heavy as a
// row can be: the bounds a record's weights take from the rows seen are not
// what these tests read, unless one says so.
constexpr Seen kEveryRow{std::numeric_limits<std::uint64_t>::max(), std::nullopt, 1e100};

template <class T>
std::optional<std::string> outside(const T& rec, const Seen& seen = kEveryRow) {
    const auto found = codec::first_unmade(rec, seen);
    if (!found) return std::nullopt;
    return found->read_name + " = " + found->read + ": " + found->built;
}

// The first target's forecast of a later ordinary row.
double holt_forecast(const Holt& h) {
    const std::vector<TargetEntry> none{target_entry(kNaN)};
    return h.predict({}, none, 1.0).pred[0];
}

void holt_learn(Holt& h, double y, double dt, double w = 1.0) {
    const std::vector<TargetEntry> ys{target_entry(y)};
    h.update({}, ys, dt, w);
}

HoltCfg holt_cfg(double trend_halflife) {
    HoltCfg c;
    c.n_targets = 1;
    c.trend_halflife = trend_halflife;
    return c;
}

struct HoltCase {
    const char* what;
    std::function<void(Holt&)> rows;
};

TEST(ExtremeRows, HoltKeepsLearning) {
    const HoltCase cases[] = {
        {"steps near the largest double with the target absent",
         [](Holt& h) {
             holt_learn(h, 1.0, 1.0);
             holt_learn(h, 3.0, 1.0);
             for (int i = 0; i < 2000; ++i) holt_learn(h, kNaN, 1.7e308);
             holt_learn(h, 5.0, 1.0);
             holt_learn(h, 6.0, 1.0);
         }},
        {"a steep trend carried over a huge gap",
         [](Holt& h) {
             holt_learn(h, -1e100, 1.0);
             holt_learn(h, 1e100, 1.0);
             holt_learn(h, 0.0, 1e300);
             holt_learn(h, 1.0, 1.0);
         }},
        {"a subnormal step between far values",
         [](Holt& h) {
             holt_learn(h, -1e100, 0.0, 1e100);
             holt_learn(h, 1e100, 5e-324, 1e100);
             holt_learn(h, 0.0, 5e-324, 1e100);
             holt_learn(h, 1.0, 1.0);
         }},
    };
    for (const HoltCase& c : cases) {
        for (const double trend_halflife : {std::numeric_limits<double>::infinity(), 3.0}) {
            Holt h(holt_cfg(trend_halflife));
            c.rows(h);
            EXPECT_EQ(outside(h.saved()), std::nullopt) << c.what;
            EXPECT_TRUE(std::isfinite(holt_forecast(h))) << c.what;
        }
    }
}

TEST(ExtremeRows, HoltForecastOverAGapPastTheLargestDoubleIsNull) {
    Holt h(holt_cfg(std::numeric_limits<double>::infinity()));
    holt_learn(h, 0.0, 1.0);
    holt_learn(h, 1e100, 1.0);
    holt_learn(h, kNaN, kTop);
    EXPECT_EQ(h.since[0], kTop);
    EXPECT_TRUE(std::isnan(holt_forecast(h)));
    // Observed again, the target starts over from the observation.
    holt_learn(h, 2.0, 1.0);
    EXPECT_EQ(h.level[0], 2.0);
    EXPECT_EQ(h.trend[0], 0.0);
    EXPECT_EQ(holt_forecast(h), 2.0);
}

TEST(ExtremeRows, SeqTestLogWealthStaysFiniteWithHugeCounts) {
    SeqTestCfg c;
    c.n_targets = 1;
    SeqTestState s = SeqTest(c).saved();
    s.n_pos[0] = 0x1p64;  // as many rows as a stream can count
    ASSERT_EQ(outside(s), std::nullopt);
    SeqTest t = SeqTest::restore_record(s);
    const std::vector<TargetEntry> negative{target_entry(-1.0)};
    t.update({}, negative, 0.0, 1.0);
    t.update({}, negative, 0.0, 1.0);
    EXPECT_TRUE(std::isfinite(t.log_e_pos[0]));
    EXPECT_LT(t.log_e_pos[0], -70.0);
    EXPECT_EQ(outside(t.saved()), std::nullopt);
}

// A block of rows folded in at once with weights in the subnormal range
// holds the moments the same rows hold with unit weights.
TEST(ExtremeRows, EwCovBlockTakesSubnormalWeights) {
    const double rows[4][2] = {{1, 2}, {1, 2}, {3, 1}, {1, 5}};
    const auto learned = [&](double w) {
        EwCov acc = ewcov::fresh(2);
        acc.pending.get_or_make().block_rows = 4;
        EwCovScratch scratch;
        for (const auto& r : rows) ewcov::push(acc, r, 1.0, w, scratch);
        return acc;
    };
    const EwCov unit = learned(1.0);
    for (const double w : {1e-300, 1e-310, 1e-320}) {
        const EwCov tiny = learned(w);
        EXPECT_EQ(outside(tiny), std::nullopt) << w;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(tiny.c[i], unit.c[i], 1e-12) << w;
        for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(tiny.m[j], unit.m[j], 1e-12) << w;
    }
}

TEST(ExtremeRows, WindowClockIsHeldAtTheLargestDouble) {
    auto w = window::make<Moments>(10.0, 1);
    WindowAccount acct;
    const EwCov acc = ewcov::fresh(1);
    for (int i = 0; i < 5; ++i)
        window::advance(w, acct, 1.7e308, [&](Moments& s) { ewcov::snapshot_into(acc, 1.0, s); }, SnapshotBytes{});
    EXPECT_EQ(w.clock, kTop);
    EXPECT_FALSE(w.snaps.ring.empty());
    EXPECT_EQ(outside(w), std::nullopt);
}

// Runs whose co-moments reach 1e300 under weights of 1e100, as large rows
// make them, still give every row a density.
TEST(ExtremeRows, BocpdLearnsWithLargeWeightsAndValues) {
    for (const BocpdEmission e : {BocpdEmission::Gaussian, BocpdEmission::Diag}) {
        BocpdCfg c;
        c.n_features = 2;
        c.emission = e;
        c.prior_scale = std::vector<double>{1e200};
        BocpdState s = Bocpd(c).saved();
        for (tamsel::Run& r : s.runs) {
            r.n = 3e100;
            r.m2 = e == BocpdEmission::Gaussian ? std::vector<double>{3e300, 1e300, 1e300, 3e300}
                                                : std::vector<double>{3e300, 3e300};
        }
        ASSERT_EQ(outside(s), std::nullopt);
        Bocpd b = Bocpd::restore_record(s);
        for (int i = 0; i < 20; ++i) {
            const double x[2] = {i % 2 ? 1e100 : -1e100, i % 3 ? 1e100 : -5e99};
            b.update(x, {}, 1.0, 1e100);
        }
        EXPECT_EQ(b.solve_failures, 0u);
        EXPECT_EQ(outside(b.saved()), std::nullopt);
    }
}

// Rows that move a posterior's log joints as far as rows can keep them
// within what the rows seen can move them, row after row: down, rows of
// ±1e100 after runs of one value, whose density under a long run is tiny
// past any other (and under a run of weight 1e100 rows tinier still); up,
// one value again and again under a prior scale of 1e-300, which gives it
// a density far above 1.
TEST(ExtremeRows, BocpdLogJointsStayWithinWhatTheRowsSeenMoveThem) {
    for (const double scale : {1.0, 1e-300}) {
        for (const double w : {1.0, 1e100}) {
            double lowest = 0.0, highest = 0.0;
            for (const BocpdEmission e : {BocpdEmission::Gaussian, BocpdEmission::Diag, BocpdEmission::Robust}) {
                BocpdCfg c;
                c.n_features = 2;
                c.emission = e;
                c.robust_beta = e == BocpdEmission::Robust ? 0.5 : 0.0;
                c.prior_mean = std::vector<double>{1.0, 2.0};
                c.prior_scale = std::vector<double>{scale};
                c.hazard = 1e300;
                c.prune_below = 0.0;
                c.max_run = 40;
                Bocpd b(c);
                for (std::uint64_t i = 1; i <= 120; ++i) {
                    const bool swing = i % 40 > 30;
                    const double x[2] = {swing ? (i % 2 ? 1e100 : -1e100) : 1.0, swing ? -1e100 : 2.0};
                    b.update(x, {}, 1.0, w);
                    for (const double v : b.logjoint)
                        if (std::isfinite(v)) {
                            lowest = std::fmin(lowest, v);
                            highest = std::fmax(highest, v);
                        }
                    ASSERT_EQ(outside(b.saved(), Seen{i, std::nullopt, w}), std::nullopt)
                        << "emission " << static_cast<int>(e) << ", prior scale " << scale << ", weight " << w
                        << ", row " << i;
                }
            }
            // The rows did move them far.
            if (scale == 1.0) {
                EXPECT_LT(lowest, w == 1.0 ? -1e4 : -1e100) << "weight " << w;
            } else if (w == 1.0) {
                EXPECT_GT(highest, 1e4);
            }
        }
    }
}

struct Refused {
    const char* what;
    std::function<std::optional<std::string>()> read_back;
    const char* field;
};

EwCov blocked() {
    EwCov acc = ewcov::fresh(2);
    acc.pending.get_or_make().block_rows = 8;
    EwCovScratch scratch;
    const double a[2] = {1, 2}, b[2] = {3, 1};
    for (int i = 0; i < 5; ++i) ewcov::push(acc, i % 2 ? a : b, 0.7, 1.0 + i, scratch);
    return acc;
}

BocpdState learned_bocpd(BocpdEmission e) {
    BocpdCfg c;
    c.n_features = 2;
    c.emission = e;
    Bocpd b(c);
    for (int i = 0; i < 5; ++i) {
        const double x[2] = {0.1 * i, 1.0 - 0.2 * i};
        b.update(x, {}, 1.0, 1.0);
    }
    return b.saved();
}

// Residuals swinging between the usable bounds keep an autocorrelation's
// moments within what its declaration takes.
TEST(ExtremeRows, AutoCorrMomentsStayWithinTheirBoundAtTheUsableEdges) {
    EwAutoCorr e = EwAutoCorr::create(1);
    for (int i = 0; i < 50; ++i) e.push(i % 3 == 0 ? -1e100 : 1e100, 0.5);
    EXPECT_GT(e.var, 1e199);
    EXPECT_EQ(outside(e), std::nullopt);
    EXPECT_TRUE(std::isfinite(e.autocorr()));
}

// The five rows learned_bocpd feeds, of weight 1.
constexpr Seen kFiveRows{5, std::nullopt, 1.0};

// Moments a spec gives (an hmm state's), weighing 1 before any row.
EwCov given_moments() {
    const double m[2] = {1, 2}, c[4] = {1, 0, 0, 1};
    return ewcov::from_moments(2, m, c, 1.0, 1.0);
}

TEST(ExtremeRows, ReadBackStatesNoRowsMakeAreRefused) {
    ASSERT_EQ(outside(given_moments(), Seen{0, std::nullopt, 1.0}), std::nullopt);
    ASSERT_EQ(outside(blocked()), std::nullopt);
    ASSERT_EQ(outside(learned_bocpd(BocpdEmission::Gaussian)), std::nullopt);
    ASSERT_EQ(outside(learned_bocpd(BocpdEmission::Gaussian), kFiveRows), std::nullopt);
    const Refused cases[] = {
        {"a mean's low part past its high part",
         [] {
             EwCov acc = blocked();
             acc.m[0] = 2.0;
             acc.m_lo[0] = 1.0;
             return outside(acc);
         },
         "m_lo"},
        {"a block opened on more weight than is held",
         [] {
             EwCov acc = blocked();
             acc.pending->w_open = 1e50;  // within what the rows weigh, past the weight held
             return outside(acc);
         },
         "pending"},
        {"a held-back row heavier than a row of its spec",
         [] {
             EwCov acc = blocked();
             acc.pending->w[1] = 6.0;  // its rows weigh 1 to 5
             return outside(acc, Seen{5, std::nullopt, 5.0});
         },
         "w"},
        {"a block row heavier than the weight held",
         [] {
             EwCov acc = blocked();
             acc.pending->w[1] = 1e10;
             return outside(acc);
         },
         "pending"},
        {"a posterior giving every run length no mass",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Diag);
             s.logjoint.assign(s.logjoint.size(), -std::numeric_limits<double>::infinity());
             return outside(s);
         },
         "logjoint"},
        {"a negative variance",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Diag);
             s.runs.back().m2[0] = -1.0;
             return outside(s);
         },
         "m2"},
        {"co-moments past the run's weight",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Gaussian);
             s.runs.back().m2[1] = 1e300;
             return outside(s);
         },
         "m2"},
        {"more weight learned than the rows seen carry",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Diag);
             s.n_eff = 5.5;
             return outside(s, kFiveRows);
         },
         "n_eff"},
        {"given moments heavier than they start",
         [] {
             EwCov acc = given_moments();
             acc.w_sum = 1.5;
             return outside(acc, Seen{0, std::nullopt, 1.0});
         },
         "w_sum"},
        {"squared weights past what the rows seen weigh squared",
         [] {
             EwCov acc = blocked();  // five rows of weight up to 5
             *acc.q_sum = 126.0;
             return outside(acc, Seen{5, std::nullopt, 5.0});
         },
         "q_sum"},
        {"a run heavier than the rows seen",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Diag);
             s.runs.back().n = 6.0;
             return outside(s, kFiveRows);
         },
         "n"},
        {"more positive rows counted than seen",
         [] {
             SeqTestCfg c;
             c.n_targets = 1;
             SeqTestState s = SeqTest(c).saved();
             s.n_pos[0] = 6.0;
             return outside(s, Seen{5, std::nullopt, 1e100});
         },
         "n_pos"},
        {"an autocovariance past what usable rows make",
         [] {
             EwAutoCorr e = EwAutoCorr::create(1);
             for (const double x : {1.0, 2.0, 4.0}) e.push(x, 0.9);
             e.cross = 1e300;
             return outside(e);
         },
         "cross"},
        {"a log wealth past what its trials make",
         [] {
             SeqTestCfg c;
             c.n_targets = 1;
             SeqTest t(c);
             const std::vector<TargetEntry> positive{target_entry(1.0)};
             for (int i = 0; i < 3; ++i) t.update({}, positive, 0.0, 1.0);
             SeqTestState s = t.saved();
             s.log_e_neg[0] = -200.0;  // three trials fall by at most 3 * 53 ln 2
             return outside(s);
         },
         "log_e_neg"},
        {"log joints past what the rows seen move them",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Diag);
             s.logjoint[0] = 1e12;  // five rows move an entry by under 2e5 here
             return outside(s, kFiveRows);
         },
         "logjoint"},
        {"a run mean past the rows' bound",
         [] {
             BocpdState s = learned_bocpd(BocpdEmission::Diag);
             s.runs.back().mean[0] = 1e102;
             return outside(s);
         },
         "mean"},
    };
    for (const Refused& c : cases) {
        const std::optional<std::string> found = c.read_back();
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->rfind(std::string(c.field) + " = ", 0), 0u) << c.what << ": " << *found;
    }
}

}  // namespace
}  // namespace tamsel
