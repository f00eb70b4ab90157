// The run tracker's saved form: a tracker that holds no lists is saved as
// two empty ones, with its switch, byte for byte, and each reads back as
// itself.
#include "core/runs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/codec/codec.hpp"
#include "testing/msgpack_hex.hpp"

namespace {

using tamsel::Runs;

// A run tracker without lists holds none, and is saved exactly as one with
// two empty lists; one with lists reads back as itself.
TEST(RunsCodec, SavedAsItsTwoListsAndItsSwitch) {
    using tamsel::codec::from_msgpack;
    using tamsel::codec::to_json;
    using tamsel::codec::to_msgpack;
    using tamsel::testing::hex;
    using tamsel::testing::hx;
    Runs none;
    EXPECT_FALSE(none.held.has_value());
    EXPECT_EQ(to_json(none), R"({"x":[],"start":[],"off":false})");
    EXPECT_EQ(hex(to_msgpack(none)), hex(hx("83 'x' 90 'start' 90 'off' c2")));
    Runs off = tamsel::runs::fresh(2);
    tamsel::runs::switch_off(off);
    EXPECT_EQ(to_json(off), R"({"x":[],"start":[],"off":true})");
    EXPECT_FALSE(off.held.has_value());

    Runs two = tamsel::runs::fresh(2);
    tamsel::runs::observe(two, std::vector<double>{1.5, 2.5}, 4);
    EXPECT_EQ(to_json(two), R"({"x":[1.5,2.5],"start":[4,4],"off":false})");
    EXPECT_EQ(hex(to_msgpack(two)),
              hex(hx("83 'x' 92 cb 3ff8000000000000 cb 4004000000000000 'start' 92 04 04 'off' c2")));
    const Runs back = from_msgpack<Runs>(to_msgpack(two));
    EXPECT_EQ(back, two);
    EXPECT_EQ(from_msgpack<Runs>(to_msgpack(none)), none);
    EXPECT_FALSE(from_msgpack<Runs>(to_msgpack(none)).held.has_value());
}

}  // namespace
