// A chunk read and fed whole, from Arrow columns: the order in which its
// columns are looked up and refused, the group column's presence, which
// columns need the library's casts, and the columns of the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/refresh/feed.hpp"
#include "grelt/refresh/state_file.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::refresh {
namespace {

using fixture::Arr;
using fixture::chunk_of;
using fixture::le;
using fixture::primitive;

// "g" is Arrow's format string for float64, and "l" below the one for int64; each must match the
// element type given to `le`.
Arr f64(std::string name, std::initializer_list<double> v) {
    return primitive("g", std::move(name), static_cast<std::int64_t>(v.size()), le<double>(v));
}
Arr i64(std::string name, std::initializer_list<std::int64_t> v) {
    return primitive("l", std::move(name), static_cast<std::int64_t>(v.size()), le<std::int64_t>(v));
}

// What feeding `columns` refuses with, as the Python layer shows it.
std::string refusal(RefreshTime& t, std::vector<Arr> columns, const FeedColumns& cols, const ChunkCasts& casts = {}) {
    const fixture::Chunk c = chunk_of(std::move(columns));
    return testing::refusal_of<arrow::InputError>([&] { feed(t, *c.table, casts, cols); },
                                                  [](const arrow::InputError& e) { return arrow::displayed(e); });
}

const FeedColumns kPlain{"s", "t", "v", std::nullopt, {}};
const FeedColumns kGrouped{"s", "t", "v", std::string("g"), {}};

// Each chunk has several faults or lacks several columns, and the message shows which check comes
// first: s present, t present, grouping consistent with the state, clock readable, v present, g
// present.
TEST(RefreshChunk, ColumnsAreRefusedInOrder) {
    RefreshTime plain = RefreshTime::create({"x", "y"}, false, false);
    RefreshTime grouped = RefreshTime::create({"x", "y"}, false, true);
    const auto s = [] { return fixture::utf8("s", {"x"}); };
    // "ttn" is a time of day in nanoseconds. The column exists, so it passes the lookup and fails
    // later, when it is read as a clock.
    const auto time = [] { return primitive("ttn", "t", 1, le<std::int64_t>({5})); };
    EXPECT_EQ(refusal(plain, {f64("v", {1})}, kPlain), "not found: \"s\" not found");
    EXPECT_EQ(refusal(plain, {s(), f64("v", {1})}, kPlain), "not found: \"t\" not found");
    // The grouping mismatch is reported although the clock is unreadable and "v" is absent. The
    // flag given to create is enough to count as fed with a group; no feed has succeeded yet.
    EXPECT_EQ(refusal(grouped, {s(), time()}, kPlain),
              "refresh_time: fed without a group column after being fed with one");
    EXPECT_EQ(refusal(plain, {s(), time(), fixture::utf8("g", {"k"})}, kGrouped),
              "refresh_time: fed with a group column after being fed without one");
    EXPECT_EQ(refusal(plain, {s(), time()}, kPlain), "a time column cannot be read as a clock");
    EXPECT_EQ(refusal(grouped, {s(), f64("t", {1})}, kGrouped), "not found: \"v\" not found");
    EXPECT_EQ(refusal(grouped, {s(), f64("t", {1}), f64("v", {1})}, kGrouped), "not found: \"g\" not found");
    // A column the library could not cast fails where it is read, with the library's text.
    ChunkCasts casts;
    // The failed cast is handed in as data and raises nothing until the feed reaches "v", after
    // "s" and "t" have passed.
    casts.numbers.refusals.push_back({"v", "cannot cast List type"});
    EXPECT_EQ(refusal(plain, {s(), f64("t", {1}), fixture::utf8("v", {"1"})}, kPlain, casts),
              "cannot cast List type");
    // After all these refusals the state must serialize to the same bytes as a new one.
    EXPECT_EQ(to_bytes(plain), to_bytes(RefreshTime::create({"x", "y"}, false, false)));
}

TEST(RefreshChunk, CastsNeededForColumnsTheReaderCannotRead) {
    // Integers stand where text is wanted (s, g) and text where numbers are wanted (t, v). Column
    // "w" is not named by the feed, so it is in neither list.
    const fixture::Chunk c = chunk_of({i64("s", {1}), fixture::utf8("t", {"2"}), fixture::utf8("v", {"3"}),
                                       i64("g", {4}), f64("w", {5})});
    const CastNeeds all = casts_needed(*c.table, kGrouped);
    EXPECT_EQ(all.text, (std::vector<std::string>{"s", "g"}));
    EXPECT_EQ(all.numbers, (std::vector<std::string>{"t", "v"}));
    // Texts and numbers are read as they are; a temporal clock as nanoseconds.
    const fixture::Chunk d = chunk_of({fixture::utf8("s", {"x"}), primitive("tdD", "t", 1, le<std::int32_t>({1})),
                                       f64("v", {1}), i64("n", {1})});
    // The int64 "n" serves as the value column here, which shows that integers need no cast to be
    // read as numbers.
    const CastNeeds none = casts_needed(*d.table, FeedColumns{"s", "t", "n", std::nullopt, {}});
    EXPECT_TRUE(none.text.empty());
    EXPECT_TRUE(none.numbers.empty());
}

TEST(RefreshChunk, OutputColumnsOfAFeed) {
    RefreshTime t = RefreshTime::create({"x", "y"}, true, false);
    const fixture::Chunk c = chunk_of({fixture::utf8("s", {"x", "x", "y"}), f64("t", {1, 2, 2.5}),
                                       f64("v", {1, 2, 3})});
    const FeedOutput out = feed(t, *c.table, {}, kPlain);
    std::vector<std::string> names;
    for (const auto& f : out.columns.children) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"pair", "time_ref", "a_value", "b_value", "n_obs_a", "n_obs_b",
                                               "retained_fraction"}));
    EXPECT_EQ(out.columns.length, 1);
    // Series y first appears in row 2, counted from 0, so that is the first row where both series
    // have a value and the only one to give an output row.
    EXPECT_EQ(out.points.rows, (std::vector<std::int64_t>{2}));
    const auto& time_ref = out.columns.children[1].array;
    EXPECT_EQ(time_ref.format, "g");
    // In Arrow's layout for primitive arrays, buffer 0 is the validity bitmap and buffer 1 holds
    // the values. The format is checked first because the cast relies on it.
    EXPECT_EQ(reinterpret_cast<const double*>(time_ref.buffers[1].data())[0], 2.5);
    EXPECT_EQ(out.columns.children[4].array.format, "l");
    const auto& retained = out.columns.children[6].array;
    // An exact comparison: the result must be the very double that this division gives.
    EXPECT_EQ(reinterpret_cast<const double*>(retained.buffers[1].data())[0], 2.0 / 3.0);
}

