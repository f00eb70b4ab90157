// The values a record's declaration says the code makes only within a range:
// found at any depth, in every entry of a list whatever its length, in the
// declaration order, named by their field and instance, and held to a range
// that may read the record's other fields and what the stream has seen.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/made_range.hpp"
#include "core/ewcov.hpp"
#include "core/made_ranges.hpp"
#include "core/num/float_text.hpp"
#include "core/num/saturate.hpp"
#include "core/seen.hpp"

using namespace tamsel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Delay {
    double delay = 0.0;
};

// Rows held back with their factors, a wait no longer than the delay the
// stream is told, and a product of two of the record's own fields.
struct Held {
    static constexpr std::string_view codec_name = "Held";
    std::vector<double> lam;
    double wait = 0.0;
    double factor = 2.0;
    double radius = 0.0;
    double cut = 0.0;
};

template <class V, codec::Self<Held> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("lam", r.lam, made_in(made::factor));
    v("wait", r.wait, made_in([](double w, const Delay& d) -> std::optional<std::string> {
          if (w > 0.0 && w <= d.delay) return std::nullopt;
          return "in (0, " + float_text(d.delay) + "]";
      }));
    v("factor", r.factor);
    v("radius", r.radius, made_in(made::magnitudes));
    v("cut", r.cut, made_in([&r](double c) -> std::optional<std::string> {
          if (c == r.factor * r.radius) return std::nullopt;
          return "= factor * radius";
      }));
}

// A clock value: seconds, or a whole count of nanoseconds.
struct Clock : std::variant<double, std::int64_t> {
    static constexpr std::string_view codec_name = "Clock";
    using variant::variant;
    std::variant<double, std::int64_t>& alternatives() noexcept { return *this; }
    const std::variant<double, std::int64_t>& alternatives() const noexcept { return *this; }
};

template <class V, codec::Self<Clock> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, "Seconds", e.alternatives());
    v(std::in_place_index<1>, "Nanos", e.alternatives());
}

struct Outer {
    static constexpr std::string_view codec_name = "Outer";
    std::vector<std::vector<Held>> per;  // one list per instance
    std::optional<Held> extra;
    std::vector<double> times;           // one per instance
    // Per instance, a weight and rows of a value and its parts.
    std::vector<std::pair<double, std::vector<std::pair<double, std::vector<double>>>>> rows;
    std::optional<Clock> clock;
    double learned = 0.0;
};

template <class V, codec::Self<Outer> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("per", r.per, per_instance);
    v("extra", r.extra);
    v("times", r.times, per_instance, made_in(made::unbounded_clock));
    v("rows", r.rows, per_instance, made_in(made::finite));
    v("clock", r.clock, made_in(made::finite));
    v("learned", r.learned, made_in(made::any_number));
}

Held good() { return Held{{0.5, 0.0, 1.0}, 3.0, 2.0, 1.5, 3.0}; }

Outer fixture() {
    Outer o;
    o.per = {{good()}, {good(), good()}};
    o.times = {1.0, 0.0};
    o.rows = {{1.0, {}}, {2.0, {{3.0, {4.0, 5.0}}, {-6.0, {}}}}};
    o.clock = Clock{std::in_place_index<1>, std::int64_t{-7}};
    o.learned = kNaN;  // a domain may take NaN
    return o;
}

struct Case {
    const char* what;
    void (*edit)(Outer&);
    const char* name;
    const char* value;
    const char* made;
    std::optional<std::size_t> instance;
};

// What the walk found, against a made value named `read_name` as read and
// `built_name` as made, shown as `value`, held to `made`, in `instance`.
void expect_found(const std::optional<codec::SettingDifference>& got, const char* what, const char* read_name,
                  const char* built_name, const char* value, const char* made,
                  std::optional<std::size_t> instance) {
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_TRUE(got->made) << what;
    EXPECT_EQ(got->read_name, read_name) << what;
    EXPECT_EQ(got->built_name, built_name) << what;
    EXPECT_EQ(got->read, value) << what;
    EXPECT_EQ(got->built, made) << what;
    EXPECT_EQ(got->instance, instance) << what;
}

