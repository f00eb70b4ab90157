// Cluster seeding: the generator against the published SplitMix64 sequence,
// each rule's choices on small fixtures worked by hand, the k-means++ picks'
// frequencies against their weights, and Lloyd's result against the weighted
// cluster means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "core/seed.hpp"
#include "core/codec/codec.hpp"
#include "testing/refusal.hpp"
#include "testing/numbers.hpp"

namespace tamsel {
namespace {

using kmeans::Rows;

using tamsel::testing::kNaN;
constexpr SeedRule kRules[] = {SeedRule::First, SeedRule::Farthest, SeedRule::KMeansPP, SeedRule::Lloyd};

std::vector<double> ones(std::size_t d) { return std::vector<double>(d, 1.0); }

std::optional<Rows> seed(const Rows& rows, const std::vector<double>& w, std::uint64_t k, SeedRule rule,
                         std::uint64_t s = 0, bool dup = false) {
    return kmeans::seed(rows, w, k, rule, s, dup, ones(rows.empty() ? 1 : rows[0].size()));
}

TEST(SplitMix64, FollowsThePublishedSequence) {
    // The reference generator's first outputs from state 0 and from state 42.
    kmeans::SplitMix64 g{0};
    EXPECT_EQ(g.next(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(g.next(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(g.next(), 0x06c45d188009454fULL);
    kmeans::SplitMix64 h{42};
    EXPECT_EQ(h.next(), 0xbdd732262feb6e95ULL);
    // Uniform numbers are the top 53 bits over 2^53.
    kmeans::SplitMix64 u{0};
    EXPECT_EQ(u.uniform(), 0.8833108082136426);
    EXPECT_EQ(u.uniform(), 0.43152799704850997);
}

TEST(ClusterSeed, FewerRowsThanKGiveNothingUnderEveryRule) {
    const Rows rows{{1.0}, {2.0}};
    for (const SeedRule rule : kRules) {
        EXPECT_FALSE(seed(rows, {1, 1}, 3, rule, 0, true).has_value()) << static_cast<int>(rule);
        EXPECT_FALSE(seed({}, {}, 1, rule, 0, true).has_value());
    }
}

TEST(ClusterSeed, FirstKeepsDistinctRowsInOrder) {
    const Rows rows{{1.0, 2.0}, {1.0, 2.0}, {3.0, 4.0}};
    const std::vector<double> w{1, 1, 1};
    EXPECT_EQ(seed(rows, w, 2, SeedRule::First), (Rows{{1, 2}, {3, 4}}));
    EXPECT_EQ(seed(rows, w, 3, SeedRule::First, 0, true), rows);
    EXPECT_FALSE(seed(rows, w, 3, SeedRule::First, 0, false).has_value());
    // A row holding a NaN equals nothing, so it is always kept.
    const Rows nan_rows{{kNaN}, {kNaN}};
    const auto kept = seed(nan_rows, {1, 1}, 2, SeedRule::First);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 2u);
    // No draw is made: the seed never matters.
    EXPECT_EQ(seed(rows, w, 2, SeedRule::First, 99), seed(rows, w, 2, SeedRule::First, 7));
}

TEST(ClusterSeed, FarthestTakesTheLargestNearestDistance) {
    // From 0: distances 1, 100, 16 pick 10; then 4 is 16 away from 0 and 36
    // from 10, so it is next.
    const Rows rows{{0.0}, {1.0}, {10.0}, {4.0}};
    const std::vector<double> w{1, 1, 1, 1};
    EXPECT_EQ(seed(rows, w, 1, SeedRule::Farthest), (Rows{{0}}));
    EXPECT_EQ(seed(rows, w, 3, SeedRule::Farthest), (Rows{{0}, {10}, {4}}));
    // Feature weights scale each feature's squared difference: with the
    // first feature silenced, the second decides.
    const Rows two{{0, 0}, {100, 1}, {0, 3}};
    EXPECT_EQ(kmeans::seed(two, std::vector<double>{1, 1, 1}, 2, SeedRule::Farthest, 0, false, std::vector<double>{0.0, 1.0}),
              (Rows{{0, 0}, {0, 3}}));
    EXPECT_EQ(kmeans::seed(two, std::vector<double>{1, 1, 1}, 2, SeedRule::Farthest, 0, false, std::vector<double>{1.0, 1.0}),
              (Rows{{0, 0}, {100, 1}}));
    // Equal rows: every distance is 0, so row 0 again; ties take the lowest index.
    EXPECT_EQ(seed({{5.0}, {5.0}, {5.0}}, {1, 1, 1}, 2, SeedRule::Farthest), (Rows{{5}, {5}}));
    EXPECT_EQ(seed({{0.0}, {2.0}, {-2.0}}, {1, 1, 1}, 2, SeedRule::Farthest), (Rows{{0}, {2}}));
}

TEST(ClusterSeed, KMeansPPWithZeroWeightsPicksUniformly) {
    // Seed 0 draws u = 0.8833108082136426 first: index floor(4u) = 3.
    const Rows rows{{0.0}, {1.0}, {2.0}, {3.0}};
    EXPECT_EQ(seed(rows, {0, 0, 0, 0}, 1, SeedRule::KMeansPP, 0), (Rows{{3}}));
    // Once every row coincides with a chosen centre, the next pick is uniform
    // too: the second draw u = 0.4315... gives index floor(2u) = 0.
    EXPECT_EQ(seed({{7.0}, {7.0}}, {1, 1}, 2, SeedRule::KMeansPP, 0), (Rows{{7}, {7}}));
}

TEST(ClusterSeed, KMeansPPFirstPickFollowsTheRowWeights) {
    const Rows rows{{0.0}, {1.0}, {2.0}};
    const std::vector<double> w{1, 2, 7};
    std::map<double, int> count;
    constexpr int kSeeds = 20000;
    for (std::uint64_t s = 0; s < kSeeds; ++s) ++count[(*seed(rows, w, 1, SeedRule::KMeansPP, s))[0][0]];
    EXPECT_NEAR(count[0.0] / double(kSeeds), 0.1, 0.01);
    EXPECT_NEAR(count[1.0] / double(kSeeds), 0.2, 0.012);
    EXPECT_NEAR(count[2.0] / double(kSeeds), 0.7, 0.012);
}

TEST(ClusterSeed, KMeansPPLaterPicksFollowWeightTimesSquaredDistance) {
    // Given the first centre at 0, the second is 1, 3 or 5 with chances
    // proportional to w·d²: 2·1, 1·9, 1·25 of 36.
    const Rows rows{{0.0}, {1.0}, {3.0}, {5.0}};
    const std::vector<double> w{1, 2, 1, 1};
    std::map<double, int> second;
    int from_zero = 0;
    for (std::uint64_t s = 0; s < 60000; ++s) {
        const Rows c = *seed(rows, w, 2, SeedRule::KMeansPP, s);
        if (c[0][0] != 0.0) continue;
        ++from_zero;
        ++second[c[1][0]];
    }
    ASSERT_GT(from_zero, 10000);
    EXPECT_EQ(second[0.0], 0);
    EXPECT_NEAR(second[1.0] / double(from_zero), 2.0 / 36, 0.01);
    EXPECT_NEAR(second[3.0] / double(from_zero), 9.0 / 36, 0.015);
    EXPECT_NEAR(second[5.0] / double(from_zero), 25.0 / 36, 0.015);
}

TEST(ClusterSeed, WeightedPickSkipsScoresThatAreNotPositive) {
    // The sum is 5, and the running total passes any target at index 2.
    const std::vector<double> scores{-1.0, 0.0, 5.0, 1.0};
    for (std::uint64_t s = 0; s < 200; ++s) {
        kmeans::SplitMix64 g{s};
        EXPECT_EQ(kmeans::weighted_pick(scores, g), 2u);
    }
    // A sum that is not a positive finite number falls back to floor(u·n).
    const std::vector<double> bad[] = {{kNaN, 1.0, 1.0}, {std::numeric_limits<double>::infinity(), 1.0, 1.0},
                                       {0.0, 0.0, 0.0}, {-1.0, 0.0, 0.5}};
    for (const auto& b : bad) {
        kmeans::SplitMix64 g{0};
        EXPECT_EQ(kmeans::weighted_pick(b, g), 2u);  // floor(3 · 0.8833...)
    }
}

// The weighted mean of the rows of each cluster.
Rows weighted_means(const Rows& rows, const std::vector<double>& w, const std::vector<int>& label, int k) {
    Rows out(k, std::vector<double>(rows[0].size(), 0.0));
    std::vector<double> total(k, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        total[label[i]] += w[i];
        for (std::size_t f = 0; f < rows[i].size(); ++f) out[label[i]][f] += w[i] * rows[i][f];
    }
    for (int c = 0; c < k; ++c)
        for (auto& v : out[c]) v /= total[c];
    return out;
}

TEST(ClusterSeed, LloydFindsTheWeightedMeansOfSeparatedClusters) {
    Rows rows;
    std::vector<double> w;
    std::vector<int> label;
    const double centre[3][2] = {{0, 0}, {50, 0}, {0, 80}};
    for (int i = 0; i < 30; ++i) {
        const int c = i % 3;
        rows.push_back({centre[c][0] + (i % 5) * 0.3 - 0.6, centre[c][1] + (i % 7) * 0.2 - 0.6});
        w.push_back(1.0 + (i % 4));
        label.push_back(c);
    }
    const Rows expected = weighted_means(rows, w, label, 3);
    for (std::uint64_t s : {0, 1, 2, 3}) {
        Rows got = *seed(rows, w, 3, SeedRule::Lloyd, s);
        std::sort(got.begin(), got.end());
        Rows want = expected;
        std::sort(want.begin(), want.end());
        for (int c = 0; c < 3; ++c)
            for (int f = 0; f < 2; ++f) EXPECT_NEAR(got[c][f], want[c][f], 1e-12) << s;
    }
}

TEST(ClusterSeed, LloydKeepsACentreThatDrawsNoWeight) {
    // Row 20 weighs nothing, so only 0 and 10 can draw weight; whatever the
    // third centre is, it stays on the row it started from.
    const Rows rows{{0.0}, {10.0}, {20.0}};
    for (std::uint64_t s = 0; s < 50; ++s) {
        Rows got = *seed(rows, {1, 1, 0}, 3, SeedRule::Lloyd, s);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got[0], std::vector<double>{0.0});
        EXPECT_TRUE(got[1] == std::vector<double>{0.0} || got[1] == std::vector<double>{10.0});
        EXPECT_TRUE(got[2] == std::vector<double>{10.0} || got[2] == std::vector<double>{20.0});
    }
}

TEST(ClusterSeed, SameInputsGiveSameCentresAndSeedsMatterOnlyForRandomRules) {
    Rows rows;
    std::vector<double> w;
    for (int i = 0; i < 40; ++i) {
        rows.push_back({std::sin(i * 1.3) * 10, std::cos(i * 0.7) * 10});
        w.push_back(1.0 + (i % 3));
    }
    for (const SeedRule rule : kRules) EXPECT_EQ(seed(rows, w, 4, rule, 5), seed(rows, w, 4, rule, 5));
    bool kpp_differs = false, lloyd_differs = false;
    for (std::uint64_t s = 1; s < 20; ++s) {
        EXPECT_EQ(seed(rows, w, 4, SeedRule::First, s), seed(rows, w, 4, SeedRule::First, 0));
        EXPECT_EQ(seed(rows, w, 4, SeedRule::Farthest, s), seed(rows, w, 4, SeedRule::Farthest, 0));
        kpp_differs = kpp_differs || seed(rows, w, 4, SeedRule::KMeansPP, s) != seed(rows, w, 4, SeedRule::KMeansPP, 0);
        lloyd_differs = lloyd_differs || seed(rows, w, 4, SeedRule::Lloyd, s) != seed(rows, w, 4, SeedRule::Lloyd, 0);
    }
    EXPECT_TRUE(kpp_differs);
    EXPECT_TRUE(lloyd_differs);
}

TEST(ClusterSeed, ListsThatDoNotMatchTheRowsAreRefusedNotReadPast) {
    const Rows rows{{1.0, 2.0}, {3.0, 4.0}};
    const auto refusal = [&](std::vector<double> w, std::vector<double> fw) {
        return testing::refusal_of<Internal>([&] { kmeans::seed(rows, w, 2, SeedRule::Lloyd, 0, false, fw); });
    };
    EXPECT_EQ(refusal({1.0}, {1.0, 1.0}), "cluster seeding needs one weight per row");
    EXPECT_EQ(refusal({1.0, 1.0}, {1.0}), "cluster seeding needs rows of one length and a weight per feature");
    EXPECT_EQ(refusal({1.0, 1.0}, {1.0, 1.0}), testing::kNoFailure);
}

TEST(ClusterSeed, RulesAreSavedByTheirOptionWords) {
    EXPECT_EQ(codec::to_json(SeedRule::KMeansPP), "\"kmeanspp\"");
    const std::vector<std::uint8_t> lloyd{0xa5, 'l', 'l', 'o', 'y', 'd'};
    EXPECT_EQ(codec::to_msgpack(SeedRule::Lloyd), lloyd);
    EXPECT_EQ(codec::from_json<SeedRule>(R"({"farthest":null})"), SeedRule::Farthest);
    EXPECT_EQ(codec::from_msgpack<SeedRule>(std::vector<std::uint8_t>{0x03}), SeedRule::Lloyd);
    EXPECT_EQ(testing::refusal_of([] { codec::from_msgpack<SeedRule>(std::vector<std::uint8_t>{0x04}); }),
              "invalid value: integer `4`, expected variant index 0 <= i < 4");
    EXPECT_EQ(testing::refusal_of([] { codec::from_json<SeedRule>("\"KMeansPP\""); }),
              "unknown variant `KMeansPP`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd` at line 1 column 10");
}

}  // namespace
}  // namespace tamsel
