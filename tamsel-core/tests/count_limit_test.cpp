// The growth of a total with a count: its value against the binomial counts
// of units, pairs and triples computed here in long arithmetic, the largest
// count a bound admits at and past its edge, saturation at counts no total
// can reach, and the text of a refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/num/count_limit.hpp"

namespace tamsel::testing {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// n choose k, in 128-bit arithmetic, for the counts where it fits.
unsigned __int128 choose(unsigned __int128 n, unsigned k) {
    unsigned __int128 r = 1;
    for (unsigned i = 0; i < k; ++i) {
        if (n < i + 1) return 0;
        r = r * (n - i) / (i + 1);
    }
    return r;
}

TEST(Growth, CountsUnitsPairsAndTriples) {
    const Growth g{3, 5, 7};
    for (std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 4ull, 10ull, 1000ull, 123457ull, 2000000ull}) {
        const unsigned __int128 want = 3 * choose(n, 1) + 5 * choose(n, 2) + 7 * choose(n, 3);
        EXPECT_EQ(g.at(n), static_cast<std::uint64_t>(want)) << n;
    }
    // A square matrix: 1 per unit and 2 per pair are n².
    EXPECT_EQ(Growth({1, 2, 0}).at(4096), 4096ull * 4096);
    EXPECT_EQ(Growth{}.at(kTop), 0u);
    EXPECT_FALSE(Growth{}.grows());
}

TEST(Growth, SaturatesWhereATotalPassesSixtyFourBits) {
    // Triples of 2^22 units are about 1.2e19, within 64 bits; of 2^23, past.
    const std::uint64_t n = std::uint64_t{1} << 22;
    EXPECT_EQ(Growth({0, 0, 1}).at(n), static_cast<std::uint64_t>(choose(n, 3)));
    EXPECT_EQ(Growth({0, 0, 1}).at(2 * n), kTop);
    EXPECT_EQ(Growth({0, 1, 0}).at(kTop), kTop);
    EXPECT_EQ(Growth({kTop, 0, 0}).at(2), kTop);
    EXPECT_EQ(Growth({1, 1, 1}).at(kTop), kTop);
    EXPECT_EQ(Growth({0, 1, 0}).times(kTop), Growth({0, kTop, 0}));
    Growth sum{kTop, 1, 0};
    sum += Growth{1, 1, 1};
    EXPECT_EQ(sum, Growth({kTop, 2, 1}));
}

TEST(Growth, TheLimitIsTheLargestCountWithinTheBound) {
    struct Case {
        Growth g;
        std::uint64_t most;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {{1, 2, 0}, std::uint64_t{1} << 24, 4096},       // n² <= 2^24
        {{2, 1, 0}, std::uint64_t{1} << 16, 360},        // 2n + n(n - 1)/2 <= 2^16
        {{4, 2, 0}, std::uint64_t{1} << 24, 4094},       // n² + 3n <= 2^24
        {{0, 0, 1}, 0, 2},                               // no triple among two units
        {{1, 0, 0}, kTop, kTop},
        {{0, 1, 0}, 1, 2},
        {{}, 5, kTop},                                   // nothing grows
    };
    for (const Case& c : cases) {
        EXPECT_EQ(growth_limit(c.g, c.most), c.limit) << c.most;
        EXPECT_LE(c.g.at(c.limit), c.most);
        if (c.limit < kTop) {
            EXPECT_GT(c.g.at(c.limit + 1), c.most);
        }
    }
}

TEST(Growth, ItsTextTellsTheAmountsThatAreNotZero) {
    EXPECT_EQ(growth_text({1, 0, 0}, "value", "feature"), "1 value per feature");
    EXPECT_EQ(growth_text({0, 3, 0}, "output", "feature"), "3 outputs per feature pair");
    EXPECT_EQ(growth_text({2, 1, 0}, "output", "feature"), "2 outputs per feature and 1 per feature pair");
    EXPECT_EQ(growth_text({0, 4, 1}, "step", "feature"), "4 steps per feature pair and 1 per feature triple");
    EXPECT_EQ(growth_text({2, 5, 2}, "step", "feature"),
              "2 steps per feature, 5 per feature pair and 2 per feature triple");
    EXPECT_EQ(growth_text({5, 2, 0}, "column name", "feature"), "5 column names per feature and 2 per feature pair");
}

TEST(Growth, ARefusalTellsTheLimitTheGrowthAndTheCount) {
    const Growth g{2, 1, 0};
    EXPECT_FALSE(growth_refusal("ew_cov features", 360, g, "output", "feature", 65536, "why").has_value());
    EXPECT_EQ(growth_refusal("ew_cov features", 361, g, "output", "feature", 65536, "because"),
              "ew_cov features must be <= 360 for 2 outputs per feature and 1 per feature pair (got 361); because");
    EXPECT_EQ(growth_refusal("x features", kTop, {0, 0, 1}, "step", "feature", 0, "none"),
              "x features must be <= 2 for 1 step per feature triple (got 18446744073709551615); none");
}

}  // namespace
}  // namespace tamsel::testing
