// A list header's count is not trusted for memory: whatever a header
// announces, nothing reserved ahead exceeds what the input could still hold.
// Every global allocation in this executable is measured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/codec/value.hpp"
#include "codec_fixture.hpp"
#include "testing/refusal.hpp"

namespace {
std::size_t g_largest = 0;
}

void* operator new(std::size_t n) {
    g_largest = std::max(g_largest, n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Kept out of line, so that the compiler does not pair a new it sees with a free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tamsel::codec;
using codec_fixture::hx;

// The largest single allocation made by fn, and the message it failed with.
template <class Fn>
std::pair<std::size_t, std::string> measure(Fn fn) {
    g_largest = 0;
    std::string message = tamsel::testing::refusal_of(fn);
    return {g_largest, message};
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
