#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "grelt/common/strided.hpp"

namespace tamsel::grelt::common {
namespace {

// Records whose members are not the first and whose size is no multiple of
// the member's: the view must step by the record, not by the value.
struct Rec {
    char tag;
    std::string name;
    int count;
};

static_assert(std::random_access_iterator<Strided<const int>::iterator>);
static_assert(std::ranges::random_access_range<Strided<const std::string>>);

// A plain list converts only when its values are the view's type, perhaps
// made const, as a span's rule has it: the view steps by the size of its own
// type, so a list of values that merely convert to it would be misread.
struct Base {
    std::int64_t id;
};
struct Derived : Base {
    std::int64_t extra;
};
template <class T, class From>
constexpr bool takes = std::is_constructible_v<Strided<T>, From>;

static_assert(takes<const int, std::vector<int>&> && takes<const int, const std::vector<int>&>);
static_assert(takes<const int, std::vector<int>> && takes<int, std::vector<int>&>);
static_assert(takes<const int, std::span<int>> && takes<const int, std::array<int, 3>&> && takes<const int, int (&)[3]>);
static_assert(takes<const Base, std::vector<Base>&> && takes<const Derived, std::vector<Derived>&>);
// Values of another type: a wider one, another sign, a base of theirs.
static_assert(!takes<const long, std::vector<int>&> && !takes<const long, const std::vector<int>&>);
static_assert(!takes<const int, std::vector<long>&> && !takes<const unsigned, std::vector<int>&>);
static_assert(!takes<const double, std::vector<float>&> && !takes<const int, std::vector<char>&>);
static_assert(!takes<const Base, std::vector<Derived>&> && !takes<Base, std::vector<Derived>&>);
// Nor may a view that writes be made of a list that may not be written.
static_assert(!takes<int, const std::vector<int>&> && !takes<int, std::span<const int>>);

TEST(Strided, ReadsOneMemberOfEachRecord) {
    std::vector<Rec> recs{{'a', "x", 1}, {'b', "yy", 2}, {'c', "zzz", 3}};
    const Strided<const std::string> names(std::span<const Rec>(recs), &Rec::name);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "x");
    EXPECT_EQ(names[2], "zzz");
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"x", "yy", "zzz"}));
    EXPECT_EQ(names.to_vector(), (std::vector<std::string>{"x", "yy", "zzz"}));
    EXPECT_EQ(names.end() - names.begin(), 3);
    EXPECT_EQ(*(names.end() - 1), "zzz");
    EXPECT_EQ(names.begin()[1], "yy");
    EXPECT_EQ(std::ranges::find(names, "yy") - names.begin(), 1);
}

TEST(Strided, WritesThroughToTheRecords) {
    std::vector<Rec> recs{{'a', "x", 1}, {'b', "y", 2}};
    const Strided<int> counts(std::span<Rec>(recs), &Rec::count);
    for (int& c : counts) c *= 10;
    EXPECT_EQ(recs[0].count, 10);
    EXPECT_EQ(recs[1].count, 20);
    EXPECT_EQ(recs[1].name, "y");  // the neighbours are untouched
    const Strided<const int> read = counts;
    EXPECT_EQ(read[1], 20);
}

TEST(Strided, TakesAPlainListAsItIs) {
    const std::vector<int> values{4, 5, 6};
    const Strided<const int> v = values;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(&v[2], &values[2]);
    const Strided<const int> none = std::vector<int>{};
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
    const std::vector<Rec> empty;
    const Strided<const int> no_records(std::span<const Rec>(empty), &Rec::count);
    EXPECT_TRUE(no_records.empty());
    EXPECT_EQ(no_records.begin(), no_records.end());
}

TEST(Strided, ReadsEachListItTakesWhereItsValuesLie) {
    std::vector<int> ints{7, 8, 9};
    std::array<int, 3> array{1, 2, 3};
    int plain[3] = {4, 5, 6};
    const auto same_places = [](Strided<const int> v, std::span<const int> values) {
        ASSERT_EQ(v.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(&v[i], &values[i]) << i;
        EXPECT_EQ(v.to_vector(), std::vector<int>(values.begin(), values.end()));
    };
    same_places(ints, ints);
    same_places(std::as_const(ints), ints);
    same_places(std::span<int>(ints).subspan(1), std::span<int>(ints).subspan(1));
    same_places(array, array);
    same_places(plain, plain);
    // A view that writes, of a list that may be written.
    const Strided<int> writes = ints;
    writes[2] = 90;
    EXPECT_EQ(ints[2], 90);
    // Records of their own type, stepped by their whole size.
    const std::vector<Derived> derived{{{1}, 10}, {{2}, 20}, {{3}, 30}};
    const Strided<const Derived> records = derived;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].id, 3);
    EXPECT_EQ(records[2].extra, 30);
    EXPECT_EQ(&records[1], &derived[1]);
}

}  // namespace
}  // namespace tamsel::grelt::common
