// Group keys: the one order every comparison of keys uses, the integer
// reading behind it, the printed form, the keys below a bound and the hash
// that buckets texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "grelt/common/group_key.hpp"

namespace common = tamsel::grelt::common;
using common::GroupKey;

namespace {

common::GroupKey k(const char* t) { return common::GroupKey::of(t); }
const common::GroupKey null_key = common::GroupKey::null();

struct OrderCase {
    common::GroupKey a;
    common::GroupKey b;
    bool integer;
    int want;  // -1, 0 or 1
};

TEST(GroupKeyOrder, TableOfCasesUnderBothKinds) {
    const std::string i128_max = "170141183460469231731687303715884105727";
    const std::string i128_min = "-170141183460469231731687303715884105728";
    const std::string past_max = "170141183460469231731687303715884105728";
    const std::string past_min = "-170141183460469231731687303715884105729";
    const std::vector<OrderCase> cases{
        {k("9"), k("10"), true, -1},
        {k("10"), k("9"), false, -1},
        {k("007"), k("7"), true, 0},
        {k("007"), k("7"), false, -1},
        {k("12"), k("x"), true, -1},  // "x" does not read: bytes
        {k("+5"), k("5"), true, 0},
        {k("-3"), k("2"), true, -1},
        {k("-3"), k("2"), false, -1},  // '-' sorts before '2' as a byte too
        {k("-10"), k("-9"), true, -1},
        {k("-10"), k("-9"), false, -1},
        {k("-9"), k("-10"), true, 1},
        {k("-0"), k("+0"), true, 0},
        {k(""), k("0"), true, -1},  // the empty text does not read
        // the 128-bit bounds read; one past them does not and falls back to bytes
        {common::GroupKey::of(i128_max), k("2"), true, 1},
        {common::GroupKey::of(past_max), k("2"), true, -1},
        {common::GroupKey::of(i128_min), k("-1"), true, -1},
        {common::GroupKey::of(past_min), k("-1"), true, 1},
        {common::GroupKey::of(i128_min), common::GroupKey::of(i128_max), true, -1},
        // bytes compare unsigned, a prefix first
        {k("ab"), k("abc"), false, -1},
        {k("\xc3\xa9"), k("z"), false, 1},
        {k("\xff"), k("a"), true, 1},
        {k("a"), k("a"), false, 0},
        // null first under both kinds, also before the empty text
        {null_key, k(""), false, -1},
        {null_key, k(""), true, -1},
        {k("-5"), null_key, true, 1},
        {null_key, null_key, true, 0},
        {null_key, null_key, false, 0},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.a.display() + " vs " + c.b.display() + (c.integer ? " (integer)" : " (text)"));
        EXPECT_EQ(common::compare_keys(c.a, c.b, c.integer), c.want);
        EXPECT_EQ(common::compare_keys(c.b, c.a, c.integer), -c.want);
    }
}

TEST(GroupKeyOrder, IntegerReading) {
    for (const char* t : {"0", "007", "-0", "+0", "+5", "-12", "170141183460469231731687303715884105727",
                          "-170141183460469231731687303715884105728"})
        EXPECT_TRUE(common::reads_as_integer(t)) << t;
    for (const char* t : {"", "+", "-", "+-1", "--1", " 1", "1 ", "1.0", "1e3", "0x1", "1_000", "\xd9\xa3",
                          "170141183460469231731687303715884105728", "-170141183460469231731687303715884105729",
                          "99999999999999999999999999999999999999999"})
        EXPECT_FALSE(common::reads_as_integer(t)) << t;
}

TEST(GroupKeyDisplay, TextAsItStandsNullAsAPlaceholder) {
    EXPECT_EQ(null_key.display(), "<null group>");
    EXPECT_EQ(k("abc").display(), "abc");
    EXPECT_EQ(k("a \"b\"").display(), "a \"b\"");
    EXPECT_EQ(k("").display(), "");
}

TEST(GroupKeysBelow, KeepsExactlyTheKeysOrderingBelowTheBound) {
    std::unordered_map<common::GroupKey, int, common::GroupKeyHash> held;
    for (const char* t : {"1", "2", "4", "10", "9"}) held.emplace(k(t), 0);
    held.emplace(null_key, 0);
    const auto sorted = [](std::vector<common::GroupKey> keys) {
        std::sort(keys.begin(), keys.end(),
                  [](const common::GroupKey& a, const common::GroupKey& b) { return common::compare_keys(a, b, false) < 0; });
        return keys;
    };
    EXPECT_EQ(sorted(common::keys_below(held, k("9"), true)),
              (std::vector<common::GroupKey>{null_key, k("1"), k("2"), k("4")}));
    // as text "10" is below "4"; the bound itself is never below
    EXPECT_EQ(sorted(common::keys_below(held, k("4"), false)), (std::vector<common::GroupKey>{null_key, k("1"), k("10"), k("2")}));
    EXPECT_TRUE(common::keys_below(held, null_key, true).empty());
}

TEST(Fnv1a, PublishedVectors) {
    EXPECT_EQ(common::fnv1a(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(common::fnv1a("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(common::fnv1a("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
