#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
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

}  // namespace
}  // namespace tamsel::grelt::common
