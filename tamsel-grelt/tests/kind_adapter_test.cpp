// The one dispatch from a spec's kind to its adapter, and the adapter facts
// that more than one layer asks for.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "checked_spec.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::kinds {
namespace {

// The word of the kind that the adapter with_adapter reaches for kind I is
// wired to, by what it reads a spec's options as: its options record names
// its kind, and is the record the registry's kind I keeps. An adapter that
// takes another kind's options, or a dispatch out of step with the
// registry's order, gives another word here.
template <std::size_t... I>
std::array<std::string_view, sizeof...(I)> options_kinds(std::index_sequence<I...>) {
    return {with_adapter(static_cast<kinds::Kind>(I), []<class A>() -> std::string_view {
        using Own = typename options::OptionsOf<static_cast<kinds::Kind>(I)>::type;
        if (!std::is_same_v<typename A::Options, Own>) return "(a record that is not the kind's own)";
        return kinds::info(A::Options::spec_kind).word;
    })...};
}

TEST(KindAdapter, EachKindReachesItsOwnAdapter) {
    const auto reached = options_kinds(std::make_index_sequence<kinds::kKindCount>{});
    for (std::size_t k = 0; k < reached.size(); ++k) EXPECT_EQ(reached[k], kinds::kKinds[k].word);
}

TEST(KindAdapter, AResultComesBackWholeAndAVoidCallRuns) {
    const std::vector<std::string> words = with_adapter(kinds::Kind::Deco, []<class A>() {
        return std::vector<std::string>{std::string(kinds::info(kinds::Kind::Deco).word), "x"};
    });
    EXPECT_EQ(words, (std::vector<std::string>{"deco", "x"}));
    int called = 0;
    with_adapter(kinds::Kind::Bocpd, [&]<class A>() { ++called; });
    EXPECT_EQ(called, 1);
}

using tamsel::testing::checked_spec;

struct FactCase {
    const char* spec;
    bool labels;
    bool reads_targets;
    std::optional<Arms> arms;
};

class KindFacts : public ::testing::TestWithParam<FactCase> {};

TEST_P(KindFacts, LabelsTargetsAndArms) {
    const FactCase& c = GetParam();
    const Spec s = checked_spec(c.spec);
    EXPECT_EQ(takes_labels(s), c.labels);
    if (c.labels) {
        EXPECT_EQ(*label_classes(s), (std::vector<std::string>{"up", "down"}));
    }
    EXPECT_EQ(reads_targets(s), c.reads_targets);
    EXPECT_EQ(arms(s), c.arms);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindFacts,
    ::testing::Values(
        FactCase{R"({"name":"r","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":5})", false,
                 true, std::nullopt},
        FactCase{R"({"name":"c","model":{"type":"ew_class","classes":["up","down"],"precision_prior":1},)"
                 R"("targets":["y"],"features":["a"],"halflife":5})",
                 true, true, std::nullopt},
        // A seqtest tests its own targets' signs unless it is linked to two specs.
        FactCase{R"({"name":"t","model":{"type":"seqtest"},"targets":["y"],"features":[]})", false, true,
                 std::nullopt},
        FactCase{R"({"name":"t","model":{"type":"seqtest","a":"p","b":"q","b_suffix":"__r1"},)"
                 R"("targets":["y"],"features":[]})",
                 false, false, Arms{"p", "", "q", "__r1"}}));

}  // namespace
}  // namespace tamsel::grelt::kinds
