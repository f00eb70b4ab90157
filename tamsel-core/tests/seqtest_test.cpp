// The sequential e-value test against a brute-force reference that recounts
// every earlier sign at each row, closed forms of its log wealth, and the
// rows that matter on their own: the first value, zeros and gaps,
// weightless rows, withheld outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/seqtest.hpp"
#include "model_test_support.hpp"
#include "seqtest_sample.hpp"

namespace tamsel::testing {
namespace {

// Per target: log_e_pos, log_e_neg, n_pos, n_neg from the rows before r.
std::vector<double> reference(const std::vector<Row>& rows, std::size_t r, std::size_t n_targets) {
    std::vector<double> out;
    for (std::size_t t = 0; t < n_targets; ++t) {
        double lp = 0, ln = 0, pos = 0, neg = 0;
        for (std::size_t i = 0; i < r; ++i) {
            if (!(rows[i].w > 0) || !rows[i].y[t].usable || rows[i].y[t].value == 0) continue;
            // The counts of the trials before row i, recounted.
            double p = 0, q = 0;
            for (std::size_t k = 0; k < i; ++k) {
                if (!(rows[k].w > 0) || !rows[k].y[t].usable) continue;
                p += rows[k].y[t].value > 0;
                q += rows[k].y[t].value < 0;
            }
            const bool up = rows[i].y[t].value > 0;
            const double lead = (p - q) / (p + q + 1);
            if (up) {
                lp += std::log(1 + std::fmax(lead, 0.0));
                ln += std::log(1 - std::fmax(-lead, 0.0));
                pos += 1;
            } else {
                lp += std::log(1 - std::fmax(lead, 0.0));
                ln += std::log(1 + std::fmax(-lead, 0.0));
                neg += 1;
            }
        }
        out.insert(out.end(), {lp, ln, pos, neg});
    }
    return out;
}

TEST(SeqTestNumerics, MatchesTheRecountedProcesses) {
    SeqTestCfg cfg = seq::base_cfg();
    cfg.min_periods = 0;
    SeqTest m(cfg);
    const auto rows = seq::make_rows(120, 5);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<double> want = reference(rows, r, 2);
        const std::vector<double> got = values(learn(m, rows[r]));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << r << " " << i;
    }
    // The sample's first target leans positive: its positive side has won.
    EXPECT_GT(m.log_e_pos[0], 1.0);
    EXPECT_LT(m.log_e_neg[0], 0.0);
}

Row signs(std::vector<double> y, double w = 1.0) {
    Row r;
    for (double v : y) r.y.push_back(std::isnan(v) ? TargetEntry{} : target_entry(v));
    r.w = w;
    return r;
}

// n positive rows in a row: log_e_pos = Σ_{k<n} ln(1 + k/(k+1)) = ln Π (2k+1)/(k+1).
TEST(SeqTestNumerics, AStreakOfOneSign) {
    SeqTestCfg cfg = seq::base_cfg();
    cfg.n_targets = 1;
    cfg.min_periods = 0;
    SeqTest m(cfg);
    double product = 1;
    for (int k = 0; k < 30; ++k) {
        learn(m, signs({0.5 + k}));
        product *= (2.0 * k + 1) / (k + 1);
    }
    EXPECT_NEAR(m.log_e_pos[0], std::log(product), 1e-12);
    EXPECT_EQ(m.log_e_neg[0], 0.0);
    EXPECT_EQ(m.n_pos[0], 30.0);
}

// The first value stakes nothing; after three positive rows a fourth
// positive adds ln(1 + 3/4), a fourth negative ln(1 − 3/4), and the
// negative side's wealth stays 0 either way.
TEST(SeqTestRows, StakesOfTheLeadingSide) {
    SeqTestCfg cfg = seq::base_cfg();
    cfg.n_targets = 1;
    cfg.min_periods = 0;
    SeqTest m(cfg);
    learn(m, signs({2.0}));
    EXPECT_EQ(m.log_e_pos[0], 0.0);
    EXPECT_EQ(m.log_e_neg[0], 0.0);
    EXPECT_EQ(m.n_pos[0], 1.0);
    learn(m, signs({1.0}));
    learn(m, signs({3.0}));
    const double before = m.log_e_pos[0];
    SeqTest up = m, down = m;
    learn(up, signs({0.1}));
    learn(down, signs({-0.1}));
    EXPECT_DOUBLE_EQ(up.log_e_pos[0] - before, std::log(1.75));
    EXPECT_DOUBLE_EQ(down.log_e_pos[0] - before, std::log(0.25));
    EXPECT_EQ(up.log_e_neg[0], 0.0);
    EXPECT_EQ(down.log_e_neg[0], 0.0);
    EXPECT_EQ(down.n_neg[0], 1.0);
}

// Zero, absent and NaN values are no trials; a weightless row is not
// learned at all; an update reports the processes before its own values.
TEST(SeqTestRows, ZerosGapsAndWeightlessRows) {
    SeqTestCfg cfg = seq::base_cfg();
    cfg.min_periods = 0;
    SeqTest m(cfg);
    learn(m, signs({0.0, kNaN}, 2.0));
    EXPECT_EQ(m.n_pos, (std::vector<double>{0, 0}));
    EXPECT_EQ(m.n_neg, (std::vector<double>{0, 0}));
    EXPECT_EQ(m.w_sum, 2.0);
    Row nan_value = signs({1.0, 1.0}, 1.0);
    nan_value.y[0] = TargetEntry{true, kNaN};
    learn(m, nan_value);
    EXPECT_EQ(m.n_pos, (std::vector<double>{0, 1}));
    const SeqTestState held = m.saved();
    const StepResult s = learn(m, signs({5.0, -5.0}, 0.0));
    EXPECT_EQ(m.w_sum, held.w_sum);
    EXPECT_EQ(m.n_pos, held.n_pos);
    EXPECT_EQ(m.n_neg, held.n_neg);
    EXPECT_EQ(values(s), (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(values(learn(m, signs({-1.0, 1.0}))), (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(m.n_neg[0], 1.0);
    // A row shorter than the targets leaves the others alone.
    learn(m, signs({2.0}));
    EXPECT_EQ(m.n_pos, (std::vector<double>{1, 2}));
}

// With min_periods 5 and unit weights the first five rows report NaN while
// the counts learn from the start.
TEST(SeqTestRows, OutputsWaitForMinPeriods) {
    SeqTestCfg cfg = seq::base_cfg();
    cfg.n_targets = 1;
    cfg.min_periods = 5;
    SeqTest m(cfg);
    for (int i = 0; i < 5; ++i) {
        const auto out = values(learn(m, signs({1.0})));
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[3])) << i;
    }
    EXPECT_EQ(m.n_pos[0], 5.0);
    const auto out = values(learn(m, signs({1.0})));
    EXPECT_EQ(out[2], 5.0);
    EXPECT_EQ(m.row_width(), 4u);
}

}  // namespace
}  // namespace tamsel::testing
