// A spec's plan: its instances' labels and counts, the row width against the
// width the spec's live models write, and the link of a comparing seqtest
// spec with the refusals of a link that names no usable residual.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/bank/output/plan.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/model_build.hpp"

namespace tamsel::grelt::bank {
namespace {

// Reads the list and then checks each spec by itself. Anything thrown by either step leaves this
// function, so the tests only hand spec_plan lists that passed both.
std::vector<Spec> checked_list(const std::string& json) {
    std::vector<Spec> specs = Spec::list_from_json(json);
    for (Spec& s : specs) kinds::check_spec(s);
    return specs;
}

// The brackets make a list of exactly one element, so front() is always valid here.
Spec checked(const std::string& json) { return checked_list("[" + json + "]").front(); }

// Plans a spec as the only member of its bank. The span points at the caller's object and copies
// nothing, so that object has to live through the call. A seqtest that names other specs needs the
// full list and calls spec_plan directly.
SpecPlan plan_of(const Spec& s) { return spec_plan(s, std::span<const Spec>(&s, 1)); }

TEST(SpecPlan, InstanceLabelsRunDecayOuterGridInner) {
    struct Case {
        std::string json;
        std::vector<std::string> labels;
    };
    // Two half-lives and two ridges give 2 x 2 = 4 labels, both ridges at h10 and then both at
    // h20. The grid part is the slot's label without its leading underscores, so "__p_r0.1"
    // becomes "p_r0.1". The "@h" part appears only when there is more than one half-life, and an
    // instance with neither part is called "default".
    const Case cases[] = {
        {R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["x"],)"
         R"("halflife":[10,20]})",
         {"r0.1@h10", "r1@h10", "r0.1@h20", "r1@h20"}},
        {R"({"name":"s","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],"halflife":10})",
         {"default"}},
        {R"({"name":"s","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],"halflife":[10,20]})",
         {"@h10", "@h20"}},
        {R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["x"],)"
         R"("halflife":10})",
         {"r0.1", "r1"}},
        {R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1],"feature_sets":[["p",["a"]],["q",["b"]]]},)"
         R"("targets":["y"],"features":["a","b"],"lam":0.99})",
         {"p_r0.1", "p_r1", "q_r0.1", "q_r1"}},
        {R"({"name":"s","model":{"type":"lasso","lasso_path":[2,0.5]},"targets":["y"],"features":["x"],)"
         R"("halflife":[10,20]})",
         {"l2@h10", "l0.5@h10", "l2@h20", "l0.5@h20"}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_of(checked(c.json)).instance_labels, c.labels) << c.json;
}

TEST(SpecPlan, CountsAndTheRowWidthTheModelsWrite) {
    struct Case {
        std::string json;
        std::uint64_t decays, slots, targets, width;
    };
    // The width is that of one decay: the first case has 2 slots x 2 targets = 4 columns, not 8
    // for its two half-lives together. That product does not hold for the other kinds. The ew_cov
    // case has one slot and one target but 5 columns, and the seqtest case writes 8 columns for 2
    // targets, which is 4 a target. A kind without targets still counts one.
    const Case cases[] = {
        {R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y","z"],"features":["x"],)"
         R"("halflife":[10,20]})",
         2, 2, 2, 4},
        {R"({"name":"s","model":{"type":"rls"},"targets":["y"],"features":["x"],"lam":0.99})", 1, 1, 1, 1},
        // mean a, mean b, std a, std b, corr a b.
        {R"({"name":"s","model":{"type":"ew_cov"},"features":["a","b"],"halflife":[10,20]})", 2, 1, 1, 5},
        {R"({"name":"s","model":{"type":"kmeans","k":2},"features":["a","b"],"halflife":10})", 1, 1, 1, 3},
        {R"({"name":"s","model":{"type":"micro","eps":0.5},"features":["a","b"],"halflife":10})", 1, 1, 1, 6},
        {R"({"name":"s","model":{"type":"ew_class","classes":["u","v","w"],"precision_prior":1},"targets":["y"],"features":["a"],)"
         R"("halflife":10})",
         1, 1, 1, 4},
        {R"({"name":"s","model":{"type":"seqtest"},"targets":["y","z"],"features":[]})", 1, 1, 2, 8},
    };
    for (const Case& c : cases) {
        const Spec s = checked(c.json);
        const SpecPlan p = plan_of(s);
        EXPECT_EQ(p.n_decays, c.decays) << c.json;
        EXPECT_EQ(p.n_slots, c.slots) << c.json;
        EXPECT_EQ(p.n_targets, c.targets) << c.json;
        EXPECT_EQ(p.columns_per_decay, c.width) << c.json;
        // The index kept in the plan has to equal one computed afresh from the same spec.
        EXPECT_EQ(p.output_index, output_index(s)) << c.json;
        // This holds for the seqtest case as well: without a and b it compares nothing and has no
        // link.
        EXPECT_FALSE(p.link.has_value()) << c.json;
        // The row width names the same slots the live models fill.
        for (const Model& m : kinds::build_instances(s)) EXPECT_EQ(kinds::row_width(m), c.width) << c.json;
    }
}

// This spec has a single unlabelled slot, so its residual field is plain "resid_y". The grid spec
// below has only "resid_y__r0.1" and "resid_y__r1", which is why linking to it takes a suffix.
const std::string kM1 = R"({"name":"m1","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],"halflife":10})";
const std::string kGrid =
    R"({"name":"g","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["x"],"halflife":10})";

