// Where two records of one type part, by field: the first declared field
// whose bytes differ, named, with both values as JSON; a NaN of the same bits
// is the same value, a value of other bits is not.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/codec/field_difference.hpp"
#include "core/ewridge.hpp"

using namespace tamsel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

codec::SettingDifference field(const char* name, const char* read, const char* built) {
    return codec::SettingDifference::of_field(name, read, built);
}

struct Case {
    const char* what;
    void (*edit)(EwRidgeCfg&);
    std::optional<codec::SettingDifference> want;  // this side against the plain one
};

TEST(FieldDifference, NamesTheFirstFieldThatDiffersWithBothValues) {
    EwRidgeCfg plain;
    plain.n_features = 2;
    plain.n_targets = 1;
    plain.decay = Halflife{7200.0};
    const Case cases[] = {
        {"the same", [](EwRidgeCfg&) {}, std::nullopt},
        {"a decay", [](EwRidgeCfg& c) { c.decay = Halflife{-5.0}; },
         field("decay", R"({"Halflife":-5.0})", R"({"Halflife":7200.0})")},
        {"a decay of another variant", [](EwRidgeCfg& c) { c.decay = Lam{0.5}; },
         field("decay", R"({"Lam":0.5})", R"({"Halflife":7200.0})")},
        {"a list", [](EwRidgeCfg& c) { c.ridge = {-1.0}; }, field("ridge", "[-1.0]", "[1e-6]")},
        {"two fields: the first declared", [](EwRidgeCfg& c) { c.min_periods = 1e9; c.ridge = {2.0, 3.0}; },
         field("ridge", "[2.0,3.0]", "[1e-6]")},
        {"a NaN against a number", [](EwRidgeCfg& c) { c.decay = Halflife{kNaN}; },
         field("decay", R"({"Halflife":"nan"})", R"({"Halflife":7200.0})")},
        {"an option set", [](EwRidgeCfg& c) { c.session_shrink = 0.25; },
         field("session_shrink", "0.25", "null")},
        // operator== holds 0.0 and -0.0 equal; their bytes are not.
        {"a negative zero", [](EwRidgeCfg& c) { c.min_periods = -0.0; },
         field("min_periods", "-0.0", "0.0")},
    };
    for (const Case& c : cases) {
        EwRidgeCfg other = plain;
        c.edit(other);
        const auto got = codec::first_field_difference(other, plain);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->read_name, c.want->read_name) << c.what;
        EXPECT_EQ(got->built_name, c.want->built_name) << c.what;
        EXPECT_EQ(got->read, c.want->read) << c.what;
        EXPECT_EQ(got->built, c.want->built) << c.what;
        EXPECT_FALSE(got->instance.has_value()) << c.what;
    }
}

// Two NaNs of the same bits are one value, which operator== cannot say.
TEST(FieldDifference, ANaNOfTheSameBitsIsTheSameValue) {
    EwRidgeCfg a;
    a.decay = Halflife{kNaN};
    EwRidgeCfg b = a;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(codec::first_field_difference(a, b).has_value());
    b.decay = Halflife{-kNaN};
    ASSERT_TRUE(std::signbit(std::get<Halflife>(b.decay).value));
    const auto got = codec::first_field_difference(a, b);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->read_name, "decay");
}

}  // namespace
