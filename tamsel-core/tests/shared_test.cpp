// A value shared by reference count: copies hold one block, a change through
// edit() is private to the Shared that makes it, equality is by value, and
// copies made and dropped on several threads at once leave the count right
// (the value is destroyed exactly when its last holder goes).
#include "core/base/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tamsel::Shared;

struct Cfg {
    std::vector<double> ridge = {1e-6};
    std::string name = "a";
    bool operator==(const Cfg&) const = default;
};

// Counts the live values of its type, so a test sees when a block's value
// is destroyed.
struct Tracked {
    static inline std::atomic<int> alive{0};
    int v = 0;
    explicit Tracked(int x = 0) : v(x) { ++alive; }
    Tracked(const Tracked& o) : v(o.v) { ++alive; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --alive; }
    bool operator==(const Tracked& o) const { return v == o.v; }
};

// The live values once the default's (made at its first use and kept for
// good) exists.
int alive_beyond_default() {
    const Shared<Tracked> made;
    return Tracked::alive.load();
}

TEST(Shared, CopiesHoldOneBlockAndEditChangesOnlyItsOwn) {
    const Shared<Cfg> a = Cfg{{1.0, 2.0}, "x"};
    Shared<Cfg> b = a;
    EXPECT_TRUE(b.same_block(a));
    EXPECT_EQ(&*b, &*a);
    EXPECT_EQ(b->ridge, (std::vector<double>{1.0, 2.0}));

    b.edit().ridge.push_back(3.0);
    EXPECT_FALSE(b.same_block(a));
    EXPECT_EQ(a->ridge, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(b->ridge, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(a.get().name, "x");

    // A block held by one Shared alone is changed where it is.
    const Cfg* at = &*b;
    b.edit().name = "y";
    EXPECT_EQ(&*b, at);
    EXPECT_EQ(b->name, "y");
}

TEST(Shared, EqualityIsByValueWhateverTheBlock) {
    const Shared<Cfg> a = Cfg{{1.0}, "x"};
    const Shared<Cfg> same = a;
    const Shared<Cfg> alike = Cfg{{1.0}, "x"};
    const Shared<Cfg> other = Cfg{{1.0}, "z"};
    EXPECT_TRUE(a == same);
    EXPECT_TRUE(a == alike);
    EXPECT_FALSE(a.same_block(alike));
    EXPECT_FALSE(a == other);
    EXPECT_TRUE(a != other);
    EXPECT_TRUE(Shared<Cfg>() == Shared<Cfg>(Cfg{}));
}

TEST(Shared, DefaultsShareOneBlockThatEditNeverChanges) {
    Shared<Cfg> a;
    Shared<Cfg> b;
    EXPECT_TRUE(a.same_block(b));
    EXPECT_EQ(*a, Cfg{});
    a.edit().name = "changed";
    EXPECT_FALSE(a.same_block(b));
    EXPECT_EQ(b->name, "a");
    EXPECT_EQ(Shared<Cfg>()->name, "a");
    // Dropping every holder of the default leaves it in place for the next.
    { const std::vector<Shared<Cfg>> many(100); }
    EXPECT_EQ(Shared<Cfg>()->ridge, (std::vector<double>{1e-6}));
}

TEST(Shared, AssignmentTakesTheOtherBlockOrANewOne) {
    Shared<Cfg> a = Cfg{{1.0}, "x"};
    Shared<Cfg> b = Cfg{{2.0}, "y"};
    const Cfg* held = &*a;
    const Shared<Cfg>& itself = a;
    a = itself;  // the same block: nothing changes
    EXPECT_EQ(&*a, held);
    b = a;
    EXPECT_TRUE(b.same_block(a));
    b = itself;
    EXPECT_TRUE(b.same_block(a));
    EXPECT_EQ(b->name, "x");
    // From a value: a block of its own, even when the value is equal.
    b = *a;
    EXPECT_FALSE(b.same_block(a));
    EXPECT_TRUE(b == a);
    b = Cfg{{3.0}, "w"};
    EXPECT_EQ(b->ridge, (std::vector<double>{3.0}));
    EXPECT_EQ(a->ridge, (std::vector<double>{1.0}));
}

TEST(Shared, MovesPassTheBlockOnAndTheLastHolderDestroysTheValue) {
    const int base = alive_beyond_default();
    {
        Shared<Tracked> a = Tracked(7);
        EXPECT_EQ(Tracked::alive.load(), base + 1);
        const Tracked* at = &*a;
        Shared<Tracked> b = std::move(a);
        EXPECT_EQ(&*b, at);
        Shared<Tracked> c = Tracked(8);
        c = std::move(b);
        EXPECT_EQ(Tracked::alive.load(), base + 1);  // 8 went with c's old block
        EXPECT_EQ(c->v, 7);
        a = c;  // a moved-from Shared may be assigned
        EXPECT_TRUE(a.same_block(c));
        {
            const Shared<Tracked> d = c;
            EXPECT_EQ(Tracked::alive.load(), base + 1);
        }
        EXPECT_EQ(Tracked::alive.load(), base + 1);
    }
    EXPECT_EQ(Tracked::alive.load(), base);
}

// Threads copy, assign over, move and drop Shareds of one block at once; the
// value outlives them all and goes with its last holder. A lost increment
// would destroy it early, a lost decrement never.
TEST(Shared, ConcurrentCopiesAndDropsKeepTheCountRight) {
    const int base = alive_beyond_default();
    {
        const Shared<Tracked> origin = Tracked(42);
        const Shared<Tracked> other = Tracked(43);
        constexpr int kThreads = 8;
        constexpr int kRounds = 20000;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::vector<Shared<Tracked>> held(4);
                for (int i = 0; i < kRounds; ++i) {
                    Shared<Tracked>& slot = held[static_cast<std::size_t>(i + t) % held.size()];
                    switch (i % 4) {
                        case 0: slot = origin; break;
                        case 1: slot = Shared<Tracked>(origin); break;
                        case 2: slot = (i % 8 == 2) ? other : origin; break;
                        default: {
                            Shared<Tracked> copy = slot;
                            slot = std::move(copy);
                            break;
                        }
                    }
                    if (!(slot->v == 42 || slot->v == 43 || slot.same_block(Shared<Tracked>()))) ++wrong;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(Tracked::alive.load(), base + 2);
        EXPECT_EQ(origin->v, 42);
        EXPECT_EQ(other->v, 43);
    }
    EXPECT_EQ(Tracked::alive.load(), base);
}

}  // namespace