TEST(MadeRange, FindsTheFirstValueOutsideItsRange) {
    const Delay delay{3.0};
    EXPECT_FALSE(codec::first_unmade(fixture(), delay).has_value());
    const Case cases[] = {
        {"a factor above 1", [](Outer& o) { o.per[1][1].lam[2] = 1.5; }, "lam", "1.5", "in [0, 1]", 1},
        {"a NaN factor", [](Outer& o) { o.per[0][0].lam[0] = kNaN; }, "lam", "\"nan\"", "in [0, 1]", 0},
        {"a factor in a list longer than any fresh one",
         [](Outer& o) { o.per[1][0].lam.assign(1000, 0.5); o.per[1][0].lam[999] = -0.0; o.per[1][0].lam[998] = -1.0; },
         "lam", "-1.0", "in [0, 1]", 1},
        {"a wait past the delay the stream is told", [](Outer& o) { o.per[0][0].wait = 3.5; }, "wait", "3.5",
         "in (0, 3]", 0},
        {"a wait of 0", [](Outer& o) { o.per[0][0].wait = 0.0; }, "wait", "0.0", "in (0, 3]", 0},
        {"a product that is not its parts'", [](Outer& o) { o.per[1][0].cut = 3.5; }, "cut", "3.5",
         "= factor * radius", 1},
        {"a part the product reads", [](Outer& o) { o.per[1][0].factor = 3.0; }, "cut", "3.0", "= factor * radius", 1},
        {"the first in declaration order",
         [](Outer& o) { o.per[0][0].radius = -1.0; o.per[0][0].cut = -2.0; o.per[0][0].wait = kInf; }, "wait",
         "\"inf\"", "in (0, 3]", 0},
        {"inside an optional", [](Outer& o) { o.extra = good(); o.extra->radius = -kInf; }, "radius", "\"-inf\"",
         "in [0, inf)", std::nullopt},
        {"an entry of a per-instance list of numbers", [](Outer& o) { o.times[1] = -1.0; }, "times", "-1.0",
         "in [0, inf)", 1},
        {"an infinite sum", [](Outer& o) { o.times[0] = kInf; }, "times", "\"inf\"", "in [0, inf)", 0},
        {"a number deep in lists of pairs", [](Outer& o) { o.rows[1].second[1].first = kNaN; }, "rows", "\"nan\"",
         "finite", 1},
        {"a clock value's seconds", [](Outer& o) { o.clock = Clock{std::in_place_index<0>, -kInf}; }, "clock",
         "\"-inf\"", "finite", std::nullopt},
    };
    for (const Case& c : cases) {
        Outer read = fixture();
        c.edit(read);
        expect_found(codec::first_unmade(read, delay), c.what, c.name, c.name, c.value, c.made, c.instance);
    }
}

// Accumulators of usable rows, alone and in a list, whose holder bounds their
// co-moments.
struct Accumulators {
    static constexpr std::string_view codec_name = "Accumulators";
    EwCov cov = ewcov::fresh(2);
    std::vector<EwCov> classes{ewcov::fresh(2), ewcov::fresh(2)};
};

template <class V, codec::Self<Accumulators> R>
void fields(V& v, R& r) {
    v("cov", r.cov, codec::made_in(made::comoments_of_rows));
    v("classes", r.classes, codec::made_in(made::comoments_of_rows));
}

// A range over an accumulator names the co-moment it found, not the whole
// accumulator: its place after the field (and the accumulator's in a list),
// its value, and what the code makes of co-moments.
TEST(MadeRange, ARangeOverAnAccumulatorNamesTheCoMomentItFound) {
    const Seen seen{};
    EXPECT_FALSE(codec::first_unmade(Accumulators{}, seen).has_value());
    struct Found {
        const char* what;
        void (*edit)(Accumulators&);
        const char* name;
        const char* value;
    };
    const Found cases[] = {
        {"a covariance", [](Accumulators& a) { a.cov.c[1] = 1e300; }, "cov.c[1]", "1e+300"},
        {"a negative covariance", [](Accumulators& a) { a.cov.c[2] = -0x1.0000000000001p676; }, "cov.c[2]",
         "-3.1352853188207e+203"},
        {"the first of two", [](Accumulators& a) { a.cov.c[3] = 1e300; a.cov.c[1] = 1e250; }, "cov.c[1]", "1e+250"},
        {"in the second of a list", [](Accumulators& a) { a.classes[1].c[3] = 1e300; }, "classes[1].c[3]", "1e+300"},
    };
    for (const Found& c : cases) {
        Accumulators read;
        c.edit(read);
        expect_found(codec::first_unmade(read, seen), c.what, c.name, "co-moments", c.value,
                     "in [-2^676, 2^676], what usable rows make", std::nullopt);
    }
    // The bound itself is what rows make.
    Accumulators edge;
    edge.cov.c[1] = -0x1p676;
    edge.classes[0].c[0] = 0x1p676;
    EXPECT_FALSE(codec::first_unmade(edge, seen).has_value());
}

