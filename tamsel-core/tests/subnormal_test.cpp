// The scale arithmetic against the processor's own operations, bit for bit.
// times_factor: a table of the edges (ties to even, the largest subnormal,
// factors of 0, 1 and below the normal range, the values left to the plain
// product) and a sweep of random factors over every exponent times random
// subnormal values. plus_scaled: a ridge on diagonal entries at and around
// the size where it starts to count, and a random sweep.
#include "core/num/subnormal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace tamsel {
namespace {

double units(std::uint64_t n) { return std::bit_cast<double>(n); }  // n × 2^-1074
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The same bits, or both NaN: which NaN a sum of two NaN operands gives (the
// sign of inf × 0's) follows the operand order the compiler chose, not the
// function, and differs between optimised and debug builds.
bool same_result(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The operations as the processor does them, never folded at compile time.
double processor(double f, double x) {
    volatile double vf = f;
    volatile double vx = x;
    return vf * vx;
}
double processor_sum(double c, double p, double s) {
    volatile double vc = c;
    return vc + processor(p, s);
}

TEST(TimesFactor, EdgesAsTheProcessorRoundsThem) {
    constexpr std::uint64_t top = (std::uint64_t{1} << 52) - 1;  // the largest subnormal
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double halflife_100 = std::exp2(-0.01);
    struct Case {
        double f, x;
        std::uint64_t want;  // the bits of the product
    };
    const Case cases[] = {
        {0.5, units(3), 2},   // 1.5 units: a tie, to even (up)
        {0.5, units(5), 2},   // 2.5: a tie, to even (down)
        {0.5, units(1), 0},   // 0.5: a tie, to 0
        {0.75, units(1), 1},  // 0.75: up
        {0.25, units(6), 2},  // 1.5: up to even
        {1.0, units(top), top},
        {1.0, units(1), 1},
        {0.0, units(top), 0},
        {std::nextafter(1.0, 0.0), units(top), top},
        {std::nextafter(1.0, 0.0), units(1), 1},
        // A half-life of 100 rows holds 72 units still: 72 × f rounds to 72.
        {halflife_100, units(72), 72},
        {halflife_100, units(73), 72},
        {1 - 0x1p-10, units(511), 511},   // 511 - 0.499
        {1 - 0x1p-10, units(512), 512},   // 511.5: a tie, to even (up)
        {1 - 0x1p-10, units(1536), 1534}, // 1534.5: a tie, to even (down)
        {1 - 0x1p-10, units(1537), 1535},
        {0x1p-52, units(top), 1},
        {0x1p-53, units(top), 0},     // just under half a unit
        {0x1p-53, units(top - 1), 0},
        {DBL_MIN, units(top), 0},
        {units(1), units(top), 0},    // a subnormal factor
        {std::ldexp(1.0, -30), units(std::uint64_t{3} << 29), 2},  // 1.5: to even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.f << " x " << bits(c.x) << " units");
        EXPECT_EQ(bits(processor(c.f, c.x)), c.want);
        EXPECT_EQ(bits(times_factor(c.f, c.x)), c.want);
    }
    // Left to the plain product: x normal, zero or negative; f above 1,
    // negative (-0 included) or not a number.
    const double plain[][2] = {{0.5, DBL_MIN},     {0.5, 1.0},       {0.5, 0.0},         {0.5, -0.0},
                               {0.5, -units(5)},   {1.5, units(3)},  {-0.5, units(3)},   {-0.0, units(3)},
                               {nan, units(3)},    {inf, units(3)},  {0.5, inf},         {0.5, nan},
                               {2.0, units(top)},  {0.999, DBL_MIN}};
    for (const auto& p : plain)
        EXPECT_EQ(bits(times_factor(p[0], p[1])), bits(processor(p[0], p[1]))) << p[0] << " x " << p[1];
}

TEST(TimesFactor, RandomFactorsAndSubnormalsAsTheProcessor) {
    std::mt19937_64 gen(17);
    std::uniform_int_distribution<std::uint64_t> any_units(1, (std::uint64_t{1} << 52) - 1);
    std::uniform_int_distribution<std::uint64_t> few_units(1, 2000);  // where ties and stalls gather
    std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 52) - 1);
    std::uniform_int_distribution<std::uint64_t> exponent(0, 1023);      // every factor up to 1
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int wrong = 0;
    for (int i = 0; i < 400000; ++i) {
        double f = 0.0;
        switch (i % 4) {
            case 0: f = std::min(1.0, std::bit_cast<double>(exponent(gen) << 52 | mantissa(gen))); break;
            case 1: f = unit(gen); break;
            case 2: f = 1.0 - std::ldexp(unit(gen), -static_cast<int>(i % 53)); break;  // near 1
            case 3: f = std::exp2(-1.0 / std::exp(unit(gen) * 14.0)); break;        // decay factors
        }
        const double x = units(i % 2 == 0 ? any_units(gen) : few_units(gen));
        if (bits(times_factor(f, x)) != bits(processor(f, x)) && ++wrong <= 5)
            ADD_FAILURE() << std::hexfloat << f << " x " << bits(x) << " units";
    }
    EXPECT_EQ(wrong, 0);
}

TEST(PlusScaled, RidgesAsTheProcessorAddsThem) {
    constexpr std::uint64_t top = (std::uint64_t{1} << 52) - 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Entries from far above the ridge down to where it starts to count: at
    // 2^-1021 a ridge of about DBL_MIN is half the last place, and below it
    // the ridge moves the sum. Zero, subnormal, negative and non-finite
    // entries, priors below 2^-50 and above 1, scales that are normal or
    // zero: every result must be the plain sum's.
    const double entries[] = {1.0,   0x1p-900, 0x1p-967,  0x1p-968,  0x1p-1000, 0x1p-1017, 0x1p-1020,
                              0x1p-1021, DBL_MIN, units(top), units(1), 0.0,  -0.0,      -1.0,
                              inf,   -inf,     nan,       1e300};
    const double priors[] = {0.5, 1.0, 3.0, 1e10, 1e300, 0x1p-50, 0x1p-51, 1e-300, 0.0, inf, nan};
    const double scales[] = {units(1), units(72), units(top), DBL_MIN, 1.0, 0.0};
    for (double c : entries)
        for (double p : priors)
            for (double s : scales)
                EXPECT_TRUE(same_result(plus_scaled(c, p, s), processor_sum(c, p, s)))
                    << std::hexfloat << c << " + " << p << " x " << s;
}

TEST(PlusScaled, RandomEntriesAsTheProcessor) {
    std::mt19937_64 gen(23);
    std::uniform_int_distribution<std::uint64_t> any_units(1, (std::uint64_t{1} << 52) - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int wrong = 0;
    for (int i = 0; i < 400000; ++i) {
        // Entries and priors spread over every size around the boundary.
        const double c = std::ldexp(0.5 + unit(gen), -static_cast<int>(gen() % 1080));
        const double p = std::ldexp(0.5 + unit(gen), static_cast<int>(gen() % 200) - 100);
        const double s = units(any_units(gen));
        if (!same_result(plus_scaled(c, p, s), processor_sum(c, p, s)) && ++wrong <= 5)
            ADD_FAILURE() << std::hexfloat << c << " + " << p << " x " << s;
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tamsel
