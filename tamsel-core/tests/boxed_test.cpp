// The heap-held optional behaves as the std::optional it stands for, in the
// room of one pointer: copies are deep and independent, copy-assignment into
// a held value keeps its storage, it converts from and to the optional, and
// get_or_make() and value() make or refuse a value that is absent.
#include "core/base/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tamsel::Boxed;
using List = std::vector<std::string>;

static_assert(sizeof(Boxed<List>) == sizeof(void*));

TEST(Boxed, ACopyHoldsItsOwnValue) {
    const Boxed<List> empty;
    const Boxed<List> empty_copy = empty;
    EXPECT_FALSE(empty_copy.has_value());

    Boxed<List> a = List{"a", "b"};
    Boxed<List> b = a;
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, (List{"a", "b"}));
    EXPECT_NE(&*b, &*a);
    b->push_back("c");
    EXPECT_EQ(*a, (List{"a", "b"}));
    EXPECT_EQ(*b, (List{"a", "b", "c"}));
}

// Every pair of held and empty, on each side of a copy-assignment.
TEST(Boxed, CopyAssignmentTakesTheValueAndKeepsAHeldOnesStorage) {
    struct Case {
        const char* name;
        std::optional<List> to;
        std::optional<List> from;
    };
    const std::vector<Case> cases = {
        {"empty from empty", std::nullopt, std::nullopt},
        {"empty from held", std::nullopt, List{"x"}},
        {"held from empty", List{"y", "z"}, std::nullopt},
        {"held from held", List{"y", "z"}, List{"x"}},
    };
    for (const Case& c : cases) {
        Boxed<List> to;
        to = c.to;
        Boxed<List> from;
        from = c.from;
        const List* storage = to ? &*to : nullptr;
        to = from;
        EXPECT_EQ(to.optional(), c.from) << c.name;
        if (c.to && c.from) {
            EXPECT_EQ(&*to, storage) << c.name;
        }
        if (to) {
            to->push_back("w");
            EXPECT_EQ(from.optional(), c.from) << c.name << ": the source is apart";
        }
    }
    Boxed<List> self = List{"s"};
    const Boxed<List>& alias = self;
    self = alias;
    EXPECT_EQ(self.optional(), List{"s"});
}

// A value assigned to a held one is written into its storage too.
TEST(Boxed, AValueAssignedOverAHeldOneKeepsItsStorage) {
    Boxed<List> b;
    b = List{"a"};
    const List* storage = &*b;
    b = List{"b", "c"};
    EXPECT_EQ(&*b, storage);
    EXPECT_EQ(*b, (List{"b", "c"}));
    b = std::nullopt;
    EXPECT_FALSE(b.has_value());
    EXPECT_EQ(b, std::nullopt);
}

TEST(Boxed, ConvertsFromAndToTheOptionalItStandsFor) {
    Boxed<List> b = List{"old"};
    b = std::optional<List>(List{"a", "b"});
    EXPECT_EQ(b.optional(), (List{"a", "b"}));
    b = std::optional<List>();
    EXPECT_FALSE(b.has_value());
    EXPECT_EQ(b.optional(), std::nullopt);
    b = std::optional<List>(List{"c"});
    EXPECT_EQ(*b, List{"c"});
}

TEST(Boxed, ComparesByValue) {
    EXPECT_EQ(Boxed<List>(), Boxed<List>());
    EXPECT_EQ(Boxed<List>(List{"a"}), Boxed<List>(List{"a"}));
    EXPECT_FALSE(Boxed<List>(List{"a"}) == Boxed<List>(List{"b"}));
    EXPECT_FALSE(Boxed<List>(List{}) == Boxed<List>());  // an empty value is still a value
    EXPECT_FALSE(Boxed<List>(List{}) == std::nullopt);
}

// get_or_make() makes a default value where there is none and otherwise
// gives the one held; value() refuses an absent value as std::optional's
// does.
TEST(Boxed, GetOrMakeMakesAnAbsentValueAndValueRefusesOne) {
    Boxed<List> b;
    const Boxed<List>& cb = b;
    EXPECT_THROW((void)b.value(), std::bad_optional_access);
    EXPECT_THROW((void)cb.value(), std::bad_optional_access);
    EXPECT_EQ(cb.value_or(List{"d"}), List{"d"});
    EXPECT_FALSE(b.has_value());

    List& made = b.get_or_make();
    EXPECT_TRUE(b.has_value());
    EXPECT_TRUE(made.empty());
    made.push_back("a");
    EXPECT_EQ(&b.get_or_make(), &made);
    EXPECT_EQ(b.get_or_make(), List{"a"});
    EXPECT_EQ(&b.value(), &made);
    EXPECT_EQ(cb.value(), List{"a"});
    EXPECT_EQ(cb.value_or(List{"d"}), List{"a"});
}

}  // namespace
