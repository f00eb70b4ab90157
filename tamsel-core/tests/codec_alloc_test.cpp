// A list header's count is not trusted for memory: whatever a header
// announces, nothing reserved ahead exceeds what the input could still hold.
// Every allocation in this executable is measured by the one counter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/codec/value.hpp"
#include "codec_fixture.hpp"
#include "testing/alloc_counter.hpp"
#include "testing/refusal.hpp"

namespace {

using namespace tamsel::codec;
using codec_fixture::hx;

// The largest single allocation made by fn, and the message it failed with.
template <class Fn>
std::pair<std::size_t, std::string> measure(Fn fn) {
    tamsel::testing::g_largest_alloc = 0;
    std::string message = tamsel::testing::refusal_of(fn);
    return {tamsel::testing::g_largest_alloc.load(), message};
}

TEST(CodecAlloc, DeclaredCountsBeyondTheInputReserveNothingLarge) {
    // 65536 elements announced, two bytes of input after the header.
    const auto input = hx("dd 00010000 01 02");
    const char* cut = "IO error while reading marker: failed to fill whole buffer";
    const auto doubles = measure([&] { from_msgpack<std::vector<double>>(input); });
    const auto lists = measure([&] { from_msgpack<std::vector<std::vector<double>>>(input); });
    const auto tree = measure([&] {
        MsgpackReader r(input);
        read_value(r);
    });
    for (const auto& [largest, message] : {doubles, tree}) {
        EXPECT_EQ(message, cut);
        EXPECT_LT(largest, 1024u);
    }
    EXPECT_EQ(lists.second, "invalid type: integer `1`, expected a sequence");
    EXPECT_LT(lists.first, 1024u);
    const auto map = measure([&] {
        const auto b = hx("df 00010000 01 02");
        MsgpackReader r(b);
        read_value(r);
    });
    EXPECT_EQ(map.second, cut);
    EXPECT_LT(map.first, 1024u);
}

}  // namespace
