// Feeding rows through the sampler: the points against the grid's rules,
// pairs mode's order, the same points for any chunking, every row refusal
// with its text and the sampler unchanged after it, and clock texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "grelt/arrow/input_error.hpp"
#include "grelt/refresh/feed.hpp"
#include "grelt/refresh/state_file.hpp"
#include "refresh_rows.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::refresh {
namespace {

using refresh_rows::Numbers;
using refresh_rows::Texts;
using testing::refusal_of;

const FeedColumns kColumns{"s", "t", "v", std::nullopt, {}};
const FeedColumns kGrouped{"s", "t", "v", std::string("g"), {}};

// Traces one interval over three series. Rows 0 to 2 bring a twice and b once, and row 3 brings c,
// the last one missing, so the point falls on row 3 with a's later value 11 (not 10) and counts 2,
// 1, 1.
TEST(RefreshFeed, PointCarriesLatestValuesAndCounts) {
    RefreshTime t = RefreshTime::create({"a", "b", "c"}, false, false);
    const GridPoints p = absorb(t, refresh_rows::rows({"a", "a", "b", "c", "c"}, {1, 2, 3, 4, 5},
                                                      {10, 11, 12, 13, 14}),
                                kColumns);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.rows[0], 3);
    EXPECT_EQ(p.grids[0], 0u);
    EXPECT_EQ(p.values, (std::vector<std::vector<double>>{{11}, {12}, {13}}));
    EXPECT_EQ(p.n_obs, (std::vector<std::vector<std::uint64_t>>{{2}, {1}, {1}}));
    // The row after the point opens the next interval.
    const GridState& g = t.states.at(common::GroupKey::of(""))[0];
    // Row 4 is a second c at clock 5. It counts towards the fresh interval, which still waits for
    // a and b, and not towards the point already given.
    EXPECT_EQ(g.pending, 2u);
    EXPECT_EQ(g.series[2].ticks, 1u);
    EXPECT_EQ(g.series[2].last, 14.0);
}

TEST(RefreshFeed, PairsCompleteInPairOrder) {
    RefreshTime t = RefreshTime::create({"a", "b", "c"}, true, false);
    const GridPoints p =
        absorb(t, refresh_rows::rows({"a", "b", "c"}, {1, 1, 1}, {1, 2, 3}), kColumns);
    // b completes (a,b); c completes (a,c) and then (b,c).
    EXPECT_EQ(p.rows, (std::vector<std::int64_t>{1, 2, 2}));
    EXPECT_EQ(p.grids, (std::vector<std::size_t>{0, 1, 2}));
    // The outer index is now the place within the pair: the first vector holds the first member's
    // values 1, 1, 2 and the second the second member's 2, 3, 3. Read down, the points are (1,2),
    // (1,3) and (2,3).
    EXPECT_EQ(p.values, (std::vector<std::vector<double>>{{1, 1, 2}, {2, 3, 3}}));
}

TEST(RefreshFeed, NullValueMovesTheClockAndObservesNothing) {
    RefreshTime t = RefreshTime::create({"a", "b"}, false, true);
    absorb(t, refresh_rows::rows({"a", "b"}, {5, 6}, {std::nullopt, std::nullopt}, Texts{"x", std::nullopt}),
           kGrouped);
    // Grids for a group are made only once a value is observed, while its clock is recorded for a
    // null value too. A group can therefore have a last clock and no grids.
    EXPECT_TRUE(t.states.empty());
    EXPECT_EQ(t.last_time.at(common::GroupKey::of("x")), Instant::number(5));
    EXPECT_EQ(t.last_time.at(common::GroupKey::null()), Instant::number(6));
    EXPECT_EQ(refusal_of([&] { absorb(t, refresh_rows::rows({"a"}, {4}, {1}, Texts{"x"}), kGrouped); }),
              "refresh_time: row 0 has \"t\" = 4, below the previous row's 5 in the same group; the input must be "
              "in clock order");
    // Another group may go lower; the null group and the empty text differ.
    absorb(t, refresh_rows::rows({"a", "b"}, {1, 1}, {1, 2}, Texts{"", ""}), kGrouped);
    // The three clocks are those of x, the null key and the empty text. The single state is the
    // empty text's: the refused row for x left no grids behind.
    EXPECT_EQ(t.last_time.size(), 3u);
    EXPECT_EQ(t.states.size(), 1u);
}

