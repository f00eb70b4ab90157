// A default Shared, and a record that holds one, are made without an
// allocation: a codec reads every saved model into a default record first.
// Copies take no allocation either: a new group's models are copies. A
// block of a model's own costs one allocation beside its value's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/shared.hpp"
#include "core/ewridge.hpp"
#include "testing/alloc_counter.hpp"

namespace {

using tamsel::Shared;
using tamsel::testing::allocations_of;

struct Cfg {
    std::vector<double> ridge = {1e-6};
    std::string name = "a name too long for the string's own room";
};

struct Holder {
    Shared<Cfg> cfg;
    double x = 0;
};

TEST(SharedAllocations, DefaultsAndCopiesAllocateNothing) {
    { const Shared<Cfg> first; }  // the default block, made once
    { const tamsel::EwRidgeState first; }
    const long defaults = allocations_of([] {
        const std::vector<Holder> many(1000);  // one: the vector's own storage
        const Shared<Cfg> one;
        const tamsel::EwRidgeState state;
    });
    EXPECT_EQ(defaults, 1);
    const Shared<Cfg> value = Cfg{};
    const long copies = allocations_of([&] {
        Shared<Cfg> a;
        Shared<Cfg> b = value;
        Shared<Cfg> c = a;
        a = b;
        c = value;
        Shared<Cfg> d = std::move(c);
    });
    EXPECT_EQ(copies, 0);
}

// A block of its own costs one allocation for the block beside those of the
// value in it, whether made from a value or by an edit of a shared block; an
// edit of a block held alone changes it in place.
TEST(SharedAllocations, ABlockOfItsOwnIsOneAllocationBesideItsValues) {
    // A value with no heap parts of its own: the block alone.
    EXPECT_EQ(allocations_of([] { const Shared<Cfg> made{Cfg{{}, ""}}; }), 1);

    // An edit of the default block copies it: the block, the ridge list and
    // the name too long for the string's own room.
    Shared<Cfg> d;
    EXPECT_EQ(allocations_of([&] { d.edit().ridge[0] = 2.0; }), 3);
    EXPECT_EQ(allocations_of([&] { d.edit().ridge[0] = 3.0; }), 0);
    EXPECT_EQ(d->ridge[0], 3.0);
    EXPECT_EQ(Shared<Cfg>()->ridge[0], 1e-6);
}

}  // namespace
