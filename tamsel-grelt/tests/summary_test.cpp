// The data summary: its fresh shape per spec, the per-row statistics against
// a two-pass reference, the row counters, and the saved-summary check with
// every reason's exact text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/summary.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kInf;
using tamsel::testing::kNaN;

// The extra text is spliced in just before the closing brace, so it must be empty or start with a
// comma, as `,"weight":"w"` does. The spec then has features a and b and target y, so a summary
// column 0 is a, 1 is b, 2 is y, and 3 is the weight if there is one.
Spec spec_with(const std::string& extra) {
    return Spec::from_json(R"({"name":"s","model":{"type":"ew_ridge"},"halflife":10,"features":["a","b"],)"
                           R"("targets":["y"])" + extra + "}");
}

// In field order: count, nulls, mean, m2, min, max. The ends start inverted, so the first usable
// value replaces both of them and an empty column needs no flag of its own.
const ColumnStats kFresh{0, 0, 0.0, 0.0, kInf, -kInf};

TEST(DataSummaryFresh, OneColumnPerFeatureTargetAndWeight) {
    // Two features, one target and the weight make 4 columns; the spec without a weight further
    // down makes 3.
    const DataSummary with_weight = DataSummary::for_spec(spec_with(R"(,"weight":"w")"));
    EXPECT_EQ(with_weight.columns, std::vector<ColumnStats>(4, kFresh));
    EXPECT_EQ(with_weight.rows_fed, 0u);
    EXPECT_EQ(with_weight.weight_sum, 0.0);
    EXPECT_FALSE(with_weight.clock_min.has_value());
    EXPECT_FALSE(with_weight.clock_max.has_value());

    const DataSummary without = DataSummary::for_spec(spec_with(""));
    EXPECT_EQ(without.columns, std::vector<ColumnStats>(3, kFresh));
    // Comparing the whole object also holds the counters that are not named above to their
    // defaults.
    EXPECT_EQ(without, (DataSummary{.columns = std::vector<ColumnStats>(3, kFresh)}));
}