// A deterministic stream of rows over a few series and groups, clocks not
// decreasing within each group, some values null and some NaN.
struct Stream {
    Texts series;
    Numbers clock;
    Numbers values;
    Texts group;
};
// Raw mt19937 draws reduced with % give the same rows on every standard library, which the
// distribution classes do not promise. Adding or moving a draw changes the rows after it.
Stream make_stream(std::size_t n) {
    std::mt19937 rng(7);
    const std::vector<std::string> names{"a", "b", "c", "d"};
    std::vector<double> clocks(3, 0.0);
    Stream s;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = rng() % 3;
        // A step of 0, 1 or 2 keeps each group's clock from going back and produces ties. Only the
        // drawn group's clock moves, so the clock can fall from one row to the next across groups.
        clocks[g] += static_cast<double>(rng() % 3);
        s.series.push_back(names[rng() % names.size()]);
        s.clock.push_back(clocks[g]);
        const unsigned kind = rng() % 10;
        // Kind 0 gives a null, which observes nothing, kind 1 a NaN, and the other eight a whole
        // number from 0 to 99. The last draw is made only for those eight.
        s.values.push_back(kind == 0 ? std::nullopt
                                     : std::optional(kind == 1 ? std::nan("") : static_cast<double>(rng() % 100)));
        s.group.push_back(g == 2 ? std::nullopt : std::optional(std::string(g == 0 ? "x" : "y")));
    }
    return s;
}

struct Flat {
    std::vector<std::int64_t> rows;
    std::vector<std::size_t> grids;
    std::vector<std::vector<double>> values;
    std::vector<std::vector<std::uint64_t>> n_obs;
};

// Feeds s in slices of chunk rows through one sampler and joins the points as if they came from a
// single call. The sampler lives across the slices, so an interval left open by one is finished by
// a later one. chunk must be at least 1, or the loop would not advance.
Flat feed_in_chunks(const Stream& s, std::size_t chunk, bool pairs) {
    RefreshTime t = RefreshTime::create({"a", "b", "c", "d"}, pairs, true);
    Flat out;
    out.values.resize(t.grid_width());
    out.n_obs.resize(t.grid_width());
    for (std::size_t first = 0; first < s.series.size(); first += chunk) {
        const std::size_t end = std::min(first + chunk, s.series.size());
        const auto part = [&](const auto& v) { return std::decay_t<decltype(v)>(v.begin() + first, v.begin() + end); };
        const GridPoints p = absorb(t, refresh_rows::rows(part(s.series), part(s.clock), part(s.values),
                                                          part(s.group)),
                                    kGrouped);
        for (std::size_t k = 0; k < p.size(); ++k) {
            // absorb numbers rows from the start of its own chunk. With chunk 7, a point on row 3
            // of the third slice has first = 14 and becomes row 17 of the stream.
            out.rows.push_back(p.rows[k] + static_cast<std::int64_t>(first));
            out.grids.push_back(p.grids[k]);
            for (std::size_t j = 0; j < p.values.size(); ++j) {
                out.values[j].push_back(p.values[j][k]);
                out.n_obs[j].push_back(p.n_obs[j][k]);
            }
        }
    }
    return out;
}

// NaN compares unequal to itself: compare values by their bits.
std::vector<std::vector<std::uint64_t>> bits(const std::vector<std::vector<double>>& v) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& col : v) {
        out.emplace_back();
        for (const double x : col) out.back().push_back(std::bit_cast<std::uint64_t>(x));
    }
    return out;
}

TEST(RefreshFeed, AnyChunkingGivesTheSamePoints) {
    const Stream s = make_stream(600);
    for (const bool pairs : {false, true}) {
        const Flat whole = feed_in_chunks(s, s.series.size(), pairs);
        // Without a floor on the number of points, two empty results would compare equal and the
        // test would show nothing.
        ASSERT_GT(whole.rows.size(), 20u);
        for (const std::size_t chunk : {1u, 7u, 129u}) {
            const Flat part = feed_in_chunks(s, chunk, pairs);
            EXPECT_EQ(part.rows, whole.rows) << chunk;
            EXPECT_EQ(part.grids, whole.grids) << chunk;
            EXPECT_EQ(bits(part.values), bits(whole.values)) << chunk;
            EXPECT_EQ(part.n_obs, whole.n_obs) << chunk;
        }
    }
}

