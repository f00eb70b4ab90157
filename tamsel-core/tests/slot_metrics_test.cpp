// The stream's error metrics: joint moments, weighted mean squared error and
// hit rate against brute-force weighted sums.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/slot_metrics.hpp"

namespace tamsel {
namespace {

// Working storage of the updates under test, as the records' owners keep it.
EwCovScratch work;

// Before any weight arrives the means read 0, not NaN, so a zero here says nothing about the error
// until w_sum or hit_w is positive.
TEST(SlotMetrics, NewPairIsEmptyWithRunsOff) {
    const SlotMetrics s = ewcov::new_pair();
    EXPECT_EQ(s.joint.k, 2u);
    EXPECT_TRUE(s.joint.runs.off);
    EXPECT_EQ(s.joint.w_sum, 0.0);
    EXPECT_EQ(s.mse, 0.0);
    EXPECT_EQ(s.hits, 0.0);
    EXPECT_EQ(s.hit_w, 0.0);
}

TEST(SlotMetrics, MatchesWeightedSums) {
    struct Row {
        double p, y, a, w;
    };
    std::mt19937_64 gen(5);
    std::normal_distribution<double> val(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (bool two_class : {false, true}) {
        SCOPED_TRACE(two_class);
        const double level = 1.0;
        std::vector<Row> rows;
        SlotMetrics s = ewcov::new_pair();
        for (int r = 0; r < 300; ++r) {
            Row row{};
            row.y = two_class ? (unit(gen) < 0.4 ? 1.0 : 0.0) : level + val(gen);
            row.p = two_class ? unit(gen) : level + 0.5 * (row.y - level) + val(gen);
            if (!two_class && r % 17 == 0) row.y = level;  // exactly at the level
            // Row 0 is among these, so each stream starts by pushing a NaN prediction into a pair
            // that has no weight yet.
            if (r % 23 == 0) row.p = NAN;
            row.a = std::exp2(-unit(gen) / 10.0);
            row.w = unit(gen) < 0.1 ? 0.0 : 0.5 + unit(gen);
            rows.push_back(row);
            ewcov::pair_push(s, two_class, row.p, row.y, row.a, row.w, level, work);
        }
        long double w = 0, se = 0, hw = 0, hh = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            // A skipped row adds nothing itself, but its a still shrinks the rows before it
            // through the product below.
            if (!std::isfinite(row.p) || !(row.w > 0)) continue;
            long double e = row.w;
            // A row's weight is decayed by the a of each later row and not by its own: decay comes
            // before the new row is added.
            for (std::size_t t = r + 1; t < rows.size(); ++t) e *= rows[t].a;
            w += e;
            se += e * (row.y - row.p) * (row.y - row.p);
            // A target exactly at the level has no side to hit. It has already counted in w and
            // se, so hw can fall below w.
            if (!two_class && row.y == level) continue;
            const bool hit = two_class ? (row.y > 0.5) == (row.p > 0.5)
                                       : (row.p >= level) == (row.y >= level);
            hw += e;
            hh += e * hit;
        }
        EXPECT_NEAR(s.joint.w_sum, static_cast<double>(w), 1e-12 * static_cast<double>(w));
        EXPECT_NEAR(s.mse, static_cast<double>(se / w), 1e-12);
        EXPECT_NEAR(s.hit_w, static_cast<double>(hw), 1e-12 * static_cast<double>(hw));
        EXPECT_NEAR(s.hits, static_cast<double>(hh / hw), 1e-12);
        // Keeps the hit rate away from 0 and 1, where a metric stuck at either end could still
        // match the sums.
        EXPECT_GT(s.hits, 0.2);
        EXPECT_LT(s.hits, 0.9);
    }
}

TEST(SlotMetrics, TargetAtTheLevelOnlyDecaysHitWeight) {
    SlotMetrics s = ewcov::new_pair();
    ewcov::pair_push(s, false, 2.0, 3.0, 1.0, 1.0, 1.0, work);
    EXPECT_EQ(s.hits, 1.0);
    // The error (1 - 2)² = 1 joins at full weight, so w_sum is 1 · 0.5 + 1 = 1.5. The hit weight
    // only halves, and the hit rate, being a ratio, stays at 1.
    ewcov::pair_push(s, false, 2.0, 1.0, 0.5, 1.0, 1.0, work);
    EXPECT_EQ(s.hit_w, 0.5);
    EXPECT_EQ(s.hits, 1.0);
    EXPECT_EQ(s.joint.w_sum, 1.5);
    EXPECT_DOUBLE_EQ(s.mse, (1.0 * 1.0 + 0.5 * 1.0) / 1.5);
}

// The side is the sign bit of the value less the level. A plain >= would put -0 on the positive
// side and turn the second case into a miss.
TEST(SlotMetrics, ZeroDifferenceCountsBySignBit) {
    struct Case {
        double p, y, t, hits;
    };
    const Case cases[] = {
        {0.0, 1.0, 0.0, 1.0},    // +0 is positive
        {-0.0, -1.0, 0.0, 1.0},  // −0 − 0 = −0 is negative
        {0.0, -1.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SlotMetrics s = ewcov::new_pair();
        ewcov::pair_push(s, false, c.p, c.y, 1.0, 1.0, c.t, work);
        EXPECT_EQ(s.hits, c.hits) << c.p << " " << c.y;
    }
}

TEST(SlotMetrics, RowWithoutFinitePairOrWeightOnlyDecays) {
    SlotMetrics s = ewcov::new_pair();
    ewcov::pair_push(s, false, 1.0, 2.0, 1.0, 2.0, 0.0, work);
    const SlotMetrics before = s;
    ewcov::pair_push(s, false, NAN, 2.0, 0.5, 1.0, 0.0, work);
    ewcov::pair_push(s, false, 1.0, INFINITY, 0.5, 1.0, 0.0, work);
    ewcov::pair_push(s, false, 1.0, 2.0, 0.5, 0.0, 0.0, work);
    // Three decays of 0.5 make 0.125. q_sum holds squared weights, so its 4 shrinks by 0.125² to
    // 0.0625. Powers of two are exact in binary, which allows exact comparison.
    EXPECT_EQ(s.joint.w_sum, 2.0 * 0.125);
    EXPECT_EQ(s.joint.q_sum, 4.0 * 0.125 * 0.125);
    EXPECT_EQ(s.joint.prior_scale, 0.125);
    EXPECT_EQ(s.hit_w, 2.0 * 0.125);
    // The means are normalised by their weights, so decay alone must leave them bit for bit as
    // they were.
    EXPECT_EQ(s.mse, before.mse);
    EXPECT_EQ(s.hits, before.hits);
    EXPECT_EQ(s.joint.m, before.joint.m);
}

}  // namespace
}  // namespace tamsel
