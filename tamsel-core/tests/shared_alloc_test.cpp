// A default Shared, and a record that holds one, are made without an
// allocation: a codec reads every saved model into a default record first.
// Copies take no allocation either: a new group's models are copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/shared.hpp"
#include "core/ewridge.hpp"
#include "testing/alloc_counter.hpp"

namespace {

using tamsel::Shared;
using tamsel::testing::g_allocs;

struct Cfg {
    std::vector<double> ridge = {1e-6};
    std::string name = "a name too long for the string's own room";
};

struct Holder {
    Shared<Cfg> cfg;
    double x = 0;
};

// The allocations `make` makes (counted before a check can allocate).
template <class Make>
long allocations(Make make) {
    const long before = g_allocs.load();
    make();
    return g_allocs.load() - before;
}

TEST(SharedAllocations, DefaultsAndCopiesAllocateNothing) {
    { const Shared<Cfg> first; }  // the default block, made once
    { const tamsel::EwRidgeState first; }
    const long defaults = allocations([] {
        const std::vector<Holder> many(1000);  // one: the vector's own storage
        const Shared<Cfg> one;
        const tamsel::EwRidgeState state;
    });
    EXPECT_EQ(defaults, 1);
    const Shared<Cfg> value = Cfg{};
    const long copies = allocations([&] {
        Shared<Cfg> a;
        Shared<Cfg> b = value;
        Shared<Cfg> c = a;
        a = b;
        c = value;
        Shared<Cfg> d = std::move(c);
    });
    EXPECT_EQ(copies, 0);
    // A block from a value is one allocation beside the value's own.
    EXPECT_EQ(allocations([] { const Shared<Cfg> made{Cfg{{}, ""}}; }), 1);

    // An edit of a shared block copies it; of its own block, nothing.
    Shared<Cfg> d;
    const long shared_edit = allocations([&] { d.edit().ridge[0] = 2.0; });
    EXPECT_GT(shared_edit, 0);
    const long own_edit = allocations([&] { d.edit().ridge[0] = 3.0; });
    EXPECT_EQ(own_edit, 0);
    EXPECT_EQ(Shared<Cfg>()->ridge[0], 1e-6);
}

}  // namespace
