#include "core/num/ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"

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

TEST(Ring, EqualityIsTheElementsInOrder) {
    Ring<int> a{1, 2, 3};
    Ring<int> b;
    for (int i = 0; i < 5; ++i) b.push_back(i);
    b.pop_front();  // 1 2 3 4, its head moved
    EXPECT_NE(a, b);
    b.pop_back();
    EXPECT_EQ(a, b);
    a.reserve(100);  // room changes nothing of what it holds
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 3u);
}

// A ring whose head has moved round its slots: written from its front, read
// back by appending at the back.
Ring<double> wrapped() {
    Ring<double> r;
    for (double v : {1.0, 2.0, 3.0, 4.0}) r.push_back(v);
    r.pop_front();
    r.pop_front();
    r.push_back(5.0);
    r.push_back(6.0);  // slots hold 5 6 3 4
    return r;
}

TEST(RingCodec, WrittenFromItsFront) {
    using codec_fixture::hex;
    using codec_fixture::hx;
    const Ring<double> r = wrapped();
    EXPECT_EQ(hex(tamsel::codec::to_msgpack(r)),
              hex(hx("94 cb 4008000000000000 cb 4010000000000000 cb 4014000000000000 cb 4018000000000000")));
    EXPECT_EQ(tamsel::codec::to_json(r), "[3.0,4.0,5.0,6.0]");
    const auto back = tamsel::codec::from_msgpack<Ring<double>>(tamsel::codec::to_msgpack(r));
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.front(), 3.0);
    EXPECT_EQ(tamsel::codec::from_json<Ring<double>>("[3, 4.0, 5, 6]"), r);
    EXPECT_EQ(hex(tamsel::codec::to_msgpack(Ring<double>{})), "90");
    // Entries of a window's ring are (time, snapshot) pairs.
    Ring<std::pair<double, std::vector<double>>> timed{{1.5, {2.0}}, {2.5, {}}};
    EXPECT_EQ(tamsel::codec::to_json(timed), "[[1.5,[2.0]],[2.5,[]]]");
    try {
        tamsel::codec::from_json<Ring<std::pair<double, std::vector<double>>>>("[[1.5]]");
        ADD_FAILURE();
    } catch (const tamsel::Refusal& e) {
        EXPECT_EQ(e.message(), "invalid length 1, expected a tuple of size 2 at line 1 column 6");
    }
}

}  // namespace