// Every row refusal, naming the row by its place in the refused chunk
// whatever came before it, with the sampler's saved bytes unchanged and the
// rows before the failing one not absorbed either.
TEST(RefreshFeed, RefusedChunkChangesNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        refresh::ChunkRows rows;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"null series", refresh_rows::rows({"a", std::nullopt}, {20, 21}, {1, 1}),
                     "refresh_time: row 1 has a null \"s\""});
    // Names match by exact case, and the null value in row 2 does not excuse the row: the name is
    // checked even where nothing would be observed.
    cases.push_back({"unknown series", refresh_rows::rows({"b", "a", "B"}, {20, 21, 22}, {1, 1, std::nullopt}),
                     "refresh_time: row 2 names series \"B\", which is not in `names` ([\"a\", \"b\"]); a row for an "
                     "unknown series is a misspelling, not something to drop"});
    cases.push_back({"null clock", refresh_rows::rows({"a", "b"}, {20, std::nullopt}, {std::nullopt, 1}),
                     "refresh_time: row 1 has a null or non-finite \"t\""});
    cases.push_back({"infinite clock", refresh_rows::rows({"b"}, {inf}, {1}),
                     "refresh_time: row 0 has a null or non-finite \"t\""});
    // Rows 0 and 1 alone would be accepted, and row 0 would complete a point, so this case fails
    // if rows are absorbed before the whole chunk is checked. The 21 comes from a, since order
    // holds per group and not per series.
    cases.push_back({"clock back", refresh_rows::rows({"b", "a", "b"}, {20, 21, 20.5}, {1, 2, 3}),
                     "refresh_time: row 2 has \"t\" = 20.5, below the previous row's 21 in the same group; the input "
                     "must be in clock order"});
    cases.push_back({"below the saved clock", refresh_rows::rows({"b"}, {9.75}, {1}),
                     "refresh_time: row 0 has \"t\" = 9.75, below the previous row's 10 in the same group; the input "
                     "must be in clock order"});
    static const arrow::Column date = refresh_rows::clock_column(arrow::TypeId::date32);
    cases.push_back({"temporal after numeric", refresh_rows::temporal_rows(date, {"a"}, {0}, {1}),
                     "refresh_time: clock column \"t\" is temporal, and the state it resumes is numeric; resume a "
                     "state on the kind of clock that wrote it"});

    for (Case& c : cases) {
        RefreshTime t = RefreshTime::create({"a", "b"}, false, false);
        absorb(t, refresh_rows::rows({"a", "b", "a"}, {1, 2, 10}, {1, 2, 3}), kColumns);
        // The saved bytes cover the grids, the last clocks and the clock kind together, so one
        // comparison catches a partial update of any of them.
        const auto before = to_bytes(t);
        EXPECT_EQ(refusal_of<arrow::InputError>([&] { absorb(t, c.rows, kColumns); }), c.message) << c.what;
        EXPECT_EQ(to_bytes(t), before) << c.what;
    }
}

TEST(RefreshFeed, TemporalClockOrderShowsDates) {
    static const arrow::Column date = refresh_rows::clock_column(arrow::TypeId::date32);
    const std::int64_t day = 86'400'000'000'000;
    RefreshTime t = RefreshTime::create({"a", "b"}, false, false);
    EXPECT_EQ(refusal_of<arrow::InputError>(
                  [&] { absorb(t, refresh_rows::temporal_rows(date, {"a", "b"}, {2 * day, day}, {1, 2}), kColumns); }),
              "refresh_time: row 1 has \"t\" = 1970-01-02, below the previous row's 1970-01-03 in the same group; the "
              "input must be in clock order");
    // The refused chunk left no clock behind: a kept 1970-01-03 would refuse this row, which falls
    // on 1969-12-31. The row also sets the kind to temporal for the check below.
    absorb(t, refresh_rows::temporal_rows(date, {"a"}, {-day}, {1}), kColumns);
    EXPECT_EQ(refusal_of<arrow::InputError>(
                  [&] { absorb(t, refresh_rows::rows({"a"}, {0}, {1}), kColumns); }),
              "refresh_time: clock column \"t\" is numeric, and the state it resumes is temporal; resume a state on "
              "the kind of clock that wrote it");
}

TEST(RefreshClockText, EachKindOfClock) {
    const arrow::Column number = refresh_rows::clock_column(arrow::TypeId::float64);
    const arrow::Column date = refresh_rows::clock_column(arrow::TypeId::date32);
    const arrow::Column naive = refresh_rows::clock_column(arrow::TypeId::timestamp);
    const arrow::Column zoned = refresh_rows::clock_column(arrow::TypeId::timestamp, "Europe/Paris");
    const arrow::Column duration = refresh_rows::clock_column(arrow::TypeId::duration);
    struct Case {
        Instant t;
        const arrow::Column* column;
        std::string text;
    };
    // The column's type picks the form: 0 nanoseconds is a bare date in one column and a time with
    // an offset in another. Negative values round down, so -1 falls on 31 December 1969, and
    // 19,723 days is 54 years of 365 plus 13 leap days. The Paris clock prints in UTC, and 5,400
    // seconds become 1h30m.
    const std::vector<Case> cases{
        {Instant::number(3), &number, "3"},
        {Instant::number(2.5), &number, "2.5"},
        {Instant::number(0.0001), &number, "0.0001"},
        {Instant::number(-1e21), &number, "-1000000000000000000000"},
        {Instant::nanos(0), &date, "1970-01-01"},
        {Instant::nanos(-1), &date, "1969-12-31"},
        {Instant::nanos(19'723LL * 86'400'000'000'000), &date, "2024-01-01"},
        {Instant::nanos(951'782'400'000'000'000), &date, "2000-02-29"},
        {Instant::nanos(1), &naive, "1970-01-01 00:00:00.000000001"},
        {Instant::nanos(-1), &naive, "1969-12-31 23:59:59.999999999"},
        {Instant::nanos(1'700'000'000'123'456'789), &naive, "2023-11-14 22:13:20.123456789"},
        {Instant::nanos(0), &zoned, "1970-01-01 00:00:00.000000000+00:00"},
        {Instant::nanos(5'400'000'000'000), &duration, "1h30m"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_clock_value(c.t, c.column->type), c.text);
}

}  // namespace
}  // namespace tamsel::grelt::refresh