TEST(RefreshChunk, OutputRefusalsComeBeforeAnyRowIsAbsorbed) {
    RefreshTime t = RefreshTime::create({"x", "y"}, false, false);
    const auto before = to_bytes(t);
    // Builds the columns anew for each call, since `refusal` takes over the vector it is given.
    const auto cols = [] {
        return std::vector<Arr>{fixture::utf8("s", {"x", "y"}), f64("t", {1, 2}), f64("v", {1, 2}),
                                f64("x_value", {0, 0})};
    };
    EXPECT_EQ(refusal(t, cols(), FeedColumns{"s", "t", "v", std::nullopt, {"k"}}), "not found: \"k\" not found");
    // The chunk and the list each name "x_value" once, so the clash is with a column the output
    // makes itself.
    EXPECT_EQ(refusal(t, cols(), FeedColumns{"s", "t", "v", std::nullopt, {"v", "x_value"}}),
              "duplicate: column with name 'x_value' has more than one occurrence");
    // A row refusal is reported before the output's.
    EXPECT_EQ(refusal(t, {fixture::utf8("s", {"x", "z"}), f64("t", {1, 2}), f64("v", {1, 2})},
                      FeedColumns{"s", "t", "v", std::nullopt, {"k"}}),
              "refresh_time: row 1 names series \"z\", which is not in `names` ([\"x\", \"y\"]); a row for an unknown "
              "series is a misspelling, not something to drop");
    // In the last case row 0 was valid and row 1 was not, so equal bytes show that rows are
    // checked before any is absorbed.
    EXPECT_EQ(to_bytes(t), before);
}

}  // namespace
}  // namespace tamsel::grelt::refresh
