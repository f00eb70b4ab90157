// A spec's output struct as polars reads it, inside an embedded interpreter:
// the rows of a regression spec with its averaged and selected predictions
// against values written out in Python, the dtype polars gives every field
// of several kinds against the output index's dtype names, the enum of the
// withheld reasons, and a chunk of zero rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "embedded_polars.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/bank/output/plan.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/spec/spec.hpp"
#include "guard.hpp"
#include "testing/numbers.hpp"

namespace vantrel::py {
namespace {

using namespace embedded;
namespace bank = tamsel::grelt::bank;
namespace kinds = tamsel::grelt::kinds;
using tamsel::grelt::RowOutputs;
using tamsel::grelt::Spec;

using tamsel::testing::kNaN;
using tamsel::testing::kInf;

// A checked spec with its plan, as a bank of that one spec holds them.
struct Planned {
    // Declared before the plan because the constructor body checks this spec and then builds the
    // plan from it.
    Spec s;
    bank::SpecPlan p;
    explicit Planned(const std::string& json) : s(Spec::from_json(json)) {
        tamsel::grelt::kinds::check_spec(s);
        // The span of length one makes this spec the whole list of specs that the plan is made
        // against.
        p = bank::spec_plan(s, std::span<const Spec>(&s, 1));
    }
};

// Binds `got` to the spec's output read by polars as a series named "s".
void bind_output(const Spec& s, const bank::SpecPlan& p, std::uint64_t n, std::vector<const RowOutputs*> blocks) {
    // The array travels under the name holder, and each call rebinds both holder and got, so a
    // later eval reads the output bound last.
    bind("holder", holder_of({"s", bank::spec_output_array(s, p, n, blocks)}));
    exec("got = pl.Series(holder)");
}

// Fills one block by hand for two instances and two rows, places it in a chunk of three rows, and
// compares the series polars reads with rows built in Python.
TEST(SpecOutputPolars, RowsOfARegressionSpec) {
    // Two halflives make two instances, so the per-instance fields appear twice, with the suffixes
    // @h10 and @h20. The selected and averaged fields appear once per row.
    const Planned planned(R"({"name":"s","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],)"
                          R"("halflife":[10,20],"emit_drift":true,"emit_selected":true,"emit_averaged":true})");
    const auto& [s, p] = planned;
    // Chunk rows 0 and 2 are one group's; row 1 belongs to no block.
    RowOutputs b = RowOutputs::make(s, 2, 1, 2);
    // Block row i lands on chunk row positions[i], so the block's second row becomes chunk row 2
    // and chunk row 1 stays uncovered.
    b.positions = {0, 2};
    b.valid = {1, 1};
    // One entry is one block row; the index inside each array is the instance, 0 for @h10 and 1
    // for @h20.
    struct Row {
        double pred[2], resid[2], sigma[2];
        std::uint8_t drift[2];
        double n_eff[2], settled[2];
        std::uint8_t reason[2];
    };
    // NaN predictions and residuals are expected back as null. Reason 0 reads as null and a code c
    // above it as category c - 1 of the enum, so 2 gives below_min_periods. Sigma has no field
    // here, as the spec does not set emit_sigma, but @h10 has the smaller one in both rows and is
    // the instance expected as selected.
    const Row rows[] = {
        {{1.0, 2.0}, {0.5, kNaN}, {1, 2}, {1, 0}, {3, 4}, {1, 0.5}, {0, 2}},
        {{kNaN, -4.0}, {1.5, -2.5}, {1, 3}, {0, 1}, {5, 6}, {0.25, 0.75}, {1, 3}},
    };
    for (std::size_t e = 0; e < 2; ++e)
        for (std::size_t i = 0; i < 2; ++i) {
            // Per-target values go through slot_at(instance, target, row), while n_eff, settled
            // and reason have one value per instance and row and go through instance_at.
            b.pred[b.slot_at(i, 0, e)] = rows[e].pred[i];
            b.resid[b.slot_at(i, 0, e)] = rows[e].resid[i];
            b.sigma[b.slot_at(i, 0, e)] = rows[e].sigma[i];
            b.drift[b.slot_at(i, 0, e)] = rows[e].drift[i];
            b.n_eff[b.instance_at(i, e)] = rows[e].n_eff[i];
            b.settled[b.instance_at(i, e)] = rows[e].settled[i];
            b.reason[b.instance_at(i, e)] = rows[e].reason[i];
        }
    // Lists are put by instance and block row. The infinity is expected back as a null inside the
    // list, [1.0, None], not as a null list.
    put_list(b.coef[0], 0, {1.0, kInf});
    put_list(b.coef[1], 1, {2.0});
    // An empty list that was put must read as [], while a list never put, such as this instance's
    // in the second block row, must read as null.
    put_list(b.support_coef[0], 0, {});
    put_list(b.support_coef[1], 0, {0.5});
    bind_output(s, p, 3, {&b});
    // The expected average in row 0 weighs 1.0 by 1 and 2.0 by exp(-3), about 1.047; the small
    // tolerance leaves room for rounding there. The name ok is set last, so it exists only when
    // the assertion has passed.
    exec(R"(
import math
from polars.testing import assert_series_equal
reasons = pl.Enum(["below_min_settled_frac", "below_min_periods", "above_max_error_inflation"])
one = {"pred_y": pl.Float64, "resid_y": pl.Float64, "drift_y": pl.Boolean, "n_eff": pl.Float64,
       "settled_frac": pl.Float64, "withheld_reason": reasons, "coef": pl.List(pl.Float64),
       "support_coef": pl.List(pl.Float64)}
fields = {k + h: v for h in ["@h10", "@h20"] for k, v in one.items()}
fields.update({"pred_y__selected": pl.Float64, "selected_y": pl.String, "pred_y__averaged": pl.Float64})
e3 = math.exp(-3)
row0 = {"pred_y@h10": 1.0, "resid_y@h10": 0.5, "drift_y@h10": True, "n_eff@h10": 3.0, "settled_frac@h10": 1.0,
        "withheld_reason@h10": None, "coef@h10": [1.0, None], "support_coef@h10": [],
        "pred_y@h20": 2.0, "resid_y@h20": None, "drift_y@h20": False, "n_eff@h20": 4.0, "settled_frac@h20": 0.5,
        "withheld_reason@h20": "below_min_periods", "coef@h20": None, "support_coef@h20": [0.5],
        "pred_y__selected": 1.0, "selected_y": "@h10", "pred_y__averaged": (1 + 2 * e3) / (1 + e3)}
row1 = {k: None for k in fields}
# The selected instance's prediction is NaN: no selection; the average
# takes the one instance left.
row2 = {"pred_y@h10": None, "resid_y@h10": 1.5, "drift_y@h10": False, "n_eff@h10": 5.0, "settled_frac@h10": 0.25,
        "withheld_reason@h10": "below_min_settled_frac", "coef@h10": None, "support_coef@h10": None,
        "pred_y@h20": -4.0, "resid_y@h20": -2.5, "drift_y@h20": True, "n_eff@h20": 6.0, "settled_frac@h20": 0.75,
        "withheld_reason@h20": "above_max_error_inflation", "coef@h20": [2.0], "support_coef@h20": None,
        "pred_y__selected": None, "selected_y": None, "pred_y__averaged": -4.0}
want = pl.Series("s", [row0, row1, row2], dtype=pl.Struct(fields))
assert_series_equal(got, want, check_exact=False, rtol=1e-15)
ok = True
)");
    // Struct dtypes compare field names and order as well as types. A Python comparison yields the
    // True or False singleton, so comparing pointers is enough.
    EXPECT_EQ(eval("got.dtype == want.dtype").get(), Py_True) << text_of(eval("got.dtype").get());
    EXPECT_EQ(eval("ok").get(), Py_True);
    // A row no block covers is a struct of nulls, not a null struct.
    EXPECT_EQ(text_of(eval("got.null_count()").get()), "0");
}

