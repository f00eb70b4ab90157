// The sampler's construction and one grid's observations: the refusals of
// too few or repeated names, the pair list, and a grid's bookkeeping through
// a completed point.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "grelt/refresh/grid.hpp"
#include "grelt/refresh/sampler.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::refresh {
namespace {

using testing::refusal_of;

// The name reported is the one whose repeat is met first: in b, a, c, a, b the second a comes
// before the second b, so a is named. Quotes and backslashes in a name are escaped in the text.
// The mode does not change the refusal, hence both values of pairs.
TEST(RefreshSampler, RefusesTooFewOrRepeatedNames) {
    struct Case {
        std::vector<std::string> names;
        std::string message;
    };
    const std::vector<Case> cases{
        {{}, "refresh_time: at least two series are needed (got 0); a grid over one series is that series' own ticks"},
        {{"a"},
         "refresh_time: at least two series are needed (got 1); a grid over one series is that series' own ticks"},
        {{"a", "b", "a"}, "refresh_time: names lists \"a\" more than once"},
        {{"a", "a"}, "refresh_time: names lists \"a\" more than once"},
        {{"x", "q\"\\", "y", "q\"\\"}, "refresh_time: names lists \"q\\\"\\\\\" more than once"},
        {{"b", "a", "c", "a", "b"}, "refresh_time: names lists \"a\" more than once"},
    };
    for (const Case& c : cases)
        for (const bool pairs : {false, true})
            EXPECT_EQ(refusal_of([&] { RefreshTime::create(c.names, pairs, false); }), c.message);
}

TEST(RefreshSampler, AcceptsAnyTextAsAName) {
    const RefreshTime t = RefreshTime::create({"", "a|b", "\n"}, false, false);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"", "a|b", "\n"}));
    // A new sampler has no grids, no clocks and no clock kind; the first rows it is fed settle the
    // kind.
    EXPECT_TRUE(t.states.empty());
    EXPECT_TRUE(t.last_time.empty());
    EXPECT_FALSE(t.kind.has_value());
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

Pairs pairs_of(const RefreshTime& t) { return {t.pair_list().begin(), t.pair_list().end()}; }

// Pairs come ordered by first member and then by second, n(n-1)/2 of them: 3 for three series, 6
// for four. The place in this list is the grid number that points carry.
TEST(RefreshSampler, PairListInOrder) {
    EXPECT_EQ(pairs_of(RefreshTime::create({"a", "b", "c"}, true, false)), (Pairs{{0, 1}, {0, 2}, {1, 2}}));
    EXPECT_EQ(pairs_of(RefreshTime::create({"a", "b", "c", "d"}, true, false)),
              (Pairs{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    const RefreshTime all = RefreshTime::create({"a", "b", "c", "d"}, false, true);
    EXPECT_FALSE(all.pairs());
    EXPECT_TRUE(all.grouped());
    EXPECT_EQ(all.grid_count(), 1u);
    EXPECT_EQ(all.grid_width(), 4u);
}

// Every grid a series takes part in, checked against the pair list itself.
TEST(RefreshSampler, TouchesFollowThePairList) {
    // With three series the pairs are (0,1), (0,2), (1,2), so series 1 touches grid 0 at position
    // 1 and grid 2 at position 0. The order has to rise by grid as well, since the vectors are
    // compared element by element.
    for (const std::size_t n : {2u, 3u, 5u}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < n; ++i) names.push_back(std::string(1, static_cast<char>('a' + i)));
        const RefreshTime t = RefreshTime::create(names, true, false);
        for (std::size_t s = 0; s < n; ++s) {
            std::vector<std::pair<std::size_t, std::size_t>> expected;
            for (std::size_t p = 0; p < t.pair_list().size(); ++p) {
                if (t.pair_list()[p].first == s) expected.emplace_back(p, 0);
                if (t.pair_list()[p].second == s) expected.emplace_back(p, 1);
            }
            std::vector<std::pair<std::size_t, std::size_t>> got;
            for (const Touch& touch : t.touches(s)) got.emplace_back(touch.grid, touch.position);
            EXPECT_EQ(got, expected) << "n = " << n << ", series " << s;
        }
    }
}

TEST(RefreshSampler, NewGridsHaveEverySeriesUnseen) {
    const RefreshTime pairs = RefreshTime::create({"a", "b", "c"}, true, false);
    const Grids g = pairs.new_grids();
    ASSERT_EQ(g.size(), 3u);
    for (const GridState& grid : g) {
        EXPECT_EQ(grid.series, std::vector<SeriesState>(2));
        EXPECT_EQ(grid.pending, 2u);
    }
    const Grids all = RefreshTime::create({"a", "b", "c"}, false, false).new_grids();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].series.size(), 3u);
    EXPECT_EQ(all[0].pending, 3u);
}

// pending counts series not yet seen, so the second row of series 0 raises its ticks to 2 and
// replaces 1.0 by 2.0 but leaves pending at 2. observe returns true on the row that takes pending
// to zero.
TEST(RefreshGrid, CompletesWhenEverySeriesWasSeen) {
    GridState g = GridState::fresh(3);
    EXPECT_FALSE(g.observe(0, 1.0));
    EXPECT_FALSE(g.observe(0, 2.0));
    EXPECT_EQ(g.pending, 2u);
    EXPECT_FALSE(g.observe(1, 3.0));
    EXPECT_TRUE(g.observe(2, 4.0));
    EXPECT_EQ(g.last_values(), (std::vector<double>{2.0, 3.0, 4.0}));
    EXPECT_EQ(g.series[0].ticks, 2u);
    EXPECT_EQ(g.series[1].ticks, 1u);
    EXPECT_EQ(g.series[2].ticks, 1u);
    // observe does not reset the grid itself. complete clears the ticks, so they have to be read
    // before it is called; the last values stay and are overwritten by later rows.
    g.complete();
    EXPECT_EQ(g.pending, 3u);
    for (const SeriesState& s : g.series) {
        EXPECT_FALSE(s.seen);
        EXPECT_EQ(s.ticks, 0u);
    }
    EXPECT_EQ(g.last_values(), (std::vector<double>{2.0, 3.0, 4.0}));
}

}  // namespace
}  // namespace tamsel::grelt::refresh
