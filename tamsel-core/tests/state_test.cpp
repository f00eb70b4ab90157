/*
 * Checks how a saved state is opened, how the saved kinds are named and how numbers are put into
 * messages. A state pairs a schema version with a variant of records; saved_record checks the
 * version, then compares the record held with the kind asked for, and hands the record over if
 * both fit. Small numbered types take the place of real records, so a record's place in the
 * variant decides its kind.
 */
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/num/float_text.hpp"

namespace {

using namespace tamsel;

// Stand-ins for the 21 saved records, in the saved order.
template <int I>
struct Rec {
    // The value repeats the place in the variant, so a test can tell which record came back.
    int value = I;
};
using TestModelState =
    std::variant<Rec<0>, Rec<1>, Rec<2>, Rec<3>, Rec<4>, Rec<5>, Rec<6>, Rec<7>, Rec<8>, Rec<9>,
                 Rec<10>, Rec<11>, Rec<12>, Rec<13>, Rec<14>, Rec<15>, Rec<16>, Rec<17>,
                 Rec<18>, Rec<19>, Rec<20>>;

// Catches StateError alone; another exception escapes and fails the test.
std::string refusal(auto&& f) {
    try {
        f();
    } catch (const StateError& e) {
        return e.what();
    }
    return "(no refusal)";
}

TEST(State, VersionThenKindThenRecord) {
    // Place 9 is pa, so asking for EwRidge is wrong on both counts, and the version message wins.
    const State<TestModelState> pa{13, Rec<9>{}};
    // The version is checked before the kind.
    EXPECT_EQ(refusal([&] { saved_record<kinds::SavedKind::EwRidge>(pa); }),
              "state schema version 13 not supported (current: 19)");
    EXPECT_EQ(refusal([&] { saved_record<kinds::SavedKind::Pa>(State<TestModelState>{20, Rec<9>{}}); }),
              "state schema version 20 not supported (current: 19)");
    // 14 and 19 are the accepted ends; 13 and 20 are refused above.
    for (std::uint32_t v : {14u, 19u}) {
        const State<TestModelState> s{v, Rec<9>{}};
        EXPECT_EQ(refusal([&] { saved_record<kinds::SavedKind::EwRidge>(s); }),
                  "state is for a different model: expected ew_ridge, found pa");
        EXPECT_EQ(saved_record<kinds::SavedKind::Pa>(s).value, 9);
    }
    const State<TestModelState> acc{19, Rec<0>{}};
    EXPECT_EQ(refusal([&] { saved_record<kinds::SavedKind::Robust>(acc); }),
              "state is for a different model: expected robust, found ew_cov_accumulator");
    EXPECT_EQ(StateError::invalid("pa: the coefficients have the wrong shape").what(),
              std::string("invalid state: pa: the coefficients have the wrong shape"));
    EXPECT_EQ(StateError::invalid("x").kind, StateError::Kind::Invalid);
}

TEST(State, KindNamesFollowTheSavedOrder) {
    EXPECT_EQ(saved_kind_name(kinds::SavedKind::EwCov), "ew_cov_accumulator");
    EXPECT_EQ(saved_kind_name(kinds::SavedKind::EwCovModel), "ew_cov");
    EXPECT_EQ(saved_kind_name(kinds::SavedKind::Bocpd), "bocpd");
    // Both tables are indexed by the enumerator's number, so they must keep the same order.
    EXPECT_EQ(kinds::kSavedVariants[static_cast<int>(kinds::SavedKind::CorrChange)], "CorrChange");
    EXPECT_EQ(kinds::kSavedNames[static_cast<int>(kinds::SavedKind::KMeans)], "kmeans");
}

TEST(FloatText, MessageForm) {
    struct Case { double v; const char* text; };
    // Exponents are written out in full, and negative zero keeps its sign.
    const Case cases[] = {
        {1.0, "1"}, {1e-4, "0.0001"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"}, {123456.789, "123456.789"}, {0.0, "0"}, {-0.0, "-0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text);
}

}  // namespace
