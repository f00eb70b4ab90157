// The grid slots of a spec and their labels, and a deco spec's block names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "grelt/spec/spec.hpp"
#include "grelt/kinds/spec_facts.hpp"
#include "grelt/spec/grid.hpp"

namespace tamsel::grelt {
namespace {

// Wraps one model's JSON object in a spec with a fixed name, the target y and the features a and
// b. The feature sets and deco blocks in the tests below pick from those two names, so a model
// that uses another column needs this text changed too. The text goes through Spec::from_json
// alone, without the kinds::check_spec call that the plan tests make.
Spec checked_spec(const std::string& model) {
    return Spec::from_json(R"({"name":"s","targets":["y"],"features":["a","b"],"model":)" + model + "}");
}

using Opt = std::optional<double>;
using Set = std::optional<std::string>;

TEST(GridSlots, EveryShapeOfTheGrid) {
    struct Case {
        std::string model;
        std::vector<GridSlot> slots;
    };
    const std::string sets_ab = R"("feature_sets":[["a",["a"]],["b",["a","b"]]])";
    // An expected slot lists its ridge, its lasso penalty, its label and its feature set's name. A
    // ridge left out counts as 1e-6. An axis with one value adds nothing to the label, so ridge
    // [0.5] gives the same unlabelled slot as ridge 0.5, but a lasso path is labelled even when it
    // holds one value. A kind without a grid still has one slot, a default GridSlot.
    const Case cases[] = {
        {R"({"type":"ew_ridge"})", {{1e-6, {}, "", {}}}},
        {R"({"type":"ew_ridge","ridge":0.5})", {{0.5, {}, "", {}}}},
        {R"({"type":"ew_ridge","ridge":[0.5]})", {{0.5, {}, "", {}}}},
        {R"({"type":"ew_ridge","ridge":[0.1,1]})", {{0.1, {}, "__r0.1", {}}, {1.0, {}, "__r1", {}}}},
        {R"({"type":"ew_ridge",)" + sets_ab + "}", {{1e-6, {}, "__a", Set("a")}, {1e-6, {}, "__b", Set("b")}}},
        // Set-major: every ridge of the first set, then of the second.
        {R"({"type":"ew_ridge","ridge":[0.1,1],)" + sets_ab + "}",
         {{0.1, {}, "__a_r0.1", Set("a")},
          {1.0, {}, "__a_r1", Set("a")},
          {0.1, {}, "__b_r0.1", Set("b")},
          {1.0, {}, "__b_r1", Set("b")}}},
        {R"({"type":"ew_ridge","ridge":[2],"feature_sets":[["a",["a"]]]})", {{2.0, {}, "", Set("a")}}},
        {R"({"type":"ew_ridge","ridge":[1e-8,1e7],"feature_sets":[["a",["a"]]]})",
         {{1e-8, {}, "__r1e-8", Set("a")}, {1e7, {}, "__r1e7", Set("a")}}},
        {R"({"type":"lasso","lasso_path":[0.5]})", {{{}, 0.5, "__l0.5", {}}}},
        {R"({"type":"lasso","lasso_path":[0.5,1e-8]})", {{{}, 0.5, "__l0.5", {}}, {{}, 1e-8, "__l1e-8", {}}}},
        {R"({"type":"kalman","coef_halflife":5})", {GridSlot{}}},
        {R"({"type":"ew_cov"})", {GridSlot{}}},
        {R"({"type":"hmm","k":2,"precision_prior":1})", {GridSlot{}}},
    };
    for (const Case& c : cases) {
        const Spec s = checked_spec(c.model);
        EXPECT_EQ(kinds::grid_slots(s), c.slots) << c.model;
        std::vector<std::string> labels;
        for (const GridSlot& g : c.slots) labels.push_back(g.label);
        // The wanted labels are taken from the same slots, so slot_labels has to keep the order
        // and the count of grid_slots, empty labels included.
        EXPECT_EQ(kinds::slot_labels(s), labels) << c.model;
    }
    const auto all = spec::default_feature_set_names();
    EXPECT_EQ(std::vector<std::string_view>(all.begin(), all.end()), std::vector<std::string_view>{"all"});
}

TEST(GridSlots, DecoBlockNames) {
    // Block names come back in the order the spec lists them, x before w, not sorted.
    EXPECT_EQ(kinds::block_names(checked_spec(R"({"type":"deco","blocks":[["x",["a"]],["w",["b"]]]})")),
              (std::vector<std::string>{"x", "w"}));
    EXPECT_TRUE(kinds::block_names(checked_spec(R"({"type":"deco"})")).empty());
    // Feature sets have the same JSON shape as blocks but do not count as blocks.
    EXPECT_TRUE(kinds::block_names(checked_spec(R"({"type":"ew_ridge","feature_sets":[["x",["a"]]]})")).empty());
}

}  // namespace
}  // namespace tamsel::grelt