TEST(MadeRange, OnlyTypesThatHoldMadeValuesAreWalked) {
    EXPECT_TRUE(codec::detail::holds_made<Outer>());
    EXPECT_TRUE(codec::detail::holds_made<std::vector<std::optional<Held>>>());
    EXPECT_FALSE(codec::detail::holds_made<std::vector<double>>());
    EXPECT_FALSE(codec::detail::holds_made<Delay>());
}

TEST(MadeRange, TheRangesTheCodeMakesIn) {
    for (const double v : {0.0, -0.0, 1.0, 5e-324, 0.5}) EXPECT_FALSE(made::factor(v)) << v;
    for (const double v : {-5e-324, 1.0000000000000002, kNaN, kInf, -kInf}) EXPECT_EQ(made::factor(v), "in [0, 1]");
    constexpr double kMax = std::numeric_limits<double>::max();
    // Every rule of a value at least 0 and finite, whatever it names.
    using Rule = std::optional<std::string> (*)(double);
    for (const Rule rule : {made::squares, made::magnitudes, made::unbounded_clock, made::kept_apart_weight,
                            made::scaled_weights, made::distance_weights, made::inverse_rates, made::positions}) {
        for (const double v : {0.0, -0.0, kMax, 1e308}) EXPECT_FALSE(rule(v)) << v;
        for (const double v : {-5e-324, kNaN, -kInf, kInf}) EXPECT_EQ(rule(v), "in [0, inf)");
    }
    for (const double v : {5e-324, kMax}) EXPECT_FALSE(made::positive(v)) << v;
    for (const double v : {0.0, -0.0, kNaN, kInf}) EXPECT_EQ(made::positive(v), "in (0, inf)");
    for (const double v : {-kMax, 0.0, kMax}) EXPECT_FALSE(made::finite(v)) << v;
    for (const double v : {kNaN, kInf, -kInf}) EXPECT_EQ(made::finite(v), "finite");
    for (const double v : {kNaN, -kMax}) EXPECT_FALSE(made::finite_or_nan(v)) << v;
    for (const double v : {kInf, -kInf}) EXPECT_EQ(made::finite_or_nan(v), "finite or nan");
    for (const double v : {kInf, -kMax}) EXPECT_FALSE(made::least_seen(v)) << v;
    for (const double v : {kNaN, -kInf}) EXPECT_EQ(made::least_seen(v), "finite or inf");
    for (const double v : {-kInf, kMax}) EXPECT_FALSE(made::greatest_seen(v)) << v;
    for (const double v : {kNaN, kInf}) EXPECT_EQ(made::greatest_seen(v), "finite or -inf");
    for (const double v : {kNaN, kInf, -kInf, 0.0}) EXPECT_FALSE(made::any_number(v)) << v;
    // Co-moments' variances on the diagonal at least 0; the off-diagonal
    // may be negative, and a list of another shape is left to the shape
    // checks (a huge k whose square wraps walks nothing).
    EXPECT_FALSE(made::variances_of(std::vector<double>{1.0, -2.0, -2.0, 0.0}, 2));
    EXPECT_EQ(made::variances_of(std::vector<double>{1.0, 0.5, 0.5, -1e-300}, 2),
              "with each variance, its diagonal, at least 0 (not entry 3)");
    EXPECT_EQ(made::variances_of(std::vector<double>{kNaN, 0.5, 0.5, 1.0}, 2),
              "with each variance, its diagonal, at least 0 (not entry 0)");
    EXPECT_FALSE(made::variances_of(std::vector<double>{-1.0, 2.0, 3.0}, 2));
    EXPECT_FALSE(made::variances_of(std::vector<double>{-1.0}, std::numeric_limits<std::uint64_t>::max()));
    for (const double v : {1e100, -1e100, 0.0}) EXPECT_FALSE(made::usable(v)) << v;
    for (const double v : {1.0000000000000002e100, kNaN, kInf}) EXPECT_EQ(made::usable(v), "in [-1e100, 1e100]");
    EXPECT_EQ(made::within(0.0, kInf), "in [0, inf]");
    EXPECT_EQ(made::within(0.0, 5.0), "in [0, 5]");
}

