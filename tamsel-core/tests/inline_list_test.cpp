// The inline list against a vector taking the same steps: where it holds its
// values (inside or on the heap) and whether it says so, its values across
// moves and copies, an element of its own given to a step that grows it, its
// refusal of room beyond its 32-bit counts, its debug checks, and its saved
// form.
#include "core/base/inline_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"

namespace {

using tamsel::InlineList;
using tamsel::testing::hex;

std::vector<double> contents(const InlineList<double>& l) { return {l.begin(), l.end()}; }

// Whether the list's values lie within the list itself: no heap block.
template <class T>
bool held_inside(const InlineList<T>& l) {
    const auto* p = reinterpret_cast<const char*>(l.data());
    const auto* self = reinterpret_cast<const char*>(&l);
    return p >= self && p < self + sizeof(l);
}

static_assert(sizeof(InlineList<double>) == sizeof(std::vector<double>));
static_assert(std::is_nothrow_move_constructible_v<InlineList<double>> &&
              std::is_nothrow_move_assignable_v<InlineList<double>>);

// Every way a list reaches a length, across the step from held inside to held
// on the heap and down again, against a vector that took the same steps.
TEST(InlineList, FollowsAVectorThroughEveryChangeOfLength) {
    struct Case {
        std::string name;
        void (*step)(InlineList<double>&, std::vector<double>&);
        bool inside;  // where the values lie after the step: room once on the heap stays there
    };
    const std::vector<Case> cases = {
        {"assign one", [](auto& l, auto& v) { l.assign(1, 2.5), v.assign(1, 2.5); }, true},
        {"assign an element of its own past the inside",
         [](auto& l, auto& v) { l.assign(5, l[0]), v.assign(5, v[0]); }, false},
        {"assign three", [](auto& l, auto& v) { l.assign(3, -1.0), v.assign(3, -1.0); }, false},
        {"push past the inside", [](auto& l, auto& v) { l.push_back(7.0), v.push_back(7.0); }, false},
        {"resize up", [](auto& l, auto& v) { l.resize(6, 4.0), v.resize(6, 4.0); }, false},
        {"resize down", [](auto& l, auto& v) { l.resize(1), v.resize(1); }, false},
        {"push an element of its own", [](auto& l, auto& v) { l.push_back(l[0]), v.push_back(v[0]); }, false},
        {"clear", [](auto& l, auto& v) { l.clear(), v.clear(); }, false},
        {"assign from a range", [](auto& l, auto& v) {
             const double xs[] = {1.0, 2.0, 3.0, 4.0, 5.0};
             l.assign(std::begin(xs), std::end(xs)), v.assign(std::begin(xs), std::end(xs));
         },
         false},
        {"assign its own tail",
         [](auto& l, auto& v) { l.assign(l.begin() + 2, l.end()), v.assign(v.begin() + 2, v.end()); }, false},
        {"resize past its room with an element of its own",
         [](auto& l, auto& v) { l.resize(12, l[1]), v.resize(12, v[1]); }, false},
        {"assign an element of its own past its room",
         [](auto& l, auto& v) { l.assign(25, l[2]), v.assign(25, v[2]); }, false},
        {"a list held inside moved in", [](auto& l, auto& v) { l = InlineList<double>{1.5, -0.5}, v = {1.5, -0.5}; },
         true},
        {"resize past the inside with an element of its own",
         [](auto& l, auto& v) { l.resize(3, l[0]), v.resize(3, v[0]); }, false},
    };
    InlineList<double> l;
    std::vector<double> v;
    for (const Case& c : cases) {
        c.step(l, v);
        EXPECT_EQ(contents(l), v) << c.name;
        EXPECT_GE(l.capacity(), l.size()) << c.name;
        EXPECT_EQ(l.held_inside(), c.inside) << c.name;
        EXPECT_EQ(held_inside(l), c.inside) << c.name;
    }
}

TEST(InlineList, TwoValuesAreHeldInsideAndMovesAndCopiesKeepTheValues) {
    InlineList<double> one(1, 3.5);
    InlineList<double> moved(std::move(one));
    InlineList<double> copied = moved;
    copied[0] = 4.5;
    EXPECT_TRUE(held_inside(moved) && held_inside(copied));
    EXPECT_EQ(contents(moved), std::vector<double>{3.5});
    EXPECT_EQ(contents(copied), std::vector<double>{4.5});
    EXPECT_TRUE(one.empty());
    copied.push_back(5.5);
    EXPECT_TRUE(held_inside(copied));
    copied.push_back(6.5);
    EXPECT_FALSE(held_inside(copied));
    EXPECT_EQ(contents(copied), (std::vector<double>{4.5, 5.5, 6.5}));
    EXPECT_TRUE(held_inside(InlineList<std::uint32_t>(4, 1u)));

    InlineList<double> many(5, 1.0);
    EXPECT_FALSE(held_inside(many));
    const double* heap = many.data();
    InlineList<double> taken(std::move(many));
    EXPECT_EQ(taken.data(), heap);  // a list on the heap moves its block, as a vector does
    EXPECT_TRUE(many.empty());
    many = taken;
    EXPECT_EQ(contents(many), contents(taken));
    std::swap(one, taken);
    EXPECT_EQ(contents(one), std::vector<double>(5, 1.0));
    EXPECT_TRUE(taken.empty());
}

// Its counts are 32-bit: room for more elements is refused as memory would
// be, before anything is allocated or changed.
TEST(InlineList, RoomBeyondItsCountsIsRefused) {
    InlineList<double> l{1.0, 2.0, 3.0};
    EXPECT_THROW(l.reserve(std::size_t{1} << 32), std::bad_alloc);
    EXPECT_THROW(l.resize(std::size_t{1} << 32), std::bad_alloc);
    EXPECT_EQ(contents(l), (std::vector<double>{1.0, 2.0, 3.0}));
}

#ifndef NDEBUG
// Debug builds stop at a read or removal of the last element of an empty list.
TEST(InlineListDeathTest, AnEmptyListHasNoFirstOrLastElement) {
    InlineList<double> l{1.0};
    l.pop_back();
    const InlineList<double>& seen = l;
    EXPECT_DEATH(l.pop_back(), "!empty");
    EXPECT_DEATH(l.front(), "!empty");
    EXPECT_DEATH(seen.front(), "!empty");
    EXPECT_DEATH(l.back(), "!empty");
    EXPECT_DEATH(seen.back(), "!empty");
}
#endif

TEST(InlineList, ComparesAsAVectorDoes) {
    const double nan = std::nan("");
    EXPECT_EQ(InlineList<double>({1.0, 2.0}), InlineList<double>({1.0, 2.0}));
    EXPECT_NE(InlineList<double>({1.0}), InlineList<double>({1.0, 2.0}));
    EXPECT_NE(InlineList<double>({nan}), InlineList<double>({nan}));  // NaN differs from itself
}

// The codecs write and read an inline list as the vector it stands for.
TEST(InlineList, SavedAsTheVectorItStandsFor) {
    using tamsel::codec::from_json;
    using tamsel::codec::from_msgpack;
    using tamsel::codec::to_json;
    using tamsel::codec::to_msgpack;
    for (const std::vector<double>& v : {std::vector<double>{}, std::vector<double>{0.5},
                                         std::vector<double>{1.0, -2.0, 3.25}}) {
        const InlineList<double> l(v.begin(), v.end());
        EXPECT_EQ(hex(to_msgpack(l)), hex(to_msgpack(v)));
        EXPECT_EQ(to_json(l), to_json(v));
        EXPECT_EQ(contents(from_msgpack<InlineList<double>>(to_msgpack(v))), v);
        EXPECT_EQ(contents(from_json<InlineList<double>>(to_json(v))), v);
    }
    EXPECT_EQ(hex(to_msgpack(InlineList<std::uint64_t>{7})), "91 07");
}

}  // namespace
