/*
 * Pins the conversion of a double to an unsigned integer: NaN and negatives become 0, fractions
 * are cut off, and values past the type's maximum become that maximum.
 */
#include "core/num/saturate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using tamsel::saturate_unsigned;

TEST(Saturate, U64Table) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case { double x; std::uint64_t want; };
    // The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it is already
    // 9007199254740992 before the call.
    const Case cases[] = {
        {nan, 0}, {-inf, 0}, {-1.5, 0}, {-0.0, 0}, {0.0, 0}, {0.99, 0}, {2.7, 2},
        {9007199254740993.0, 9007199254740992ull},
        {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
        {18446744073709551616.0, top}, {1e300, top}, {inf, top},
    };
    for (const Case& c : cases) EXPECT_EQ(saturate_unsigned<std::uint64_t>(c.x), c.want) << c.x;
}

TEST(Saturate, U32Edges) {
    EXPECT_EQ(saturate_unsigned<std::uint32_t>(4294967294.9), 4294967294u);
    // Unlike the 64-bit maximum, which rounds up to 2^64 as a double, this maximum is exact.
    EXPECT_EQ(saturate_unsigned<std::uint32_t>(4294967295.0), 4294967295u);
    EXPECT_EQ(saturate_unsigned<std::uint32_t>(5e9), 4294967295u);
    EXPECT_EQ(saturate_unsigned<std::uint8_t>(255.5), 255u);
    EXPECT_EQ(saturate_unsigned<std::uint8_t>(-3.0), 0u);
}

}  // namespace
