#include "core/num/ring.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tamsel::Ring;

std::vector<int> contents(const Ring<std::vector<int>>& r) {
    std::vector<int> out;
    for (const auto& v : r) out.push_back(v.empty() ? -1 : v[0]);
    return out;
}

TEST(Ring, FifoOrderAcrossWrapAndGrowth) {
    Ring<std::vector<int>> r;
    for (int i = 0; i < 3; ++i) r.push_back({i});
    r.pop_front();
    r.pop_front();
    for (int i = 3; i < 9; ++i) r.push_back({i});  // wraps, then grows
    EXPECT_EQ(contents(r), (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.front()[0], 2);
    EXPECT_EQ(r.back()[0], 8);
    EXPECT_EQ(r[3][0], 5);
}

TEST(Ring, PoppedSlotsKeepTheirStorageUntilTruncated) {
    Ring<std::vector<int>> r;
    r.push_back(std::vector<int>(100, 1));
    const int* storage = r.front().data();
    r.pop_front();
    EXPECT_TRUE(r.empty());
    // The next push lands in a slot holding popped storage: filling it in
    // place allocates nothing.
    std::vector<int>* slot = nullptr;
    for (int i = 0; i < 4 && !slot; ++i) {
        auto& s = r.push_slot();
        if (s.data() == storage) slot = &s;
    }
    ASSERT_NE(slot, nullptr);
    slot->assign(50, 7);
    EXPECT_EQ(slot->data(), storage);

    r.clear();
    EXPECT_TRUE(r.empty());
    r.push_back({4});
    r.push_back({5});
    r.pop_back();  // takes the last push back
    EXPECT_EQ(contents(r), (std::vector<int>{4}));
    r.truncate(0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.push_slot().empty());  // truncation freed them
}

}  // namespace
