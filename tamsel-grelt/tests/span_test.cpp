/*
 * Converts duration texts such as "1h30m" to signed 64-bit nanosecond counts and back, and checks
 * the span value that holds either a duration or a plain number. Accepted texts are compared with
 * counts built from the unit constants, refused ones with the whole message, which a helper takes
 * out of the exception. The formatter's output is fed back to the parser, so the two have to agree
 * on units, sign and range. The span checks cover the value in seconds and the text shown to a
 * user.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/spec/options/span.hpp"

using tamsel::grelt::format_duration;
using tamsel::grelt::parse_duration;
using tamsel::Refusal;
using tamsel::grelt::Span;

namespace {

constexpr std::int64_t kNs = 1;
constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kM = 60 * kS;
constexpr std::int64_t kH = 60 * kM;
constexpr std::int64_t kD = 24 * kH;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude, 2^63, is one more than kMax, so it cannot be negated in 64 bits, and the parser,
// whose limit is on the magnitude, has no text for it.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Turns the outcome of a parse into one string, so a table can compare it directly. Only a Refusal
// is caught; another exception type would escape and fail the test.
std::string refusal_of(const std::string& input) {
    try {
        parse_duration(input);
    } catch (const Refusal& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(ParseDuration, Accepted) {
    // The parts are added up, so units may come in any order and repeat: "1m1h" is 61 minutes and
    // "30s30s" is one minute. Blanks are trimmed at the ends only, the wide U+3000 included. The
    // last row sums to exactly 2^63 - 1 nanoseconds, the largest count accepted.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"1h30m", 90 * kM},
        {"+1h30m", 90 * kM},
        {"-1h30m", -90 * kM},
        {" 10m ", 10 * kM},
        {"\u3000\t10m\n", 10 * kM},
        {"0s", 0},
        {"-0s", 0},
        {"0005s", 5 * kS},
        {"1m1h", 61 * kM},
        {"30s30s", kM},
        {"2w", 14 * kD},
        {"1d2h3m4s5ms6us7ns", kD + 2 * kH + 3 * kM + 4 * kS + 5 * kMs + 6 * kUs + 7 * kNs},
        {"5us", 5000},
        {"5\u00b5s", 5000},  // micro sign
        {"5\u03bcs", 5000},  // Greek mu
        {"106751d", 106751 * kD},
        {"9223372036854775807ns", kMax},
        {"-9223372036854775807ns", -kMax},
        {"106751d23h47m16s854ms775us807ns", kMax},
    };
    for (const auto& [text, nanos] : cases) {
        EXPECT_EQ(parse_duration(text), nanos) << text;
        EXPECT_EQ(refusal_of(text), "(accepted)");
    }
}

TEST(ParseDuration, RefusalReasons) {
    // Forty nines exceed the 128-bit range, so the number itself cannot be held. With ".5s" the
    // fraction is reported instead, and with "x" the size is, so the order is fraction, size,
    // unit.
    const std::string nines(40, '9');
    // Empty text and inner blanks are refused for the whole text; after that the parts are read
    // from the left. The range is tested as each part is added: "106752d1x" fails on its days
    // before the unknown unit is met. The limit is the same for both signs, so
    // -9223372036854775808ns is refused although an int64 could hold it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\" is not a duration: it is empty; write a number and a unit, as in \"10m\""},
        {"  \t", "\"  \\t\" is not a duration: it is empty; write a number and a unit, as in \"10m\""},
        {"+", "\"+\" is not a duration: it is empty; write a number and a unit, as in \"10m\""},
        {" - ", "\" - \" is not a duration: it is empty; write a number and a unit, as in \"10m\""},
        {"1h 30m", "\"1h 30m\" is not a duration: it has a space in it; write it as one word, as in \"1h30m\""},
        {"1h\u00a030m",
         "\"1h\\u{a0}30m\" is not a duration: it has a space in it; write it as one word, as in \"1h30m\""},
        {"- 5m", "\"- 5m\" is not a duration: it has a space in it; write it as one word, as in \"1h30m\""},
        {"h", "\"h\" is not a duration: expected a whole number at \"h\"; write a number and a unit, as in \"10m\""},
        {"1h-5m",
         "\"1h-5m\" is not a duration: expected a whole number at \"-5m\"; write a number and a unit, as in \"10m\""},
        {"--5m",
         "\"--5m\" is not a duration: expected a whole number at \"-5m\"; write a number and a unit, as in \"10m\""},
        {"+-5m",
         "\"+-5m\" is not a duration: expected a whole number at \"-5m\"; write a number and a unit, as in \"10m\""},
        {"5m_", "\"5m_\" is not a duration: expected a whole number at \"_\"; write a number and a unit, as in \"10m\""},
        {"1.5h", "\"1.5h\" is not a duration: use whole numbers of a smaller unit, as in \"1h30m\" for an hour and a half"},
        {"1h1.5m",
         "\"1h1.5m\" is not a duration: use whole numbers of a smaller unit, as in \"1h30m\" for an hour and a half"},
        {nines + ".5s",
         "\"" + nines + ".5s\" is not a duration: use whole numbers of a smaller unit, as in \"1h30m\" for an hour and a half"},
        {nines + "s", "\"" + nines + "s\" is not a duration: " + nines + " is too large"},
        {nines + "x", "\"" + nines + "x\" is not a duration: " + nines + " is too large"},
        {"0", "\"0\" is not a duration: 0 has no unit; write one, as in \"0s\" or \"0m\""},
        {"10-5m", "\"10-5m\" is not a duration: 10 has no unit; write one, as in \"10s\" or \"10m\""},
        {"007", "\"007\" is not a duration: 007 has no unit; write one, as in \"007s\" or \"007m\""},
        {"5i", "\"5i\" is not a duration: \"i\" counts rows, not time; use a number of rows"},
        {"1y", "\"1y\" is not a duration: a year has no fixed length; write days, as in \"365d\""},
        {"1q", "\"1q\" is not a duration: a quarter has no fixed length; write days, as in \"91d\""},
        {"1mo", "\"1mo\" is not a duration: a month has no fixed length; write days, as in \"30d\""},
        {"5M", "\"5M\" is not a duration: unknown unit \"M\"; use ns, us, ms, s, m, h, d or w"},
        {"5H", "\"5H\" is not a duration: unknown unit \"H\"; use ns, us, ms, s, m, h, d or w"},
        {"5sec", "\"5sec\" is not a duration: unknown unit \"sec\"; use ns, us, ms, s, m, h, d or w"},
        {"5hr", "\"5hr\" is not a duration: unknown unit \"hr\"; use ns, us, ms, s, m, h, d or w"},
        {"5\u00e9", "\"5\u00e9\" is not a duration: unknown unit \"\u00e9\"; use ns, us, ms, s, m, h, d or w"},
        {" 10x ", "\" 10x \" is not a duration: unknown unit \"x\"; use ns, us, ms, s, m, h, d or w"},
        {"106752d", "\"106752d\" is not a duration: it is longer than 292 years, the most a clock can hold"},
        {"9223372036854775808ns",
         "\"9223372036854775808ns\" is not a duration: it is longer than 292 years, the most a clock can hold"},
        {"-9223372036854775808ns",
         "\"-9223372036854775808ns\" is not a duration: it is longer than 292 years, the most a clock can hold"},
        {"106751d23h47m16s854ms775us808ns",
         "\"106751d23h47m16s854ms775us808ns\" is not a duration: it is longer than 292 years, the most a clock can hold"},
        // Fits in 128 bits as digits, overflows 128 bits once multiplied.
        {"170141183460469231731687303715884105727w",
         "\"170141183460469231731687303715884105727w\" is not a duration: it is longer than 292 years, the most a "
         "clock can hold"},
        {"170141183460469231731687303715884105728ns",
         "\"170141183460469231731687303715884105728ns\" is not a duration: 170141183460469231731687303715884105728 is "
         "too large"},
        // The first faulty part decides.
        {"1y1.5h", "\"1y1.5h\" is not a duration: a year has no fixed length; write days, as in \"365d\""},
        {"106752d1x", "\"106752d1x\" is not a duration: it is longer than 292 years, the most a clock can hold"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal_of(text), message) << text;
}

TEST(FormatDuration, EdgeValues) {
    // Days are the largest unit written, units with a zero count are left out, and one sign stands
    // in front of the whole: 1500 ms gives "1s500ms". The kMin row needs the magnitude 2^63, which
    // does not fit in an int64.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0s"},
        {1, "1ns"},
        {-1, "-1ns"},
        {-kM, "-1m"},
        {90 * kM, "1h30m"},
        {1500 * kMs, "1s500ms"},
        {8 * kD, "8d"},
        {14 * kD, "14d"},  // never weeks
        {5 * kUs, "5us"},
        {kD + 1, "1d1ns"},
        {kMax, "106751d23h47m16s854ms775us807ns"},
        {-kMax, "-106751d23h47m16s854ms775us807ns"},
        {kMin, "-106751d23h47m16s854ms775us808ns"},
    };
    for (const auto& [nanos, text] : cases) EXPECT_EQ(format_duration(nanos), text) << nanos;
    // -2^63 is the one count whose text does not read back.
    EXPECT_THROW(parse_duration(format_duration(kMin)), Refusal);
}

TEST(FormatDuration, RoundTripsRandomCounts) {
    // The fixed seed gives the same sequence on each run, so a failing count can be reproduced.
    std::mt19937_64 rng(20261213);
    std::vector<std::int64_t> values = {kMax, -kMax, 0, 1, -1};
    for (int i = 0; i < 100000; ++i) {
        // The cast keeps the bit pattern, so about half the values are negative. The shift below
        // is 0 to 62 places and keeps the sign; at 62 places only -2 to 1 can remain.
        auto v = static_cast<std::int64_t>(rng());
        // Also small magnitudes, where most units have zero counts.
        if (i % 2) v >>= (rng() % 63);
        if (v != kMin) values.push_back(v);
    }
    // ASSERT stops at the first mismatch, where EXPECT could print one failure for each of 100,000
    // values.
    for (std::int64_t v : values) ASSERT_EQ(parse_duration(format_duration(v)), v) << format_duration(v);
}

TEST(SpanTest, AsF64AndDisplayText) {
    EXPECT_EQ(Span::parse_text("90s").as_f64(), 90.0);
    EXPECT_EQ(Span::parse_text("1500ms").as_f64(), 1.5);
    // Split by rounding down, this is -2 seconds plus 0.5, which is still -1.5 exactly.
    EXPECT_EQ(Span::parse_text("-1500ms").as_f64(), -1.5);
    // Whole seconds rounded down plus the non-negative rest: -1ns is -1 + 0.999999999.
    EXPECT_EQ(Span::parse_text("-1ns").as_f64(), -1.0 + 999999999 / 1e9);
    const Span max = Span::parse_text("9223372036854775807ns");
    EXPECT_EQ(max.as_f64(), 9223372036.0 + 854775807 / 1e9);
    EXPECT_EQ(Span::number(2.5).as_f64(), 2.5);
    EXPECT_TRUE(std::isinf(Span::number(INFINITY).as_f64()));

    const Span d = Span::parse_text("  1h30m\t");
    EXPECT_TRUE(d.is_duration());
    // The stored text is the trimmed one, kept next to its count of 90 minutes in nanoseconds.
    EXPECT_EQ(d, (Span{Span::Duration{"1h30m", 90 * kM}}));
    EXPECT_EQ(d.display_text(), "1h30m");
    EXPECT_EQ(Span::number(1e7).display_text(), "1e7");
    EXPECT_EQ(Span::number(60).display_text(), "60");
    EXPECT_EQ(Span::number(INFINITY).display_text(), "inf");
    EXPECT_EQ(Span::number(NAN).display_text(), "NaN");
    EXPECT_EQ(Span::number(9.99e-7).display_text(), "9.99e-7");

    try {
        // The message quotes the text with its blanks, although an accepted text is stored without
        // them. FAIL is reached only if nothing was thrown.
        Span::parse_text(" 10x ");
        FAIL();
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "\" 10x \" is not a duration: unknown unit \"x\"; use ns, us, ms, s, m, h, d or w");
    }
}

}  // namespace
