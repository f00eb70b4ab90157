// The group table against std::map under random adds, removals and takes:
// every look-up agrees, a stream stays where it was as the table grows, a
// freed place is taken again, and a copy holds the same groups.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "grelt/bank/stream_table.hpp"

namespace tamsel::grelt::bank {
namespace {

using common::GroupKey;

Stream stream_with(std::uint64_t rows) {
    Stream s;
    s.rows_seen = rows;
    return s;
}

// Keys crowd a few home places when the index is small, so removals shift
// long runs.
GroupKey key_of(std::uint64_t k) { return k == 0 ? GroupKey::null() : GroupKey::of(std::to_string(k)); }

void expect_same(const StreamTable& t, const std::map<GroupKey, std::uint64_t>& ref) {
    ASSERT_EQ(t.size(), ref.size());
    std::size_t walked = 0;
    for (const auto& [key, stream] : t) {
        ASSERT_TRUE(ref.contains(key)) << key.display();
        EXPECT_EQ(stream.rows_seen, ref.at(key));
        ++walked;
    }
    EXPECT_EQ(walked, ref.size());
    for (const auto& [key, rows] : ref) {
        const auto* e = t.find(key);
        ASSERT_NE(e, nullptr) << key.display();
        EXPECT_EQ(e->second.rows_seen, rows);
    }
}

TEST(StreamTable, AgreesWithAnOrderedMapUnderRandomChanges) {
    for (const std::uint64_t span : {40u, 3000u}) {
        std::mt19937_64 rng(span);
        StreamTable t;
        std::map<GroupKey, std::uint64_t> ref;
        std::map<GroupKey, const Stream*> where;
        for (int step = 0; step < 20000; ++step) {
            const GroupKey k = key_of(rng() % span);
            switch (rng() % 4) {
                case 0:
                case 1: {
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
        StreamTable assigned;
        assigned.emplace(key_of(1), stream_with(99));
        assigned = t;
        expect_same(assigned, ref);
    }
}

TEST(StreamTable, AFreedPlaceIsTakenAgainAndTheWalkFollowsPlaces) {
    StreamTable t;
    for (std::uint64_t k = 1; k <= 3; ++k) t.emplace(key_of(k), stream_with(k));
    const Stream* second = &t.find(key_of(2))->second;
    EXPECT_EQ(t.erase(key_of(2)), 1u);
    EXPECT_EQ(t.erase(key_of(2)), 0u);
    EXPECT_EQ(t.find(key_of(2)), nullptr);
    const auto [e, added] = t.emplace(key_of(7), stream_with(7));
    EXPECT_TRUE(added);
    EXPECT_EQ(&e->second, second);
    std::vector<std::string> order;
    for (const auto& [key, stream] : t) order.push_back(*key.text);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "7", "3"}));
}

}  // namespace
}  // namespace tamsel::grelt::bank
