// The two assembly phases of a chunk run and the comparison between them: the
// compared field's lookup and its two refusals, the residual gaps per target
// in the comparing spec's row order, a bank of compared and comparing specs
// assembled phase by phase, and the slots a failing pass leaves alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/bank/output/plan.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "output_cells.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt::bank {
namespace {

using tamsel::testing::kNaN;

std::vector<Spec> checked_list(const std::string& json) {
    std::vector<Spec> specs = Spec::list_from_json(json);
    for (Spec& s : specs) kinds::check_spec(s);
    return specs;
}

// A float column with NaN for null.
arrow::BuiltArray floats(const std::vector<double>& values) {
    arrow::FloatColumnBuilder b(values.size());
    for (std::size_t r = 0; r < values.size(); ++r)
        if (!std::isnan(values[r])) b.store_valid(r, values[r]);
    return b.finish();
}

// An output of named float columns of one length.
SpecOutput output_of(std::vector<std::pair<std::string, std::vector<double>>> columns) {
    std::vector<arrow::BuiltField> fields;
    const auto n = columns.empty() ? 0 : static_cast<std::int64_t>(columns.front().second.size());
    for (auto& [name, values] : columns) fields.push_back({name, floats(values)});
    return arrow::struct_array(std::move(fields), n);
}

void expect_values(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(test::same_double(got[i], want[i])) << what << " at " << i << ": " << got[i];
}

// m1 and m2 predict y and w; st compares m1's grid instance __r1 with m2.
const std::string kBank =
    R"([{"name":"m1","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y","w"],"features":["x"],"halflife":10},)"
    R"({"name":"m2","model":{"type":"ew_ridge"},"targets":["y","w"],"features":["x"],"halflife":10},)"
    R"({"name":"st","model":{"type":"seqtest","a":"m1","b":"m2","a_suffix":"__r1"},"targets":["y","w"],"features":[]}])";

TEST(ComparedField, ReadsAFloatFieldWithNullsAsNaN) {
    const std::vector<Spec> specs = checked_list(kBank);
    OutputSlots slots(3);
    std::vector<arrow::BuiltField> fields;
    fields.push_back({"resid_y", floats({1.5, kNaN, -2.0})});
    arrow::FixedColumnBuilder<std::int32_t> ints(3);
    fields.push_back({"state", ints.finish()});
    slots[1] = arrow::struct_array(std::move(fields), 3);
    expect_values(check_compared_field(slots, specs[2], 1, "resid_y"), {1.5, kNaN, -2.0}, "resid_y");

    struct Case {
        std::string field;
        arrow::ErrorKind kind;
        std::string message, displayed;
    };
    const Case cases[] = {
        {"resid_q", arrow::ErrorKind::not_found,
         R"(spec "st": the compared field "resid_q" is not in the other spec's output)",
         R"(not found: spec "st": the compared field "resid_q" is not in the other spec's output)"},
        {"state", arrow::ErrorKind::compute, R"(spec "st": the compared field "state" is not a float)",
         R"(spec "st": the compared field "state" is not a float)"},
        {"resid_\"y", arrow::ErrorKind::not_found,
         R"(spec "st": the compared field "resid_\"y" is not in the other spec's output)",
         R"(not found: spec "st": the compared field "resid_\"y" is not in the other spec's output)"},
    };
    for (const Case& c : cases) {
        try {
            (void)check_compared_field(slots, specs[2], 1, c.field);
            ADD_FAILURE() << "no refusal for " << c.field;
        } catch (const arrow::InputError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.field;
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(arrow::displayed(e), c.displayed);
        }
    }
    // The other side is not assembled: a broken phase order.
    EXPECT_THROW((void)check_compared_field(slots, specs[2], 0, "resid_y"), Internal);
    EXPECT_THROW((void)check_compared_field(slots, specs[2], 7, "resid_y"), Internal);
}

TEST(ResidualGaps, BMinusAInMagnitudePerTarget) {
    const std::vector<Spec> specs = checked_list(kBank);
    OutputSlots slots(3);
    // Rows: a smaller, b smaller, a NaN, b NaN, both zero; side a has one
    // row more, which no gap reads.
    slots[0] = output_of({{"resid_y__r0.1", {9, 9, 9, 9, 9, 9}},
                          {"resid_y__r1", {0.5, -3, kNaN, 1, 0, 8}},
                          {"resid_w__r1", {1, -2, 4, 0, 0, 7}}});
    slots[1] = output_of({{"resid_y", {-2, 1, 1, kNaN, -0.0}}, {"resid_w", {-3, 1, -4, 2, 0}}});
    const std::vector<std::vector<double>> gaps = residual_gaps(specs[2], 0, 1, slots, std::nullopt);
    ASSERT_EQ(gaps.size(), 2u);
    expect_values(gaps[0], {1.5, -2, kNaN, kNaN, 0}, "y");
    expect_values(gaps[1], {2, -1, 0, 2, 0}, "w");

    // In the comparing spec's row order, group after group.
    const SpecPlan plan = spec_plan(specs[2], specs);
    const std::vector<std::vector<double>> ordered =
        resolve_comparison(specs[2], plan, slots, std::vector<std::uint64_t>{4, 1, 3, 0, 2});
    expect_values(ordered[0], {0, -2, kNaN, 1.5, kNaN}, "y in row order");
    expect_values(ordered[1], {0, -1, 2, 2, 0}, "w in row order");

    // A row order past the compared rows breaks the run's invariants.
    EXPECT_THROW((void)residual_gaps(specs[2], 0, 1, slots, std::vector<std::uint64_t>{0, 5}), Internal);
    // A missing residual is the compared field's refusal.
    OutputSlots missing(3);
    missing[0] = output_of({{"resid_y", {1}}});
    missing[1] = output_of({{"resid_y", {1}}});
    try {
        (void)residual_gaps(specs[2], 0, 1, missing, std::nullopt);
        ADD_FAILURE() << "no refusal";
    } catch (const arrow::InputError& e) {
        EXPECT_EQ(e.message(), R"(spec "st": the compared field "resid_y__r1" is not in the other spec's output)");
    }
}

TEST(ResidualGaps, OnlyALinkedSpecIsResolved) {
    const std::vector<Spec> specs = checked_list(kBank);
    const OutputSlots slots(3);
    try {
        (void)resolve_comparison(specs[2], spec_plan(specs[0], specs), slots, std::nullopt);
        ADD_FAILURE();
    } catch (const Internal& e) {
        EXPECT_EQ(e.message(), "resolved as a comparison");
    }
    SpecPlan linked = spec_plan(specs[2], specs);
    EXPECT_THROW((void)resolve_comparison(specs[0], linked, slots, std::nullopt), Internal);
}

// A block over `positions`, all valid, with each row's residual of slot k of
// instance 0 set by `resid`.
RowOutputs residual_block(const Spec& s, const SpecPlan& p, std::vector<std::uint64_t> positions,
                          const std::vector<std::vector<double>>& resid) {
    RowOutputs b = RowOutputs::make(s, p.n_decays, p.columns_per_decay, positions.size());
    b.valid.assign(positions.size(), 1);
    b.positions = std::move(positions);
    for (std::size_t k = 0; k < resid.size(); ++k)
        for (std::size_t r = 0; r < resid[k].size(); ++r) {
            b.resid[b.slot_at(0, k, r)] = resid[k][r];
            b.pred[b.slot_at(0, k, r)] = 100.0 * k + r;
        }
    return b;
}

// Each spec's storage over `height` rows, holding its blocks.
std::vector<RowOutputs> stores_of(const std::vector<Spec>& specs, std::uint64_t height,
                                  const std::vector<std::vector<const RowOutputs*>>& blocks) {
    std::vector<RowOutputs> out;
    for (std::size_t s = 0; s < blocks.size(); ++s) out.push_back(storage_of_blocks(specs[s], height, blocks[s]));
    return out;
}

TEST(AssemblyPhases, ComparedSpecsFirstThenTheComparingSpec) {
    const std::vector<Spec> specs = checked_list(kBank);
    std::vector<SpecPlan> plans;
    for (const Spec& s : specs) plans.push_back(spec_plan(s, specs));
    // Three chunk rows. m1 slots: y r0.1, y r1, w r0.1, w r1; one group.
    RowOutputs m1 = residual_block(specs[0], plans[0], {0, 1, 2}, {{9, 9, 9}, {0.5, -1, 2}, {9, 9, 9}, {1, 1, -1}});
    // m2 has two groups, rows 0 and 2 apart from row 1.
    RowOutputs m2a = residual_block(specs[1], plans[1], {0, 2}, {{-2, 3}, {0.5, 4}});
    RowOutputs m2b = residual_block(specs[1], plans[1], {1}, {{-1}, {-3}});
    std::vector<std::vector<const RowOutputs*>> blocks = {{&m1}, {&m2a, &m2b}, {}};

    OutputSlots slots(3);
    assemble_phase(specs, plans, stores_of(specs, 3, blocks), false, slots);
    ASSERT_TRUE(slots[0] && slots[1]);
    EXPECT_FALSE(slots[2]);

    // st's groups: rows 1, then 0 and 2.
    const std::vector<std::vector<double>> targets =
        resolve_comparison(specs[2], plans[2], slots, std::vector<std::uint64_t>{1, 0, 2});
    ASSERT_EQ(targets.size(), 2u);
    expect_values(targets[0], {0, 1.5, 1}, "y");   // |m2 y| - |m1 y__r1|
    expect_values(targets[1], {2, -0.5, 3}, "w");  // |m2 w| - |m1 w__r1|

    // st's own values: per target log_e_a, log_e_b, wins_a, wins_b.
    RowOutputs st = RowOutputs::make(specs[2], plans[2].n_decays, plans[2].columns_per_decay, 3);
    st.valid.assign(3, 1);
    st.positions = {0, 1, 2};
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t r = 0; r < 3; ++r) st.pred[st.slot_at(0, k, r)] = 10.0 * k + r;
    blocks[2] = {&st};
    assemble_phase(specs, plans, stores_of(specs, 3, blocks), true, slots);

    const std::vector<SpecOutput> outputs = gather_spec_outputs(std::move(slots));
    ASSERT_EQ(outputs.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
        std::vector<std::string> names;
        for (const auto& f : outputs[s].children) names.push_back(f.name);
        EXPECT_EQ(names, output_fields(specs[s])) << specs[s].name;
        EXPECT_EQ(outputs[s].length, 3);
    }
    EXPECT_EQ(outputs[2].children[5].name, "log_e_b_w");
    EXPECT_TRUE(test::same(test::cell(outputs[2].children[5].array, 2), 52.0));
    EXPECT_EQ(outputs[1].children[1].name, "resid_y");
    EXPECT_TRUE(test::same(test::cell(outputs[1].children[1].array, 1), -1.0));
}

TEST(AssemblyPhases, AChunkWithoutRowsGivesEverySpecAnOutput) {
    const std::vector<Spec> specs = checked_list(kBank);
    std::vector<SpecPlan> plans;
    for (const Spec& s : specs) plans.push_back(spec_plan(s, specs));
    const std::vector<std::vector<const RowOutputs*>> blocks(3);
    OutputSlots slots(3);
    assemble_phase(specs, plans, stores_of(specs, 0, blocks), false, slots);
    const auto targets = resolve_comparison(specs[2], plans[2], slots, std::nullopt);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_TRUE(targets[0].empty() && targets[1].empty());
    assemble_phase(specs, plans, stores_of(specs, 0, blocks), true, slots);
    const std::vector<SpecOutput> outputs = gather_spec_outputs(std::move(slots));
    ASSERT_EQ(outputs.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(outputs[s].length, 0);
        EXPECT_EQ(outputs[s].children.size(), output_fields(specs[s]).size());
    }
}

TEST(AssemblyPhases, AFailingPassChangesNoSlot) {
    const std::vector<Spec> specs = checked_list(kBank);
    std::vector<SpecPlan> plans;
    for (const Spec& s : specs) plans.push_back(spec_plan(s, specs));
    OutputSlots slots(3);
    slots[0] = output_of({{"earlier", {1, 2}}});
    slots[1] = output_of({{"earlier", {3, 4}}});
    // m2's storage holds fewer residuals than its rows.
    RowOutputs m1 = residual_block(specs[0], plans[0], {0, 1}, {});
    RowOutputs m2 = residual_block(specs[1], plans[1], {0, 1}, {});
    std::vector<RowOutputs> stores = stores_of(specs, 2, {{&m1}, {&m2}, {}});
    stores[1].resid.resize(1);
    EXPECT_THROW(assemble_phase(specs, plans, stores, false, slots), Internal);
    ASSERT_TRUE(slots[0] && slots[1]);
    EXPECT_EQ(slots[0]->children.front().name, "earlier");
    EXPECT_EQ(slots[1]->children.front().name, "earlier");
    EXPECT_FALSE(slots[2]);

    // The pass's lists must match the specs.
    EXPECT_THROW(assemble_phase(specs, plans, std::span<const RowOutputs>(stores).first(1), false, slots), Internal);
    // Every slot is filled by the time the outputs are gathered.
    try {
        (void)gather_spec_outputs(std::move(slots));
        ADD_FAILURE();
    } catch (const Internal& e) {
        EXPECT_EQ(e.message(), "every spec is assembled in one of the two phases");
    }
}

}  // namespace
}  // namespace tamsel::grelt::bank
