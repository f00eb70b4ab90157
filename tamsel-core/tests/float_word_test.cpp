/*
 * Checks the parser that reads a spelled-out infinity or NaN as a double and gives an empty
 * optional for other text. One test runs the accepted spellings, the other the near misses.
 */
#include "core/text/float_word.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tamsel::text {
namespace {

TEST(FloatWord, TheSevenWordsInAnyAsciiCase) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } words[] = {
        {"inf", inf},           {"+inf", inf},       {"-inf", -inf},     {"infinity", inf},
        {"+infinity", inf},     {"-infinity", -inf}, {"INF", inf},       {"Inf", inf},
        {"Infinity", inf},      {"-INFINITY", -inf}, {"+InFiNiTy", inf},
    };
    for (const auto& w : words) {
        const auto v = float_word(w.text);
        ASSERT_TRUE(v.has_value()) << w.text;
        EXPECT_EQ(*v, w.value) << w.text;
    }
    for (const char* nan : {"nan", "NaN", "NAN"}) {
        const auto v = float_word(nan);
        ASSERT_TRUE(v.has_value()) << nan;
        // A NaN is unequal to itself, so the bits are compared: a quiet NaN with a clear sign and
        // no payload.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), 0x7FF8000000000000ull) << nan;
    }
}

TEST(FloatWord, NothingElseIsAFloatWord) {
    // A sign may stand before an infinity but not before nan, and the whole text must match.
    // Numerals are refused too, even 1e999, which is beyond the range of a double.
    for (const char* text : {"", "+nan", "-nan", " inf", "inf ", "in", "infinit", "1e999", "10", "infinityy",
                             "\xC4\xB0nf" /* dotted capital I is not ASCII */}) {
        EXPECT_FALSE(float_word(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace tamsel::text