// An hmm warm-up row: usable values and a weight no heavier than a row of
// its spec carries, 1 without a weight column.
TEST(MadeRange, AWarmRowWeighsNoMoreThanARowOfItsSpec) {
    struct WarmCase {
        std::vector<double> x;
        double w;
        double max_weight;
        std::optional<std::string> made;
    };
    const std::string one = "rows of usable values, each with a weight in [0, 1]";
    const std::string any = "rows of usable values, each with a weight in [0, 1e100]";
    const WarmCase cases[] = {
        {{0.5, -2.0}, 1.0, 1.0, std::nullopt},
        {{0.5, -2.0}, 0.0, 1.0, std::nullopt},
        {{}, 0.25, 1.0, std::nullopt},
        {{0.5}, 1.0000000000000002, 1.0, one},
        {{0.5}, 3.0, 1.0, one},
        {{0.5}, 3.0, 1e100, std::nullopt},
        {{0.5}, 1e100, 1e100, std::nullopt},
        {{0.5}, 1.0000000000000002e100, 1e100, any},
        {{0.5}, -5e-324, 1e100, any},
        {{0.5}, kNaN, 1.0, one},
        {{0.5, kNaN}, 1.0, 1.0, one},
        {{1.0000000000000002e100}, 1.0, 1e100, any},
    };
    for (const WarmCase& c : cases) {
        Seen seen;
        seen.rows = 3;
        seen.max_weight = c.max_weight;
        EXPECT_EQ(made::warm_row(c.x, c.w, seen), c.made) << c.w << " " << c.max_weight;
    }
}

// A sum of steps or weights held at the largest double keeps the stream
// learning where the plain sum would become inf.
TEST(MadeRange, ASumHeldAtTheLargestDouble) {
    constexpr double kMax = std::numeric_limits<double>::max();
    EXPECT_EQ(add_clamped(1.5, 2.0), 3.5);
    EXPECT_EQ(add_clamped(kMax, kMax), kMax);
    EXPECT_EQ(add_clamped(1e308, 1e308), kMax);
    EXPECT_EQ(add_clamped(kMax, 0.0), kMax);
    EXPECT_FALSE(made::unbounded_clock(add_clamped(kMax, 1e300)));
}

// A running mean square held near the largest double comes down again: the
// plain form keeps its bits where it is a number, the weights' shares carry
// it where a weight above 1 would overflow it.
TEST(MadeRange, AMeanHeldNearTheLargestDoubleComesDown) {
    constexpr double kMax = std::numeric_limits<double>::max();
    EXPECT_EQ(weighted_mean(2.0, 3.0, 1.0, 6.0), (2.0 * 3.0 + 1.0 * 6.0) / 3.0);
    EXPECT_EQ(weighted_mean(3.0, 1.0, 1.0, 1.7e308), 0.75 * 1.0 + 0.25 * 1.7e308);
    EXPECT_EQ(weighted_mean(1.0, kMax, 1.0, kMax), kMax);
    EXPECT_EQ(weighted_mean(0.0, 1.0, 2.0, kMax), kMax);
    double v = kMax;
    for (int row = 0; row < 4000; ++row) v = weighted_mean(3.0, 1.0, 0.9 * 10.0, v);
    EXPECT_LT(v, 2.0);
}

// A solved system's scale is 1, or the weight its Gram block held at the
// solve where the ridge decays with the rows.
TEST(MadeRange, ASystemsScaleIsOneOrWhatTheRowsWeigh) {
    const Seen two{2, std::nullopt, 1.0};
    EXPECT_FALSE(made::system_scale(1.0, Seen{}));
    EXPECT_FALSE(made::system_scale(1.0, two));
    EXPECT_FALSE(made::system_scale(0.25, two));
    EXPECT_FALSE(made::system_scale(2.0, two));
    EXPECT_EQ(made::system_scale(3.0, two),
              "1, or the weight its Gram block held at the solve: in [0, 2], what the 2 rows seen weigh (each at most 1)");
    EXPECT_EQ(made::system_scale(0.5, Seen{0, std::nullopt, 1.0}),
              "1, or the weight its Gram block held at the solve: in [0, 0], what the 0 rows seen weigh (each at most 1)");
}

}  // namespace