// The statistics of one column computed apart: usable values counted, the
// mean and the squared deviations in two passes, min and max by scanning.
ColumnStats two_pass(const std::vector<double>& values) {
    ColumnStats s;
    std::vector<double> kept;
    for (double v : values) {
        // The bound itself is usable. A value beyond it counts as a null just as a NaN does, even
        // though it is finite.
        if (std::isfinite(v) && std::fabs(v) <= 1e100) kept.push_back(v);
        else ++s.nulls;
    }
    s.count = kept.size();
    // Summing in long double keeps the reference's own rounding below that of the running double
    // statistics, wherever long double is the wider type.
    long double total = 0;
    for (double v : kept) total += v;
    // Without the empty case this would be 0/0, a NaN, where a column with nothing counted has
    // mean 0.
    s.mean = kept.empty() ? 0.0 : static_cast<double>(total / kept.size());
    long double dev = 0;
    for (double v : kept) dev += (static_cast<long double>(v) - s.mean) * (static_cast<long double>(v) - s.mean);
    s.m2 = static_cast<double>(dev);
    // With nothing kept the loop does not run, and min and max stay at the defaults of
    // ColumnStats.
    for (double v : kept) {
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    return s;
}

TEST(DataSummaryRows, ColumnStatisticsMatchTwoPassReference) {
    const Spec spec = spec_with(R"(,"weight":"w")");
    DataSummary s = DataSummary::for_spec(spec);
    // The fixed seed gives the same engine sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double specials[] = {kNaN, kInf, -kInf, 1e101, -1e101, -0.0, 5.0};
    std::vector<std::vector<double>> cols(4);
    for (int r = 0; r < 500; ++r) {
        double a = 1e6 + noise(rng);            // a large offset: Welford keeps the spread
        // Rows 3, 20, 37 and so on up to 496 take the next special value in turn, 30 rows in all.
        // That is four rounds of the seven plus NaN and infinity once more: 4 * 5 + 2 = 22 nulls
        // in column b, and 478 counted values.
        double b = r % 17 == 3 ? specials[(r / 17) % 7] : 3.0 * noise(rng);
        double y = r % 5 == 0 ? kNaN : noise(rng) - 2.0;
        // A zero weight is still a usable value of the weight column, so that column counts all
        // 500 rows.
        double w = r % 11 == 0 ? 0.0 : 0.5 + 0.01 * r;
        const double feats[] = {a, b};
        const double targets[] = {y};
        // Rows where b is NaN or infinite are fed as invalid, while 1e101 is finite and leaves its
        // row valid. The column statistics must take both kinds, as the reference below does not
        // look at validity.
        s.add_row({.features = feats, .targets = targets, .weight = w, .valid = std::isfinite(b)});
        // The order must be that of the summary's columns, features then target then weight,
        // because cols[j] is compared with columns[j].
        cols[0].push_back(a);
        cols[1].push_back(b);
        cols[2].push_back(y);
        cols[3].push_back(w);
    }
    ASSERT_EQ(s.columns.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        const ColumnStats want = two_pass(cols[j]);
        const ColumnStats& got = s.columns[j];
        SCOPED_TRACE(j);
        EXPECT_EQ(got.count, want.count);
        EXPECT_EQ(got.nulls, want.nulls);
        EXPECT_EQ(got.count + got.nulls, 500u);
        // The tolerance is relative for means above 1 and absolute below: about 1e-6 for column a,
        // whose mean is near 1e6, and 1e-12 for a mean near 0.
        EXPECT_NEAR(got.mean, want.mean, 1e-12 * std::max(1.0, std::fabs(want.mean)));
        EXPECT_NEAR(got.m2, want.m2, 1e-9 * want.m2);
        // The ends are copies of fed values, not results of arithmetic, so they must match
        // exactly.
        EXPECT_EQ(got.min, want.min);
        EXPECT_EQ(got.max, want.max);
    }
    EXPECT_EQ(s.rows_fed, 500u);
}

TEST(DataSummaryRows, UsableUpToTheBound) {
    DataSummary s = DataSummary::for_spec(spec_with(""));
    // The fourth value is the next double above 1e100, which shows that the bound is exact and not
    // approximate. With both 1e101 values it makes the three nulls.
    const double column[] = {1e100, 1e101, -1e100, std::nextafter(1e100, kInf), -1e101};
    for (double v : column) {
        const double feats[] = {v, 0.0};
        const double targets[] = {0.0};
        s.add_row({.features = feats, .targets = targets, .valid = true});
    }
    // Two usable values, 1e100 and -1e100: mean 0, squared deviations 2e200.
    EXPECT_EQ(s.columns[0], (ColumnStats{2, 3, 0.0, 2e200, -1e100, 1e100}));
}

TEST(DataSummaryRows, OneValueGivesNoSpread) {
    DataSummary s = DataSummary::for_spec(spec_with(""));
    const double feats[] = {2.5, kNaN};
    const double targets[] = {-1.0};
    // The row is invalid, yet its values still enter the column statistics. A single value is its
    // own mean, min and max with m2 at 0, and the column that got only a NaN stays fresh but for
    // its null count.
    s.add_row({.features = feats, .targets = targets, .valid = false});
    EXPECT_EQ(s.columns[0], (ColumnStats{1, 0, 2.5, 0.0, 2.5, 2.5}));
    EXPECT_EQ(s.columns[1], (ColumnStats{0, 1, 0.0, 0.0, kInf, -kInf}));
    EXPECT_EQ(s.columns[2], (ColumnStats{1, 0, -1.0, 0.0, -1.0, -1.0}));
}

// One fed row: y0 and y1 are the values of targets y and z, in the order the spec lists them.
struct CountRow {
    bool valid;
    double weight;
    double y0, y1;
};

TEST(DataSummaryRows, LearnedZeroWeightAndWeightSum) {
    const Spec spec = Spec::from_json(
        R"({"name":"s","model":{"type":"ew_ridge"},"halflife":10,"features":["a"],"targets":["y","z"],"weight":"w"})");
    DataSummary s = DataSummary::for_spec(spec);
    const CountRow rows[] = {
        {true, 1.0, 1.0, kNaN},     // learned: one usable target
        {true, 2.0, kNaN, 1e101},   // no usable target: neither learned nor zero weight
        {true, 0.0, 1.0, 1.0},      // zero weight
        {true, -0.0, 1.0, 1.0},     // a negative zero is a zero weight
        {false, 3.0, 1.0, 1.0},     // invalid: fed only
        {true, 0.25, -kInf, 1e100}, // learned: 1e100 is usable
        {true, -1.5, 1.0, 1.0},     // a negative weight: counted as learned, adds nothing to the sum
    };
    for (const CountRow& r : rows) {
        const double feats[] = {1.0};
        const double targets[] = {r.y0, r.y1};
        s.add_row({.features = feats, .targets = targets, .weight = r.weight, .valid = r.valid});
    }
    // The seven rows split into 3 learned, 2 of zero weight, and 2 in neither count: the one
    // without a usable target and the invalid one.
    EXPECT_EQ(s.rows_fed, 7u);
    EXPECT_EQ(s.rows_learned, 3u);
    EXPECT_EQ(s.rows_zero_weight, 2u);
    // The 2.0 belongs to the row that was not learned for want of a target: a valid row's positive
    // weight is summed all the same. The invalid row's 3.0 and the negative weight are left out.
    // These fractions are exact in binary, so equality holds.
    EXPECT_EQ(s.weight_sum, 1.0 + 2.0 + 0.25);
    // The weight column's statistics see every row's weight, invalid rows included.
    EXPECT_EQ(s.columns[3].count, 7u);
    // The min comes from the negative weight and the max from the invalid row, neither of which
    // reached the weight sum.
    EXPECT_EQ(s.columns[3].min, -1.5);
    EXPECT_EQ(s.columns[3].max, 3.0);
}

TEST(DataSummaryRows, ClockRangeAndEvents) {
    DataSummary s = DataSummary::for_spec(spec_with(""));
    struct Step {
        std::optional<ClockValue> clock;
        bool changed, back, reset;
    };
    // A clock given as an integer counts nanoseconds and one given as a double is taken as it
    // stands, so both kinds share one range in seconds.
    const Step steps[] = {
        {std::nullopt, false, false, false},
        {ClockValue{kNaN}, true, false, false},   // no finite clock: no range yet
        {ClockValue{5.0}, false, false, true},
        {ClockValue{std::int64_t{-1'500'000'000}}, false, true, false},  // -1.5 s
        {ClockValue{kInf}, true, true, false},    // not a finite clock: left out of the range
        {ClockValue{7.25}, false, false, true},
    };
    const double feats[] = {0.0, 0.0};
    const double targets[] = {0.0};
    std::vector<std::pair<std::optional<double>, std::optional<double>>> ranges;
    for (const Step& st : steps) {
        s.add_row({.features = feats, .targets = targets, .clock = st.clock, .valid = true,
                   .session_changed = st.changed, .backwards = st.back, .reset = st.reset});
        // The range is kept after each row, so a wrong step shows where it happened and not only
        // in the final ends.
        ranges.emplace_back(s.clock_min, s.clock_max);
    }
    using R = std::pair<std::optional<double>, std::optional<double>>;
    const std::vector<R> want = {{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {5.0, 5.0},
                                 {-1.5, 5.0}, {-1.5, 5.0}, {-1.5, 7.25}};
    EXPECT_EQ(ranges, want);
    // Events are counted whether or not the row's clock is finite: the infinite clock's row adds
    // both a session change and a step back.
    EXPECT_EQ(s.session_changes, 2u);
    EXPECT_EQ(s.clock_backwards, 2u);
    EXPECT_EQ(s.resets, 2u);
    // Whatever it was fed, a kept summary passes its own check.
    EXPECT_NO_THROW(s.check(spec_with(""), 6));
}

TEST(DataSummaryRows, NegativeWeightsStillLoad) {
    const Spec spec = spec_with(R"(,"weight":"w")");
    DataSummary s = DataSummary::for_spec(spec);
    const double feats[] = {1.0, 2.0};
    const double targets[] = {3.0};
    for (double w : {-2.0, 1.0, -1e100})
        s.add_row({.features = feats, .targets = targets, .weight = w, .valid = true});
    // Only the 1.0 is summed. The column still holds -1e100 as its min, and the check must accept
    // that.
    EXPECT_EQ(s.weight_sum, 1.0);
    EXPECT_NO_THROW(s.check(spec, 3));
}

// --- the saved-summary check -------------------------------------------------

std::string check_message(const DataSummary& s, const Spec& spec, std::uint64_t rows_seen) {
    // An empty text means the check accepted the summary. An exception other than a Refusal passes
    // through and fails the test.
    try {
        s.check(spec, rows_seen);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "";
}

// A consistent summary of 12 rows fed, 10 of them usable, for a spec with
// features [a, b], target y and a weight column.
DataSummary saved() {
    // The numbers sit at the limits on purpose for the cases below: learned plus zero weight is 8
    // + 2 = 10, the session changes equal the 12 rows fed, and each column's count and nulls add
    // up to 12. Change one and cases that expect acceptance may start to fail.
    DataSummary s;
    s.rows_fed = 12;
    s.rows_learned = 8;
    s.rows_zero_weight = 2;
    s.weight_sum = 9.5;
    s.clock_min = 1.0;
    s.clock_max = 4.0;
    s.session_changes = 12;
    s.clock_backwards = 1;
    s.resets = 0;
    s.columns = {
        ColumnStats{12, 0, 1.5, 3.0, -1.0, 4.0},
        ColumnStats{0, 12, 0.0, 0.0, kInf, -kInf},
        ColumnStats{1, 11, 2.0, 0.0, 2.0, 2.0},
        ColumnStats{11, 1, 1.0, 0.0, 1.0, 1.0},
    };
    return s;
}

// The edit is a plain function pointer, so the lambdas in the table cannot capture anything. The
// reason is only the part in brackets; the test adds the text around it.
struct CheckCase {
    const char* what;
    void (*edit)(DataSummary&);
    std::uint64_t rows_seen;
    const char* reason;  // "" when accepted
};

TEST(DataSummaryCheck, ReasonsInOrder) {
    const Spec spec = Spec::from_json(
        R"({"name":"my \"spec\"","model":{"type":"ew_ridge"},"halflife":10,"features":["a","b"],"targets":["y"],"weight":"w"})");
    // Learned and zero-weight rows are held to the rows seen, not the rows fed: 9 + 2 = 11 is
    // refused at 10 although 12 were fed. In the wrapping case 8 + (UINT64_MAX - 7) comes to 0,
    // which a plain sum would let through. Events are held to the rows fed, so 13 is one too many.
    // Cases with two faults fix which reason is given first.
    const CheckCase cases[] = {
        {"consistent", [](DataSummary&) {}, 10, ""},
        {"rows_fed equals rows_seen", [](DataSummary&) {}, 12, ""},
        {"three columns", [](DataSummary& s) { s.columns.pop_back(); }, 10, "3 columns where the spec has 4"},
        {"no columns, and more", [](DataSummary& s) { s.columns.clear(); s.rows_fed = 0; }, 10,
         "0 columns where the spec has 4"},
        {"fewer fed", [](DataSummary&) {}, 13, "fewer rows fed than processed"},
        {"learned 9", [](DataSummary& s) { s.rows_learned = 9; }, 10, "more rows learned than processed"},
        {"learned + zero wraps", [](DataSummary& s) { s.rows_zero_weight = UINT64_MAX - 7; }, 10,
         "more rows learned than processed"},
        // The weight sum is its saved field's to hold, within what the rows
        // seen weigh (test_bank_saved_made.py).
        {"weight NaN", [](DataSummary& s) { s.weight_sum = kNaN; }, 10, ""},
        {"no clock at all", [](DataSummary& s) { s.clock_min.reset(); s.clock_max.reset(); }, 10, ""},
        {"min without max", [](DataSummary& s) { s.clock_max.reset(); }, 10, "clock range is not a range"},
        {"max without min", [](DataSummary& s) { s.clock_min.reset(); }, 10, "clock range is not a range"},
        {"max below min", [](DataSummary& s) { s.clock_max = 0.5; }, 10, "clock range is not a range"},
        {"equal ends", [](DataSummary& s) { s.clock_max = 1.0; }, 10, ""},
        {"infinite end", [](DataSummary& s) { s.clock_max = kInf; }, 10, "clock range is not a range"},
        {"NaN end", [](DataSummary& s) { s.clock_min = kNaN; }, 10, "clock range is not a range"},
        {"session changes", [](DataSummary& s) { s.session_changes = 13; }, 10, "more events than rows"},
        {"steps back", [](DataSummary& s) { s.clock_backwards = 13; }, 10, "more events than rows"},
        {"resets", [](DataSummary& s) { s.resets = 13; }, 10, "more events than rows"},
        {"count + nulls", [](DataSummary& s) { s.columns[1].nulls = 11; }, 10, "column 1's statistics do not add up"},
        {"count 1 with spread", [](DataSummary& s) { s.columns[2].m2 = 1e-300; }, 10,
         "column 2's statistics do not add up"},
        // The first failing column is named, and the earlier reasons win.
        {"two columns", [](DataSummary& s) { s.columns[3].mean = 2.0; s.columns[2].min = 3.0; }, 10,
         "column 2's statistics do not add up"},
        {"events before columns", [](DataSummary& s) { s.resets = 99; s.columns[0].m2 = kNaN; }, 10,
         "more events than rows"},
    };
    for (const CheckCase& c : cases) {
        // Each case edits its own copy, so no edit carries over to the next.
        DataSummary s = saved();
        c.edit(s);
        // The spec's name appears with its quotes as they are, not escaped as in the JSON. An
        // empty reason asks for the empty text check_message gives on acceptance.
        const std::string want =
            *c.reason ? std::string("saved data summary of spec my \"spec\" is not its spec's (") + c.reason + ")" : "";
        EXPECT_EQ(check_message(s, spec, c.rows_seen), want) << c.what;
    }
}

TEST(DataSummaryCheck, WithoutWeightColumn) {
    const Spec spec = spec_with("");
    DataSummary s = saved();
    EXPECT_EQ(check_message(s, spec, 10), "saved data summary of spec s is not its spec's (4 columns where the spec has 3)");
    // Dropping the last column, the weight's, is enough: the weight sum and zero-weight rows left
    // in the summary are not refused.
    s.columns.pop_back();
    EXPECT_EQ(check_message(s, spec, 10), "");
}

struct AddsUpCase {
    const char* what;
    ColumnStats column;
    bool adds_up;
};

TEST(ColumnStatsAddsUp, EachRule) {
    constexpr std::uint64_t fed = 5;
    // The wrapping case has UINT64_MAX + 6, which comes to 5, the rows fed, so adding the two
    // counts without a guard would accept it. For two values 1 and 2 the mean is 1.5 and m2 is
    // 0.25 + 0.25 = 0.5, the sound case that the later ones each spoil.
    const AddsUpCase cases[] = {
        {"nothing counted", {0, 5, 0.0, 0.0, kInf, -kInf}, true},
        {"nothing counted, min and max not looked at", {0, 5, 0.0, 0.0, kNaN, 7.0}, true},
        {"nothing counted, a mean", {0, 5, 1.0, 0.0, kInf, -kInf}, false},
        {"nothing counted, a spread", {0, 5, 0.0, 1.0, kInf, -kInf}, false},
        {"too few", {2, 2, 0.0, 0.0, 0.0, 0.0}, false},
        {"too many", {3, 3, 0.0, 0.0, 0.0, 0.0}, false},
        {"wraps round to the count", {UINT64_MAX, 6, 0.0, 0.0, 0.0, 0.0}, false},
        {"one value", {1, 4, 2.0, 0.0, 2.0, 2.0}, true},
        {"one value, a spread", {1, 4, 2.0, 1e-300, 2.0, 2.0}, false},
        {"one value, min below max", {1, 4, 2.0, 0.0, 1.0, 2.0}, false},
        {"two values", {2, 3, 1.5, 0.5, 1.0, 2.0}, true},
        {"two values, negative spread not looked at", {2, 3, 1.5, -0.5, 1.0, 2.0}, true},
        {"mean below min", {2, 3, 0.5, 0.5, 1.0, 2.0}, false},
        {"mean above max", {2, 3, 2.5, 0.5, 1.0, 2.0}, false},
        {"mean infinite", {2, 3, kInf, 0.5, 1.0, kInf}, false},
        {"spread NaN", {2, 3, 1.5, kNaN, 1.0, 2.0}, false},
        {"min infinite", {2, 3, 1.5, 0.5, -kInf, 2.0}, false},
        {"max NaN", {2, 3, 1.5, 0.5, 1.0, kNaN}, false},
    };
    for (const AddsUpCase& c : cases) {
        // A sound column stands first, so a failure must be reported as index 1 and a result that
        // is always 0 would not pass.
        const ColumnStats cols[] = {ColumnStats{0, fed, 0.0, 0.0, kInf, -kInf}, c.column};
        const auto got = ColumnStats::adds_up(cols, fed);
        EXPECT_EQ(got, c.adds_up ? std::nullopt : std::optional<std::size_t>(1)) << c.what;
    }
    EXPECT_EQ(ColumnStats::adds_up({}, 3), std::nullopt);
}

}  // namespace
}  // namespace tamsel::grelt
