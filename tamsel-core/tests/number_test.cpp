/*
 * Checks the two text forms of a double: a plain one that never uses an exponent and a label one
 * that switches to an exponent for very small and very large magnitudes. A table fixes the exact
 * texts at the bounds and for special values. A seeded random run then reads both forms back to
 * the same bits and compares their digits with those of {fmt}, after `read_decimal` has reduced
 * each text to a layout-free `Decimal`.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text/number.hpp"
#include "testing/numbers.hpp"

using tamsel::text::format_label_number;
using tamsel::text::format_plain_number;

namespace {

struct Case {
    double x;
    std::string plain;
    std::string label;
};

using tamsel::testing::kInf;
using tamsel::testing::kNaN;

TEST(NumberForms, Table) {
    // The label form changes at two bounds, taken by magnitude: 1e-6 is still written out but
    // 9.99e-7 is not, and 9999999.5 is written out while 1e7 is not. Zero keeps its sign, NaN
    // loses it. The largest double has 17 significant digits and 292 zeros, 309 digits in all.
    const std::vector<Case> cases = {
        {0.0, "0", "0"},
        {-0.0, "-0", "-0"},
        {1.0, "1", "1"},
        {-2.5, "-2.5", "-2.5"},
        {0.5, "0.5", "0.5"},
        {0.1, "0.1", "0.1"},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        {1e-4, "0.0001", "0.0001"},
        {1e-6, "0.000001", "0.000001"},
        {9.99e-7, "0.000000999", "9.99e-7"},
        {1.5e-7, "0.00000015", "1.5e-7"},
        {-2.5e-9, "-0.0000000025", "-2.5e-9"},
        {9999999.0, "9999999", "9999999"},
        {9999999.5, "9999999.5", "9999999.5"},
        {1e7, "10000000", "1e7"},
        {12345678.0, "12345678", "1.2345678e7"},
        {-1e7, "-10000000", "-1e7"},
        {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e20"},
        {1e21, "1000000000000000000000", "1e21"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
        {kNaN, "NaN", "NaN"},
        {-kNaN, "NaN", "NaN"},
        {DBL_MAX, "17976931348623157" + std::string(292, '0'), "1.7976931348623157e308"},
        {5e-324, "0." + std::string(323, '0') + "5", "5e-324"},
        {1e300, "1" + std::string(300, '0'), "1e300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_plain_number(c.x), c.plain) << c.label;
        EXPECT_EQ(format_label_number(c.x), c.label) << c.plain;
    }
}

// A decimal text's sign, significant digits (no leading or trailing zeros) and
// the power of ten of the first digit, whatever its layout.
struct Decimal {
    bool negative = false;
    std::string digits;
    long exponent = 0;
    bool operator==(const Decimal&) const = default;
};

// The text must hold a nonzero digit, or there is nothing for `substr` to start from; callers
// leave out zero, NaN and infinities. For "0.0025" the digits gathered are 00025 with the point
// after 1 and the first nonzero at 3, so the exponent is 1 - 3 - 1 = -3 and the digits are 25.
Decimal read_decimal(const std::string& text) {
    Decimal d;
    std::size_t pos = 0;
    if (text[pos] == '-') d.negative = true, ++pos;
    long point = -1, exp = 0;
    std::string all;
    for (; pos < text.size() && text[pos] != 'e'; ++pos) {
        if (text[pos] == '.') point = static_cast<long>(all.size());
        else all += text[pos];
    }
    if (pos < text.size()) exp = std::strtol(text.c_str() + pos + 1, nullptr, 10);
    // Without a point the number is whole and the point belongs after its last digit, so "1200"
    // and "1.2e3" both give 12 and exponent 3.
    if (point < 0) point = static_cast<long>(all.size());
    const std::size_t first = all.find_first_not_of('0');
    const std::size_t last = all.find_last_not_of('0');
    d.digits = all.substr(first, last - first + 1);
    d.exponent = point - static_cast<long>(first) - 1 + exp;
    return d;
}

// Both forms read back (strtod) to the same double, with the shortest digits
// that do, as a second, independent algorithm ({fmt}'s) finds them. Doubles
// from every exponent, near the label form's bounds, and short decimals.
TEST(NumberForms, RandomDoublesReadBackWithTheShortestDigits) {
    // The fixed seed makes each run draw the same doubles, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 300000; ++i) {
        const std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // The top 53 bits scaled by 2^-53 give a fraction in [0, 1), then multiplied by a power of
        // ten from 1e-8 to 1e7, around both label bounds.
        if (i % 3 == 1) x = std::ldexp(static_cast<double>(bits >> 11), -53) * std::pow(10.0, static_cast<int>(bits % 16) - 8);
        // Thousandths from -1000 to 1000. The cast to a signed type comes before the subtraction,
        // which would otherwise wrap for remainders below 1000000.
        if (i % 3 == 2) x = static_cast<double>(static_cast<std::int64_t>(bits % 2000001) - 1000000) / 1000.0;
        if (!std::isfinite(x) || x == 0.0) continue;
        const std::string plain = format_plain_number(x);
        const std::string label = format_label_number(x);
        ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
        const double p = std::strtod(plain.c_str(), nullptr);
        const double l = std::strtod(label.c_str(), nullptr);
        // Comparing the bytes is stricter than ==, and `strtod` must land on exactly the same
        // double.
        ASSERT_EQ(std::memcmp(&p, &x, sizeof x), 0) << plain;
        ASSERT_EQ(std::memcmp(&l, &x, sizeof x), 0) << label;
        const Decimal shortest = read_decimal(fmt::format("{}", x));
        ASSERT_EQ(read_decimal(plain), shortest) << plain;
        ASSERT_EQ(read_decimal(label), shortest) << label;
    }
}

}  // namespace
