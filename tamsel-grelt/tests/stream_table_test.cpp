// The group table against std::map under random adds, removals, takes and
// shrinks: every look-up agrees, a stream stays where it was as the table
// grows, a freed place is taken again, shrinking keeps the walk order and
// moves streams only once half the places are empty, and a copy holds the
// same groups in the same order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "grelt/bank/stream_table.hpp"

namespace tamsel::grelt::bank {
namespace {

using common::GroupKey;

// The row count serves as a label: no rows are fed, and a later look-up tells from rows_seen which
// emplace stored the stream it finds.
Stream stream_with(std::uint64_t rows) {
    Stream s;
    s.rows_seen = rows;
    return s;
}

// Keys crowd a few home places when the index is small, so removals shift
// long runs.
GroupKey key_of(std::uint64_t k) { return k == 0 ? GroupKey::null() : GroupKey::of(std::to_string(k)); }

std::vector<GroupKey> walk(const StreamTable& t) {
    std::vector<GroupKey> out;
    for (const auto& [key, stream] : t) out.push_back(key);
    return out;
}

// Checks both directions: each walked group must be in the map with its label, and each map key
// must be found by look-up, so a fault in either the walk or the index shows. A failed ASSERT
// returns from this helper only; the calling test goes on.
void expect_same(const StreamTable& t, const std::map<GroupKey, std::uint64_t>& ref) {
    ASSERT_EQ(t.size(), ref.size());
    std::size_t walked = 0;
    for (const auto& [key, stream] : t) {
        ASSERT_TRUE(ref.contains(key)) << key.display();
        EXPECT_EQ(stream.rows_seen, ref.at(key));
        ++walked;
    }
    // size() alone would not notice a walk that ends early or skips a held place, so the steps are
    // counted as well.
    EXPECT_EQ(walked, ref.size());
    for (const auto& [key, rows] : ref) {
        const auto* e = t.find(key);
        ASSERT_NE(e, nullptr) << key.display();
        EXPECT_EQ(e->second.rows_seen, rows);
    }
}

TEST(StreamTable, AgreesWithAnOrderedMapUnderRandomChanges) {
    // With 40 keys most are soon present, so adds often meet an existing group; with 3000 the
    // table grows much larger. The span also seeds the generator, which makes a failing step
    // repeatable.
    for (const std::uint64_t span : {40u, 3000u}) {
        std::mt19937_64 rng(span);
        StreamTable t;
        std::map<GroupKey, std::uint64_t> ref;
        // Address of each held stream, kept under the same keys as ref. Growth must leave these
        // valid; a shrink may not, so they are read again after one.
        std::map<GroupKey, const Stream*> where;
        for (int step = 0; step < 20000; ++step) {
            const GroupKey k = key_of(rng() % span);
            // Two of four draws add, one erases and one takes, so the table tends to fill while
            // places keep being freed.
            switch (rng() % 4) {
                case 0:
                case 1: {
                    // When the key is already held, ref keeps the earlier step. An emplace that
                    // overwrote the stream would then disagree on rows_seen in expect_same.
                    const auto [e, added] = t.emplace(k, stream_with(step));
                    EXPECT_EQ(added, !ref.contains(k));
                    if (added) {
                        ref[k] = step;
                        where[k] = &e->second;
                    }
                    EXPECT_EQ(&e->second, where[k]);  // never moved by growth
                    break;
                }
                case 2:
                    EXPECT_EQ(t.erase(k), ref.erase(k));
                    where.erase(k);
                    if (step % 7 == 0) {
                        const auto before = walk(t);
                        t.shrink();
                        ASSERT_EQ(walk(t), before) << step;
                        // Must follow the shrink: it may have moved streams, and the old addresses
                        // would fail the check after the next emplace of a held key.
                        for (auto& [key, at] : where) at = &t.find(key)->second;
                    }
                    break;
                default: {
                    const auto taken = t.take(k);
                    ASSERT_EQ(taken.has_value(), ref.contains(k));
                    if (taken) {
                        EXPECT_EQ(taken->rows_seen, ref.at(k));
                    }
                    ref.erase(k);
                    where.erase(k);
                }
            }
            EXPECT_EQ(t.contains(k), ref.contains(k));
        }
        expect_same(t, ref);
        const StreamTable copy = t;
        expect_same(copy, ref);
        // expect_same looks groups up by key and ignores their order, so the walk order is
        // compared separately.
        EXPECT_EQ(walk(copy), walk(t));
        StreamTable assigned;
        // Gives the target a group of its own, so that an assignment has to replace old contents
        // and not merge into them.
        assigned.emplace(key_of(1), stream_with(99));
        assigned = t;
        expect_same(assigned, ref);
    }
}

TEST(StreamTable, AFreedPlaceIsTakenAgainAndTheWalkFollowsPlaces) {
    StreamTable t;
    for (std::uint64_t k = 1; k <= 3; ++k) t.emplace(key_of(k), stream_with(k));
    // Kept for comparing addresses only; the stream it points to is erased on the next line.
    const Stream* second = &t.find(key_of(2))->second;
    EXPECT_EQ(t.erase(key_of(2)), 1u);
    EXPECT_EQ(t.erase(key_of(2)), 0u);
    EXPECT_EQ(t.find(key_of(2)), nullptr);
    const auto [e, added] = t.emplace(key_of(7), stream_with(7));
    EXPECT_TRUE(added);
    EXPECT_EQ(&e->second, second);
    std::vector<std::string> order;
    for (const auto& [key, stream] : t) order.push_back(*key.text);
    // Key 7 was added last but walks second, because it sits in the place key 2 left: places 1, 2,
    // 3 now hold 1, 7, 3.
    EXPECT_EQ(order, (std::vector<std::string>{"1", "7", "3"}));
}

// Reads the text of each key without a check, so the table must not hold the null group; the tests
// calling this use keys from 1 up.
std::vector<std::string> texts(const StreamTable& t) {
    std::vector<std::string> out;
    for (const auto& [key, stream] : t) out.push_back(*key.text);
    return out;
}

std::vector<std::string> numbered(std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> out;
    for (std::uint64_t k = from; k <= to; ++k) out.push_back(std::to_string(k));
    return out;
}

TEST(StreamTable, ShrinkingMovesTheStreamsTogetherOnceHalfThePlacesAreEmpty) {
    StreamTable t;
    for (std::uint64_t k = 1; k <= 200; ++k) t.emplace(key_of(k), stream_with(k));
    // Odd keys go first, then the even ones up to 100: survivors are spread
    // over every block.
    for (std::uint64_t k = 1; k <= 200; k += 2) t.erase(key_of(k));
    // The first loop leaves the 100 even keys, and this one removes 2 to 98, another 49. That
    // leaves 51 streams in 200 places, with 149 empty, well past half.
    for (std::uint64_t k = 2; k < 100; k += 2) t.erase(key_of(k));
    ASSERT_EQ(t.size(), 51u);
    const Stream* last = &t.find(key_of(200))->second;
    std::vector<std::string> order;
    for (std::uint64_t k = 100; k <= 200; k += 2) order.push_back(std::to_string(k));
    // Order before the shrink, so that the same comparison afterwards shows the move kept it.
    ASSERT_EQ(texts(t), order);

    t.shrink();
    EXPECT_EQ(texts(t), order);
    EXPECT_NE(&t.find(key_of(200))->second, last);  // moved into an earlier place
    for (std::uint64_t k = 100; k <= 200; k += 2) {
        const auto* e = t.find(key_of(k));
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(e->second.rows_seen, k);
    }
    for (std::uint64_t k = 1; k < 100; ++k) EXPECT_FALSE(t.contains(key_of(k))) << k;
    // No empty place is left: a new group follows the last.
    t.emplace(key_of(1000), stream_with(1000));
    order.push_back("1000");
    EXPECT_EQ(texts(t), order);

    // Up to half the places empty, nothing moves.
    StreamTable u;
    for (std::uint64_t k = 1; k <= 10; ++k) u.emplace(key_of(k), stream_with(k));
    for (std::uint64_t k = 1; k <= 4; ++k) u.erase(key_of(k));
    const Stream* ten = &u.find(key_of(10))->second;
    u.shrink();
    EXPECT_EQ(&u.find(key_of(10))->second, ten);
    // Four of ten places empty was under half and moved nothing. This fifth removal makes exactly
    // half, which is already enough for the next shrink to move streams.
    u.erase(key_of(5));
    u.shrink();
    EXPECT_NE(&u.find(key_of(10))->second, ten);
    EXPECT_EQ(texts(u), numbered(6, 10));
}

TEST(StreamTable, AnEmptiedTableShrinksToNothingAndFillsAgain) {
    StreamTable t;
    for (std::uint64_t k = 1; k <= 300; ++k) t.emplace(key_of(k), stream_with(k));
    // Taking, unlike erasing, hands the stream out, so its label can be checked as it leaves. The
    // result is read without a test for empty because each key is still held here.
    for (std::uint64_t k = 1; k <= 300; ++k) ASSERT_EQ(t.take(key_of(k))->rows_seen, k);
    t.shrink();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
    EXPECT_EQ(t.find(key_of(7)), nullptr);
    EXPECT_EQ(t.erase(key_of(7)), 0u);
    // Shrinking a table that has already shrunk to nothing must also work, and leave it ready to
    // fill.
    t.shrink();
    // An emplace reporting false here would mean a key from before the emptying was still in the
    // index.
    for (std::uint64_t k = 1; k <= 100; ++k) ASSERT_TRUE(t.emplace(key_of(k), stream_with(k)).second);
    EXPECT_EQ(texts(t), numbered(1, 100));
    for (std::uint64_t k = 1; k <= 100; ++k) EXPECT_EQ(t.find(key_of(k))->second.rows_seen, k);
}

TEST(StreamTable, ACopyKeepsTheWalkOrderWithoutTheEmptyPlaces) {
    StreamTable t;
    for (std::uint64_t k = 1; k <= 6; ++k) t.emplace(key_of(k), stream_with(k));
    t.erase(key_of(2));
    t.erase(key_of(5));
    StreamTable copy = t;
    EXPECT_EQ(texts(copy), (std::vector<std::string>{"1", "3", "4", "6"}));
    // The original fills the place 5 left, the copy has none to fill.
    t.emplace(key_of(9), stream_with(9));
    copy.emplace(key_of(9), stream_with(9));
    // Places 2 and 5 were both empty, and 9 went into the one freed last, between 4 and 6. The
    // place key 2 left stays empty and the walk passes over it.
    EXPECT_EQ(texts(t), (std::vector<std::string>{"1", "3", "4", "9", "6"}));
    EXPECT_EQ(texts(copy), (std::vector<std::string>{"1", "3", "4", "6", "9"}));
}

}  // namespace
}  // namespace tamsel::grelt::bank