// Takes the plan's output index as the reference and checks that polars sees the same fields, in
// the same order, with the same dtypes, for specs of several model types.
TEST(SpecOutputPolars, EveryFieldHasTheDtypeOfItsIndexEntry) {
    const char* const specs[] = {
        R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["x"],"halflife":10,)"
        R"("emit_sigma":true,"emit_metrics":true,"conformal":0.8,"resid_quantiles":[0.5],"emit_drift":true,)"
        R"("emit_selected":true,"emit_averaged":true})",
        R"({"name":"s","model":{"type":"lasso","lasso_path":[2,1]},"targets":["y"],"features":["x"],"halflife":10})",
        R"({"name":"s","model":{"type":"micro","eps":0.5},"features":["a","b"],"lam":0.9})",
        R"({"name":"s","model":{"type":"kmeans","k":2},"features":["a"],"halflife":[10,20]})",
        R"({"name":"s","model":{"type":"ew_class","classes":["u","v"],"precision_prior":1},"targets":["y"],)"
        R"("features":["a"],"halflife":10})",
        R"({"name":"s","model":{"type":"ew_cov"},"features":["a","b"],"halflife":10})",
        R"({"name":"s","model":{"type":"seqtest"},"targets":["y"],"features":[]})",
    };
    for (const char* json : specs) {
        const Planned planned(json);
        const auto& [s, p] = planned;
        // A plan may give zero columns per decay; the block is still made with at least one.
        RowOutputs b = RowOutputs::make(s, p.n_decays, std::max<std::uint64_t>(p.columns_per_decay, 1), 2);
        b.positions = {0, 1};
        // Both chunk rows are covered, but the second is marked as not valid, so the dtypes are
        // read from a mix of the two.
        b.valid = {1, 0};
        for (double& v : b.pred) v = 1.0;
        bind_output(s, p, 2, {&b});
        PyRef names = eval("[polars_name(got.struct.field(f)) for f in got.struct.fields]");
        std::vector<std::string> got, want, fields;
        // PyList_GET_ITEM lends its reference, so names must stay alive while its entries are
        // read.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) got.push_back(text_of(PyList_GET_ITEM(names.get(), i)));
        for (const kinds::OutputEntry& e : p.output_index) {
            want.emplace_back(kinds::dtype_name(e.dtype));
            fields.push_back(e.field);
        }
        // Comparing whole vectors also catches a missing, extra or reordered field, and the JSON
        // text tells which spec failed.
        EXPECT_EQ(got, want) << json;
        PyRef polars_fields = eval("got.struct.fields");
        std::vector<std::string> read;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(polars_fields.get()); ++i)
            read.push_back(text_of(PyList_GET_ITEM(polars_fields.get(), i)));
        EXPECT_EQ(read, fields) << json;
        // Every withheld_reason field is the one enum over the three reasons.
        exec(R"(
reasons = pl.Enum(["below_min_settled_frac", "below_min_periods", "above_max_error_inflation"])
enums = [f for f in got.struct.fields if f.startswith("withheld_reason")]
same = all(got.struct.field(f).dtype == reasons for f in enums) and len(enums) > 0
)");
        // The seqtest spec has no withheld_reason field: all() over nothing is true, so the length
        // test is what turns the result to False there.
        EXPECT_EQ(eval("same").get(), s.model.is<tamsel::grelt::options::SeqTest>() ? Py_False : Py_True) << json;
    }
}

// With no rows and no blocks, the names and dtypes can come only from the spec and its plan.
TEST(SpecOutputPolars, NoRowsKeepEveryField) {
    const Planned planned(R"({"name":"s","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],)"
                          R"("halflife":10,"emit_sigma":true})");
    const auto& [s, p] = planned;
    bind_output(s, p, 0, {});
    EXPECT_EQ(text_of(eval("len(got)").get()), "0");
    // The text is Python's own rendering of the list, so order and spelling must match exactly. A
    // single halflife leaves the names without an @h suffix.
    EXPECT_EQ(text_of(eval("got.struct.fields").get()),
              "['pred_y', 'resid_y', 'sigma_y', 'n_eff', 'settled_frac', 'withheld_reason', 'coef', 'support_coef']");
    // The enum must carry its three categories even though no row uses one.
    EXPECT_EQ(eval("got.struct.field('withheld_reason').dtype == pl.Enum(['below_min_settled_frac', "
                   "'below_min_periods', 'above_max_error_inflation'])")
                  .get(),
              Py_True);
}

}  // namespace
}  // namespace vantrel::py