// The options are pasted straight after the type, so they must start with a comma or be empty. The
// name is pasted unescaped, so a caller that wants a quote or backslash in it passes the JSON
// escape.
std::string seqtest(const std::string& name, const std::string& options, const std::string& targets = R"(["y"])") {
    return R"({"name":")" + name + R"(","model":{"type":"seqtest")" + options + R"(},"features":[],"targets":)" + targets + "}";
}

TEST(SpecPlan, LinksASeqtestToTheSpecsItNames) {
    // `a` names a spec listed after it; b picks one grid instance of g.
    const std::vector<Spec> specs =
        checked_list("[" + seqtest("st", R"(,"a":"m1","b":"g","b_suffix":"__r1")") + "," + kGrid + "," + kM1 + "]");
    // The link holds positions in the list passed here. The order is st, g, m1, so a = "m1"
    // becomes 2 and b = "g" becomes 1.
    const SpecPlan p = spec_plan(specs[0], specs);
    // Stops the test if there is no link, since the next lines dereference it.
    ASSERT_TRUE(p.link.has_value());
    EXPECT_EQ(p.link->a, 2u);
    EXPECT_EQ(p.link->b, 1u);
    EXPECT_TRUE(p.second_phase());
    // The suffix picks an instance of g and gives the seqtest no grid of its own.
    EXPECT_EQ(p.instance_labels, std::vector<std::string>{"default"});
    // The compared specs and a seqtest without a and b stay in the first phase.
    const std::vector<Spec> plain = checked_list("[" + seqtest("s0", "") + "," + kM1 + "]");
    EXPECT_FALSE(spec_plan(plain[0], plain).second_phase());
    EXPECT_FALSE(spec_plan(specs[1], specs).second_phase());
}

TEST(SpecPlan, RefusesALinkWithoutTheResidualsItReads) {
    struct Case {
        std::string specs;  // the seqtest spec first
        std::string message;
    };
    const std::string cov = R"({"name":"c","model":{"type":"ew_cov"},"features":["a","b"],"halflife":10})";
    // The field looked for is "resid_", the target and that side's suffix joined, so target y with
    // a_suffix "__r1" needs "resid_y__r1". The message lists the fields the named spec does have,
    // which is an empty list for ew_cov. Within a side the targets are tried in order, and the
    // first one missing is the one reported.
    const Case cases[] = {
        {seqtest("st", R"(,"a":"mx","b":"m1")") + "," + kM1,
         R"(spec "st": seqtest a = "mx" is not a spec of this bank (the bank has ["st", "m1"]))"},
        // Side a is checked whole before side b.
        {seqtest("st", R"(,"a":"m1","b":"nope")") + "," + kM1,
         R"(spec "st": seqtest b = "nope" is not a spec of this bank (the bank has ["st", "m1"]))"},
        {seqtest("st", R"(,"a":"m1","b":"s0")") + "," + kM1 + "," + seqtest("s0", ""),
         R"(spec "st": seqtest b = "s0" is itself a seqtest and has no residuals; compare two specs that predict)"},
        {seqtest("st", R"(,"a":"m1","b":"g","a_suffix":"__r1")") + "," + kM1 + "," + kGrid,
         R"(spec "st": seqtest target "y" names no residual of a = "m1": it has no field "resid_y__r1" )"
         R"((its residual fields are ["resid_y"]); a target is the part after "resid_", and a_suffix the grid )"
         R"(part after that)"},
        // Without a suffix the grid spec has no plain "resid_y".
        {seqtest("st", R"(,"a":"m1","b":"g")") + "," + kM1 + "," + kGrid,
         R"(spec "st": seqtest target "y" names no residual of b = "g": it has no field "resid_y" )"
         R"((its residual fields are ["resid_y__r0.1", "resid_y__r1"]); a target is the part after "resid_", )"
         R"(and b_suffix the grid part after that)"},
        // The second target is the first one missing.
        {seqtest("st", R"(,"a":"m1","b":"m2")", R"(["y","w"])") + "," + kM1 + "," +
             R"({"name":"m2","model":{"type":"ew_ridge"},"targets":["y","w"],"features":["x"],"halflife":10})",
         R"(spec "st": seqtest target "w" names no residual of a = "m1": it has no field "resid_w" )"
         R"((its residual fields are ["resid_y"]); a target is the part after "resid_", and a_suffix the grid )"
         R"(part after that)"},
        {seqtest("st", R"(,"a":"c","b":"m1")") + "," + kM1 + "," + cov,
         R"(spec "st": seqtest target "y" names no residual of a = "c": it has no field "resid_y" )"
         R"((its residual fields are []); a target is the part after "resid_", and a_suffix the grid part after )"
         R"(that)"},
        // Names are quoted with their escapes.
        {seqtest(R"(s\"t)", R"(,"a":"m\\x","b":"m1")") + "," + kM1,
         R"(spec "s\"t": seqtest a = "m\\x" is not a spec of this bank (the bank has ["s\"t", "m1"]))"},
    };
    for (const Case& c : cases) {
        // This stays outside the try block. Each spec is valid alone and only the list as a whole
        // is refused, so a Refusal thrown here would be a mistake in the case and must not be
        // compared with the expected message.
        const std::vector<Spec> specs = checked_list("[" + c.specs + "]");
        try {
            (void)spec_plan(specs[0], specs);
            // Records the failure without ending the test, so the remaining cases still run.
            ADD_FAILURE() << "no refusal for " << c.specs;
        } catch (const Refusal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace tamsel::grelt::bank
