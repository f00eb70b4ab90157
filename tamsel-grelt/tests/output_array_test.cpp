// A spec's output struct built from hand-made row blocks: every field of a
// regression spec with every diagnostic against the buffers it names, the
// averaged and selected predictions against closed forms, the model values
// of the other kinds with their integer, flag and label conversions, the
// enum metadata, zero rows, no blocks, the parallel build, outputs of many
// tiles, and blocks that break the layout.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "checked_spec.hpp"
#include "core/base/error.hpp"
#include "grelt/bank/output/field_array.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/bank/output/plan.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/spec/spec.hpp"
#include "output_cells.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt::bank {
namespace {

using test::Cell;
using test::List;
using test::Null;

using tamsel::testing::kNaN;
using tamsel::testing::kInf;

using tamsel::testing::checked_spec;

// The bank list is a span of length one over the caller's own object, so the spec is planned as
// the only spec of its bank and nothing is copied to build the list.
SpecPlan plan_of(const Spec& s) { return spec_plan(s, std::span<const Spec>(&s, 1)); }

// A block of the spec's stream covering `positions`, `width` slots wide.
RowOutputs block(const Spec& s, const SpecPlan& p, std::uint64_t width, std::vector<std::uint64_t> positions,
                 std::vector<std::uint8_t> valid) {
    // The width is a parameter of its own instead of being taken from the plan, so a test can
    // build a block wider than `p.columns_per_decay`. The buffers are sized from the number of
    // positions, so `valid` needs one byte per position too.
    RowOutputs b = RowOutputs::make(s, p.n_decays, width, positions.size());
    b.positions = std::move(positions);
    b.valid.assign(valid.begin(), valid.end());
    return b;
}

// Every buffer of a block filled from a seeded sequence: numbers with NaN
// and infinities among them, drift bytes 0 and 1, reason codes 0 to 4 (4 is
// no reason), and lists of zero to two elements or none.
void fill(RowOutputs& b, std::uint64_t seed) {
    // The sequence depends on nothing but the seed and the order of the draws, so the same seed on
    // a block of the same shape gives the same contents on each run.
    std::uint64_t x = seed * 7919 + 1;
    const auto next = [&] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Drops the low 33 bits. In a generator modulo 2^64 the low bits have short periods: with
        // this odd factor and odd increment the lowest bit flips at every step, and `next() % 2`
        // would merely alternate.
        return x >> 33;
    };
    // The list order is the draw order, so moving a buffer within it changes the value every later
    // buffer gets for a given seed.
    for (RowBuffer<double>* buf : {&b.pred, &b.resid, &b.sigma, &b.resid_z, &b.autocorr, &b.metrics, &b.conformal,
                                     &b.resid_q, &b.n_eff, &b.lam_selected, &b.settled, &b.inflation})
        for (double& v : *buf) {
            const auto r = next();
            // The test for 13 comes first, so a multiple of both 13 and 17 gives NaN. The rest are
            // finite values from -20 to 79.99: r = 1234 gives 12.34 - 20 = -7.66. Sigmas drawn
            // here can therefore be negative.
            v = r % 13 == 0 ? kNaN : r % 17 == 0 ? -kInf : static_cast<double>(r % 10000) / 100.0 - 20.0;
        }
    for (std::uint8_t& v : b.drift) v = static_cast<std::uint8_t>(next() % 2);
    // Codes 0 and 4 both have to come out as null, which `reason_cell` expects; 1 to 3 have names.
    for (std::uint8_t& v : b.reason) v = static_cast<std::uint8_t>(next() % 5);
    for (std::vector<CarriedLists>* lists : {&b.coef, &b.support_coef})
        for (CarriedLists& rows : *lists)
            for (std::size_t e = 0; e < b.rows(); ++e) {
                // One draw decides the whole list: a multiple of 4 leaves the row without a list,
                // `r % 3` is the length, and a second element turns infinite when r is a multiple
                // of 5. So r = 5 gives {5, inf}, r = 6 an empty list and r = 8 none at all.
                const auto r = next();
                if (r % 4 == 0) continue;
                std::vector<double> row;
                for (std::uint64_t k = 0; k < r % 3; ++k) row.push_back(k == 1 && r % 5 == 0 ? kInf : double(r % 97));
                // An empty `row` is still stored, which keeps "a list of no elements" apart from
                // "no list" in what the tests compare.
                put_list(rows, e, std::move(row));
            }
}

// Rows 0 to 5 as two filled stretches of four slots: rows 0 to 2 valid as
// `first_valid` says, rows 3 to 5 all valid.
std::pair<RowOutputs, RowOutputs> two_stretches(const Spec& s, const SpecPlan& p, std::vector<std::uint8_t> first_valid,
                                                std::uint64_t seed) {
    // The four slots match the row width of a spec with two targets and two ridge values.
    // Positions run on from the first block to the second, so together they cover rows 0 to 5
    // without a gap.
    std::pair<RowOutputs, RowOutputs> out{block(s, p, 4, {0, 1, 2}, std::move(first_valid)),
                                          block(s, p, 4, {3, 4, 5}, {1, 1, 1})};
    fill(out.first, seed);
    // A different seed for the second block gives it other contents, so rows read from the wrong
    // block show up as differences.
    fill(out.second, seed + 1);
    return out;
}

// A field's expected cell at a covered, valid block row.
using Getter = std::function<Cell(const RowOutputs&, std::size_t)>;

// NaN and both infinities become null; a finite value goes through unchanged, with no rounding.
Cell finite_or_null(double v) { return std::isfinite(v) ? Cell(v) : Cell(Null{}); }

// Reads one value per row from a member buffer at an index the layout gives.
Getter floats(RowBuffer<double> RowOutputs::*buf, std::function<std::size_t(const RowOutputs&, std::size_t)> at) {
    // Captures by value because the getter is stored in a map and called long after this function
    // has returned. The index is asked of the block at call time, so one getter serves blocks of
    // any width and row count.
    return [=](const RowOutputs& b, std::size_t e) { return finite_or_null((b.*buf)[at(b, e)]); };
}

// A missing list is a null cell, while a stored empty list stays a list. Elements that are not
// finite become null inside the list and keep their place: {1, inf} gives [1, null], of length
// two.
Cell list_cell(std::optional<std::span<const double>> l) {
    if (!l) return Null{};
    List out;
    for (double v : *l) out.push_back(std::isfinite(v) ? std::optional(v) : std::nullopt);
    return out;
}

Cell reason_cell(std::uint8_t code) {
    static const char* const kNames[] = {"below_min_settled_frac", "below_min_periods", "above_max_error_inflation"};
    // The range test has to come before the lookup, as code 0 would index before the table and
    // code 4 past its end. Code 2, for example, reads entry 1, `below_min_periods`.
    if (code < 1 || code > 3) return Null{};
    return std::string(kNames[code - 1]);
}

// One candidate instance of a target's averaged and selected predictions.
struct Candidate {
    // Where an instance stands in the candidate vector matters too, since ties between equal
    // sigmas go to the earlier one.
    double sigma, pred;
    std::string label;
};

// The selected instance: the first of the smallest finite sigmas.
std::pair<Cell, Cell> reference_selected(const std::vector<Candidate>& c) {
    const Candidate* best = nullptr;
    // The strict comparison keeps the earlier of two equal sigmas: {2, 1, 1, 3} picks the second
    // instance. The prediction is not looked at here, so an instance can win on its sigma even
    // though its prediction is NaN.
    for (const Candidate& x : c)
        if (std::isfinite(x.sigma) && (!best || x.sigma < best->sigma)) best = &x;
    // When the winner has no finite prediction both cells are null, with no move to the next best
    // sigma. Prediction and label are thus null together or set together.
    if (!best || !std::isfinite(best->pred)) return {Null{}, Null{}};
    return {best->pred, best->label};
}

// Weighs each instance by exp(-eta * (sigma^2 / m - 1)), m being the smallest squared sigma. With
// eta 1, sigmas 1 and 2 weigh 1 and exp(-3). Needs a finite eta, because infinity times the best
// instance's 0 is NaN.
Cell reference_averaged(const std::vector<Candidate>& c, double eta) {
    std::vector<Candidate> kept;
    // An instance needs both numbers finite to take part, so one with a NaN prediction does not
    // set the minimum either. `reference_selected` differs here, as it filters by sigma alone.
    for (const Candidate& x : c)
        if (std::isfinite(x.sigma) && std::isfinite(x.pred)) kept.push_back(x);
    if (kept.empty()) return Null{};
    double m = kInf;
    for (const Candidate& x : kept) m = std::min(m, x.sigma * x.sigma);
    double num = 0, den = 0;
    for (const Candidate& x : kept) {
        // With a smallest sigma of 0 the ratio would divide by zero, so the instances with sigma 0
        // get weight 1 and the others 0, which gives the plain mean of the former.
        const double w = m > 0 ? std::exp(-eta * std::max(0.0, x.sigma * x.sigma / m - 1.0)) : (x.sigma == 0 ? 1.0 : 0.0);
        num += w * x.pred;
        den += w;
    }
    // Written as a negation so that a NaN sum of weights also ends in null.
    if (!(den > 0)) return Null{};
    return num / den;
}

// The names a regression spec's fields are built from: decay labels (the
// instances), grid labels and targets (the slots within one).
struct Grid {
    // The order of each list is the order of the slots in the buffers. A spec without a grid needs
    // one empty slot label, {""}, because an empty list would give no per-slot fields at all.
    std::vector<std::string> decays, slots, targets, quantiles;
    double eta = 1.0;
};

// Every field of a regression spec with every diagnostic, from what its name
// says: kind, target, grid label and decay label.
std::map<std::string, Getter> regression_expectations(const Grid& g) {
    // Maps field names to getters. A getter is meant for covered, valid block rows only;
    // `expect_output` supplies null for the others before calling it.
    std::map<std::string, Getter> want;
    const std::size_t S = g.slots.size(), T = g.targets.size();
    for (std::size_t i = 0; i < g.decays.size(); ++i) {
        const std::string& d = g.decays[i];
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t j = 0; j < S; ++j) {
                // Within an instance the targets are the outer order and the grid labels the inner
                // one. With two grid labels, target z (t = 1) and `__r0.1` (j = 0) give k = 2, so
                // `pred_z__r0.1@h20` reads slot 2 of instance 1.
                const std::size_t k = t * S + j;
                const std::string tail = g.targets[t] + g.slots[j] + d;
                // Takes the flat index from the block rather than from S and T, since a block may
                // be wider than the S * T slots that the names use.
                const auto slot = [=](const RowOutputs& b, std::size_t e) { return b.slot_at(i, k, e); };
                const std::pair<const char*, RowBuffer<double> RowOutputs::*> slotted[] = {
                    {"pred_", &RowOutputs::pred},       {"resid_", &RowOutputs::resid},
                    {"sigma_", &RowOutputs::sigma},     {"resid_z_", &RowOutputs::resid_z},
                    {"autocorr_", &RowOutputs::autocorr}, {"error_inflation_", &RowOutputs::inflation}};
                // These six buffers share one layout, so one index function serves them all and
                // only the name prefix and the member pointer differ.
                for (const auto& [kind, buf] : slotted) want[kind + tail] = floats(buf, slot);
                const char* const conformal[] = {"lo_", "hi_", "coverage_"};
                const char* const metrics[] = {"ic_", "r2_", "hit_rate_"};
                // `w` is the part within a triple, so the order of the two name arrays above is
                // the order of the parts in the buffers: part 1 of `conformal` is `hi_`, and part
                // 1 of `metrics` is `r2_`.
                for (std::size_t w = 0; w < 3; ++w) {
                    const auto triple = [=](const RowOutputs& b, std::size_t e) { return b.triple_at(i, w, k, e); };
                    want[conformal[w] + tail] = floats(&RowOutputs::conformal, triple);
                    want[metrics[w] + tail] = floats(&RowOutputs::metrics, triple);
                }
                // The quantile label goes between the prefix and the target, as in
                // `absresid_q0.5_y__r0.1@h10`, while its index picks the part of `resid_q`.
                for (std::size_t q = 0; q < g.quantiles.size(); ++q)
                    want["absresid_q" + g.quantiles[q] + "_" + tail] =
                        floats(&RowOutputs::resid_q,
                               [=](const RowOutputs& b, std::size_t e) { return b.resid_q_at(i, q, k, e); });
                want["drift_" + tail] = [=](const RowOutputs& b, std::size_t e) {
                    return Cell(b.drift[b.slot_at(i, k, e)] == 1);
                };
            }
        // n_eff keeps a valid row's value even when it is not finite.
        want["n_eff" + d] = [=](const RowOutputs& b, std::size_t e) { return Cell(b.n_eff[b.instance_at(i, e)]); };
        want["settled_frac" + d] =
            floats(&RowOutputs::settled, [=](const RowOutputs& b, std::size_t e) { return b.instance_at(i, e); });
        want["withheld_reason" + d] = [=](const RowOutputs& b, std::size_t e) {
            return reason_cell(b.reason[b.instance_at(i, e)]);
        };
        // Lists are held per instance, so the name carries the decay label but no target or grid
        // label.
        want["coef" + d] = [=](const RowOutputs& b, std::size_t e) { return list_cell(find_list(b.coef[i], e)); };
        want["support_coef" + d] = [=](const RowOutputs& b, std::size_t e) { return list_cell(find_list(b.support_coef[i], e)); };
    }
    for (std::size_t t = 0; t < T; ++t) {
        // Lists the candidates with the decay as the outer loop and the grid slot as the inner
        // one. The selection breaks ties by this order, so swapping the loops would change the
        // selected label. The capture copies the whole `Grid`, so the getters do not depend on the
        // caller's object living on.
        const auto candidates = [=](const RowOutputs& b, std::size_t e) {
            std::vector<Candidate> c;
            for (std::size_t i = 0; i < g.decays.size(); ++i)
                for (std::size_t j = 0; j < S; ++j) {
                    // Drops the two leading underscores of the grid label: `__r0.1` and `@h10`
                    // give `r0.1@h10`. The test for an empty label is needed because `substr(2)`
                    // on an empty string throws. With neither a grid nor a decay label the name is
                    // `default`.
                    std::string label = g.slots[j].substr(g.slots[j].empty() ? 0 : 2) + g.decays[i];
                    const std::size_t at = b.slot_at(i, t * S + j, e);
                    c.push_back({b.sigma[at], b.pred[at], label.empty() ? "default" : label});
                }
            return c;
        };
        const std::string& y = g.targets[t];
        want["pred_" + y + "__selected"] = [=](const RowOutputs& b, std::size_t e) {
            return reference_selected(candidates(b, e)).first;
        };
        want["selected_" + y] = [=](const RowOutputs& b, std::size_t e) {
            return reference_selected(candidates(b, e)).second;
        };
        want["pred_" + y + "__averaged"] = [=](const RowOutputs& b, std::size_t e) {
            return reference_averaged(candidates(b, e), g.eta);
        };
    }
    return want;
}

// Gives the Arrow C data interface format of each field type. `U` and `+L` are the string and list
// forms with 64-bit offsets. `Reason` has the format of an unsigned 32-bit integer, and its names
// are checked through the metadata.
const char* format_of(kinds::FieldType t) {
    switch (t) {
        case kinds::FieldType::Float64: return "g";
        case kinds::FieldType::Boolean: return "b";
        case kinds::FieldType::Int32: return "i";
        case kinds::FieldType::Int64: return "l";
        case kinds::FieldType::String: return "U";
        case kinds::FieldType::ListFloat64: return "+L";
        case kinds::FieldType::Reason: return "I";
    }
    // Reached only by a value outside the cases above; as it is no valid format, the comparison in
    // `expect_output` then fails.
    return "?";
}

// Each name is preceded by its length in bytes and a semicolon, with nothing between entries:
// `below_min_periods` has 17 letters and underscores. A renamed reason needs a new length as well,
// and the order has to match `kNames` in `reason_cell`.
const std::string kEnumValues = "22;below_min_settled_frac17;below_min_periods25;above_max_error_inflation";

// The output has the index's fields in order, each of its dtype, with the
// enum metadata on withheld_reason alone, and every row as `want` says: null
// where no block covers the row or its block row is not valid.
void expect_output(const SpecOutput& out, const SpecPlan& plan, std::uint64_t n,
                   const std::vector<const RowOutputs*>& blocks, const std::map<std::string, Getter>& want) {
    ASSERT_EQ(out.format, "+s");
    ASSERT_EQ(out.length, static_cast<std::int64_t>(n));
    EXPECT_EQ(out.null_count, 0);
    // Has to be a fatal check, since the loop below uses the same index for the children and for
    // the plan's entries.
    ASSERT_EQ(out.children.size(), plan.output_index.size());
    // Holds the block and block row that own each output row, or a null pointer for an uncovered
    // one. Blocks are entered in list order, so where two cover the same row the later one stays.
    // Positions must be below n, as they index this vector directly.
    std::vector<std::pair<const RowOutputs*, std::size_t>> cover(n, {nullptr, 0});
    for (const RowOutputs* b : blocks)
        for (std::size_t e = 0; e < b->positions.size(); ++e) cover[b->positions[e]] = {b, e};
    for (std::size_t f = 0; f < out.children.size(); ++f) {
        const arrow::BuiltField& field = out.children[f];
        const kinds::OutputEntry& entry = plan.output_index[f];
        EXPECT_EQ(field.name, entry.field);
        EXPECT_EQ(field.array.format, format_of(entry.dtype)) << field.name;
        EXPECT_EQ(field.array.length, static_cast<std::int64_t>(n)) << field.name;
        // The extra parentheses around the expected metadata keep the macro from splitting its
        // arguments at the commas inside the braces.
        if (entry.dtype == kinds::FieldType::Reason)
            EXPECT_EQ(field.array.metadata, (arrow::Metadata{{"_PL_ENUM_VALUES", kEnumValues}})) << field.name;
        else
            EXPECT_TRUE(field.array.metadata.empty()) << field.name;
        test::expect_null_count(field.array, field.name);
        // The lookup goes from field to expectation only, so entries of `want` that the spec does
        // not emit pass unnoticed. That lets one map serve specs with fewer diagnostics, and is
        // why some tests compare the number of fields separately.
        const auto it = want.find(field.name);
        ASSERT_NE(it, want.end()) << "no expectation for " << field.name;
        // Limits the report to three rows per field. The counter moves only on a mismatch, because
        // `&&` stops at the first false operand, and those three already make the test fail.
        int shown = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const auto [b, e] = cover[r];
            const Cell expected = b && b->valid[e] ? it->second(*b, e) : Cell(Null{});
            const Cell got = test::cell(field.array, r);
            if (!test::same(got, expected) && shown++ < 3)
                ADD_FAILURE() << field.name << " row " << r << ": got " << test::show(got) << ", want "
                              << test::show(expected);
        }
    }
}

// Left without its closing brace, so each test has to append "}" before parsing; further keys
// could be added at that point.
const std::string kEveryDiagnostic =
    R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y","z"],"features":["x"],)"
    R"("halflife":[10,20],"emit_error_inflation":true,"max_error_inflation":2,"emit_sigma":true,)"
    R"("emit_resid_z":true,"conformal":0.9,"emit_metrics":true,"resid_quantiles":[0.5,0.9],"emit_autocorr":true,)"
    R"("emit_drift":true,"emit_selected":true,"emit_averaged":true)";

// The labels follow the order of the halflife, ridge, target and quantile lists in
// `kEveryDiagnostic` and must change with them. `eta` keeps its default of 1.
const Grid kEveryGrid{{"@h10", "@h20"}, {"__r0.1", "__r1"}, {"y", "z"}, {"0.5", "0.9"}};

TEST(SpecOutputArray, EveryFieldOfARegressionSpecReadsItsBuffer) {
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    // Two targets times two ridge values. The width of 5 used below is one more than this, which
    // is the point of the test, so a change in the plan's width should stop it here.
    ASSERT_EQ(p.columns_per_decay, 4u);
    // The blocks are one slot wider than the plan's row width: the index's
    // slots are numbered by the plan, the buffers laid out by the block.
    // Group one covers rows 0 to 2 (one stretch, row 1 not valid); group two
    // rows 3 and 5, around an uncovered row 4; row 6 is not covered either.
    RowOutputs a = block(s, p, 5, {0, 1, 2}, {1, 0, 1});
    RowOutputs b = block(s, p, 5, {3, 5}, {1, 1});
    fill(a, 1);
    fill(b, 2);
    // The blocks go in against row order. As they share no row, each value must still land by its
    // position.
    const std::vector<const RowOutputs*> blocks = {&b, &a};
    const SpecOutput out = spec_output_array(s, p, 7, blocks);
    expect_output(out, p, 7, blocks, regression_expectations(kEveryGrid));
    // `expect_output` compares the fields with the plan's index; this compares their number with
    // what the spec itself lists.
    EXPECT_EQ(out.children.size(), output_fields(s).size());
}

TEST(SpecOutputArray, InterleavedGroupsGiveTheColumnsOfContiguousOnes) {
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    // The same rows once as two stretches, once as two interleaved groups.
    auto [first, second] = two_stretches(s, p, {1, 1, 0}, 3);
    // Copied after the fill, so values and valid bytes are identical and only the positions
    // change.
    RowOutputs even = first, odd = second;
    even.positions = {0, 2, 4};
    odd.positions = {1, 3, 5};
    const SpecOutput together = spec_output_array(s, p, 6, std::vector<const RowOutputs*>{&first, &second});
    const SpecOutput apart = spec_output_array(s, p, 6, std::vector<const RowOutputs*>{&even, &odd});
    // Row 1 of `apart` is the first row of `odd`, a copy of `second`, which sits at row 3 of
    // `together`. Row 4 is the last row of `even`, found at row 2.
    const std::size_t order[] = {0, 3, 1, 4, 2, 5};  // row of `together` that row r of `apart` holds
    for (std::size_t f = 0; f < together.children.size(); ++f)
        for (std::size_t r = 0; r < 6; ++r)
            EXPECT_TRUE(test::same(test::cell(apart.children[f].array, r),
                                   test::cell(together.children[f].array, order[r])))
                << together.children[f].name << " row " << r;
    // Two outputs with the same error would agree with each other, so one of them is also held
    // against the reference.
    expect_output(apart, p, 6, {&even, &odd}, regression_expectations(kEveryGrid));
}

TEST(SpecOutputArray, AveragedAndSelectedPredictions) {
    // Instances in order: r0.1@h10, r1@h10, r0.1@h20, r1@h20.
    struct Case {
        const char* what;
        double sigma[4], pred[4];
        Cell averaged, selected, label;
    };
    // The exponents are 1 minus the ratio of squared sigmas: 2 against 1 gives -3, 3 against 1
    // gives -8, and 3 against 2 gives 1 - 9/4 = -1.25. The ratio 4 against 2 is -3 again.
    const double e3 = std::exp(-3.0), e8 = std::exp(-8.0), e125 = std::exp(-1.25);
    const Case cases[] = {
        {"sigma 1 and 2 weigh 1 and exp(-3)", {1, 2, kNaN, kNaN}, {10, 20, 5, 5},
         (10 + 20 * e3) / (1 + e3), 10.0, std::string("r0.1@h10")},
        {"a tie keeps the earlier grid slot", {2, 1, 1, 3}, {1, 2, 3, 4},
         (1 * e3 + 2 + 3 + 4 * e8) / (e3 + 2 + e8), 2.0, std::string("r1@h10")},
        {"a tie keeps the earlier decay slot", {3, 3, 1, 1}, {1, 2, 3, 4},
         (1 * e8 + 2 * e8 + 3 + 4) / (2 * e8 + 2), 3.0, std::string("r0.1@h20")},
        {"sigma 0: the plain mean of the sigma-0 predictions", {0, 1, 0, 0.5}, {1, 100, 3, 200}, 2.0, 1.0,
         std::string("r0.1@h10")},
        {"the selected prediction is not finite: no fall-back", {1, 2, 3, 4}, {kNaN, 2, 3, 4},
         (2 + 3 * e125 + 4 * e3) / (1 + e125 + e3), Null{}, Null{}},
        {"no finite sigma", {kNaN, kInf, kNaN, -kInf}, {1, 2, 3, 4}, Null{}, Null{}, Null{}},
        {"infinite sigmas take no part", {kInf, 2, kNaN, 4}, {1, 2, 3, 4}, (2 + 4 * e3) / (1 + e3), 2.0,
         std::string("r1@h10")},
        {"no finite prediction", {1, 2, 3, 4}, {kNaN, kNaN, kInf, kNaN}, Null{}, Null{}, Null{}},
    };
    const Spec s = checked_spec(
        R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["x"],)"
        R"("halflife":[10,20],"emit_selected":true,"emit_averaged":true})");
    const SpecPlan p = plan_of(s);
    // One row more than there are cases; the extra row is the one marked invalid.
    const std::size_t n = std::size(cases) + 1;
    // One row per case, the last one not valid.
    std::vector<std::uint64_t> positions;
    for (std::size_t r = 0; r < n; ++r) positions.push_back(r);
    std::vector<std::uint8_t> valid(n, 1);
    valid.back() = 0;
    RowOutputs b = block(s, p, 2, positions, valid);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t inst = 0; inst < 4; ++inst) {
            // The extra row has no case of its own, so the index is held at the last one: with
            // eight cases, row 8 reads case 7.
            const Case& c = cases[std::min(r, std::size(cases) - 1)];
            // Splits the flat instance number into decay and grid slot: 2 becomes decay 1, slot 0,
            // which is `r0.1@h20`. This matches the order given for the `Case` arrays.
            b.sigma[b.slot_at(inst / 2, inst % 2, r)] = c.sigma[inst];
            b.pred[b.slot_at(inst / 2, inst % 2, r)] = c.pred[inst];
        }
    const SpecOutput out = spec_output_array(s, p, n, std::vector<const RowOutputs*>{&b});
    // Returns a reference into `out`, with the return type spelled out so that the array is not
    // copied. A missing field throws and so fails the test.
    const auto field = [&](const std::string& name) -> const arrow::BuiltArray& {
        for (const auto& f : out.children)
            if (f.name == name) return f.array;
        throw std::runtime_error("no field " + name);
    };
    for (std::size_t r = 0; r < n; ++r) {
        const bool last = r == n - 1;
        const Case& c = cases[std::min(r, std::size(cases) - 1)];
        const std::string what = last ? "a row that is not valid" : c.what;
        const Cell avg = test::cell(field("pred_y__averaged"), r);
        // A null pointer stands for the row that is not valid, whose expected cell is null
        // whatever its case says.
        const Cell* want = last ? nullptr : &c.averaged;
        // The tolerance applies only where both cells are numbers, as a weighted sum may round
        // differently from the closed form. If just one of them is null, the comparison in the
        // other branch reports it. Selected predictions are copies and are compared exactly.
        if (want && std::holds_alternative<double>(*want) && std::holds_alternative<double>(avg))
            EXPECT_NEAR(std::get<double>(avg), std::get<double>(*want), 1e-12) << what;
        else
            EXPECT_TRUE(test::same(avg, want ? *want : Cell(Null{}))) << what << ": " << test::show(avg);
        EXPECT_TRUE(test::same(test::cell(field("pred_y__selected"), r), last ? Cell(Null{}) : c.selected)) << what;
        EXPECT_TRUE(test::same(test::cell(field("selected_y"), r), last ? Cell(Null{}) : c.label)) << what;
    }
}

TEST(SpecOutputArray, AverageEtaSharpensTheWeights) {
    struct Case {
        // Pasted into the spec as JSON text, so a number stands bare while "inf" needs its own
        // quotes.
        const char* eta;
        double sigma[4], pred[4], averaged;
    };
    // Eta multiplies the exponent: sigma 2 against 1 gives -3, hence -1.5 at eta 0.5 and -12 at
    // eta 4. Sigma 3 gives -8, hence -32. With "inf" the sigmas {1, 2, 1} leave (10 + 30) / 2 =
    // 20.
    const Case cases[] = {
        {"0.5", {1, 2, kNaN, kNaN}, {10, 20, 0, 0}, (10 + 20 * std::exp(-1.5)) / (1 + std::exp(-1.5))},
        {"4", {2, 1, kNaN, 3}, {10, 20, 0, 40}, (10 * std::exp(-12.0) + 20 + 40 * std::exp(-32.0)) /
                                                   (std::exp(-12.0) + 1 + std::exp(-32.0))},
        // "inf": the mean of the instances that share the smallest sigma.
        {"\"inf\"", {1, 2, 1, kNaN}, {10, 20, 30, 0}, 20.0},
        {"\"inf\"", {0, 2, 0, kNaN}, {10, 20, 40, 0}, 25.0},
    };
    for (const Case& c : cases) {
        const Spec s = checked_spec(std::string(R"({"name":"s","model":{"type":"ew_ridge","ridge":[0.1,1]},)") +
                                    R"("targets":["y"],"features":["x"],"halflife":[10,20],"emit_averaged":true,)" +
                                    R"("average_eta":)" + c.eta + "}");
        const SpecPlan p = plan_of(s);
        RowOutputs b = block(s, p, 2, {0}, {1});
        for (std::size_t inst = 0; inst < 4; ++inst) {
            b.sigma[b.slot_at(inst / 2, inst % 2, 0)] = c.sigma[inst];
            b.pred[b.slot_at(inst / 2, inst % 2, 0)] = c.pred[inst];
        }
        const SpecOutput out = spec_output_array(s, p, 1, std::vector<const RowOutputs*>{&b});
        // Reads the averaged field as the last child, so the spec must not gain a target or an
        // output that is listed after it.
        const Cell got = test::cell(out.children.back().array, 0);
        // Stops before `std::get`, which would throw on a null cell.
        ASSERT_TRUE(std::holds_alternative<double>(got)) << c.eta;
        EXPECT_NEAR(std::get<double>(got), c.averaged, 1e-12) << c.eta;
    }
}

// Storage laid out group by group, read through the chunk's row order,
// gives the output of the same rows stored at their chunk positions; an
// order that is not a permutation of the storage rows is refused.
TEST(SpecOutputArray, GroupedStorageFollowsTheRowOrder) {
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    auto [first, second] = two_stretches(s, p, {1, 0, 1}, 5);
    // Gathers both blocks into one storage of six rows: `first` becomes storage rows 0 to 2 and
    // `second` rows 3 to 5.
    const RowOutputs grouped = storage_of_blocks(s, 6, std::vector<const RowOutputs*>{&first, &second});
    // Entry k is the output row of storage row k: under {3, 0, 5, 1, 4, 2} storage row 2 lands in
    // output row 5. Two of the orders are their own inverse; the first and last are not, so they
    // tell a mapping from its inverse.
    const std::vector<std::vector<std::uint64_t>> orders = {
        {0, 2, 4, 1, 3, 5}, {5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}, {3, 0, 5, 1, 4, 2}};
    for (const auto& order : orders) {
        // Fresh copies for each order, placed at the positions that the order names. Building from
        // these blocks has to give the same output as reading the storage through the order.
        RowOutputs a = first, b = second;
        a.positions = {order[0], order[1], order[2]};
        b.positions = {order[3], order[4], order[5]};
        const SpecOutput placed = spec_output_array(s, p, 6, std::vector<const RowOutputs*>{&a, &b});
        const SpecOutput read = spec_output_array(s, p, grouped, order);
        ASSERT_EQ(read.children.size(), placed.children.size());
        for (std::size_t f = 0; f < read.children.size(); ++f)
            for (std::size_t r = 0; r < 6; ++r)
                EXPECT_TRUE(test::same(test::cell(read.children[f].array, r), test::cell(placed.children[f].array, r)))
                    << read.children[f].name << " row " << r << " order " << order[0] << order[1];
        expect_output(read, p, 6, {&a, &b}, regression_expectations(kEveryGrid));
    }
    // The three bad orders are one that is too short, one that names row 4 twice and never row 5,
    // and one that names row 6 of a six-row output.
    for (const std::vector<std::uint64_t>& bad :
         {std::vector<std::uint64_t>{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 4}, {0, 1, 2, 3, 4, 6}})
        EXPECT_THROW(spec_output_array(s, p, grouped, bad), Internal) << bad.size() << " rows";
}

TEST(SpecOutputArray, ParallelFieldsEqualTheSerialRule) {
    // 5000 rows: one group in blocks of 1000 over rows 0 to 2999, two groups
    // interleaved over the rest, the last row uncovered.
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    std::vector<RowOutputs> owned;
    // There are five blocks, so the vector does not reallocate while it is filled.
    owned.reserve(8);
    for (std::uint64_t start = 0; start < 3000; start += 1000) {
        std::vector<std::uint64_t> pos;
        for (std::uint64_t r = start; r < start + 1000; ++r) pos.push_back(r);
        std::vector<std::uint8_t> valid(pos.size(), 1);
        // Marks every seventh row of a block as invalid from its first row on, which is 143 of
        // 1000.
        for (std::size_t i = 0; i < valid.size(); i += 7) valid[i] = 0;
        owned.push_back(block(s, p, 4, pos, valid));
    }
    for (std::uint64_t parity = 0; parity < 2; ++parity) {
        std::vector<std::uint64_t> pos;
        // Stopping below 4999 leaves the last output row uncovered. The even group gets 1000 rows
        // and the odd one 999.
        for (std::uint64_t r = 3000 + parity; r < 4999; r += 2) pos.push_back(r);
        owned.push_back(block(s, p, 4, pos, std::vector<std::uint8_t>(pos.size(), 1)));
    }
    std::vector<const RowOutputs*> blocks;
    // Pointers are taken only once all blocks are in the vector, since growing it would move the
    // blocks and leave earlier pointers dangling.
    for (std::size_t i = 0; i < owned.size(); ++i) {
        fill(owned[i], 10 + i);
        blocks.push_back(&owned[i]);
    }
    const SpecOutput out = spec_output_array(s, p, 5000, blocks);
    expect_output(out, p, 5000, blocks, regression_expectations(kEveryGrid));
}

// Outputs of many thousand rows, in stretches of 32768: rows laid out as a bank lays
// them (groups interleaved, each in batches), with uncovered rows, a block
// whose rows run backwards across tiles, and a later block of valid rows
// writing rows an earlier one wrote (the later one wins).
struct TiledCase {
    const char* what;
    std::uint64_t groups;  // interleaved: row r belongs to group r mod groups
    std::uint64_t batch;   // rows per block of a group
    // Row 0 is a multiple of any gap, so it is among the rows left out when this is not 0.
    std::uint64_t gap;     // every gap-th row is left uncovered (0: none)
    // Needs a non-zero `gap`, because the extra block is made of the skipped rows and its start is
    // computed by dividing by it.
    bool backwards;        // one extra block over rows near the tile bounds, in falling order
    bool overwrite;        // one extra block rewriting every 5th row of the first tile
};

TEST(SpecOutputArray, OutputsOfManyTilesFollowTheRowRule) {
    const Spec s = checked_spec(R"({"name":"s","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],)"
                                R"("halflife":[10,20],"emit_sigma":true,"emit_drift":true})");
    const SpecPlan p = plan_of(s);
    // The spec has no ridge list, hence the single empty slot label. The expectations also name
    // diagnostics this spec does not emit; those are never looked up.
    const Grid grid{{"@h10", "@h20"}, {""}, {"y"}, {}};
    // Comes to 98427 rows: three full tiles and a last one of 123 rows, so a partial tile is
    // covered too.
    const std::uint64_t tile = 32768, n = 3 * tile + 123;
    const TiledCase cases[] = {
        {"one group in one block", 1, n, 0, false, false},
        {"interleaved groups in batches", 7, 5000, 0, false, false},
        {"uncovered rows", 5, 3000, 997, false, false},
        {"rows running backwards", 3, 7000, 11, true, false},
        {"a later block rewrites rows", 4, 9000, 0, false, true},
    };
    for (const TiledCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RowOutputs> owned;
        // Appends one block as wide as the plan's rows. Both vectors are moved into the block, so
        // callers must not rely on `pos` afterwards.
        const auto add = [&](std::vector<std::uint64_t> pos, std::size_t invalid_every = 13) {
            std::vector<std::uint8_t> valid(pos.size(), 1);
            for (std::size_t i = 0; i < valid.size(); i += invalid_every) valid[i] = 0;
            owned.push_back(block(s, p, p.columns_per_decay, std::move(pos), std::move(valid)));
        };
        for (std::uint64_t g = 0; g < c.groups; ++g) {
            std::vector<std::uint64_t> pos;
            // Steps through the rows of one group. With seven groups each has 98427 / 7 = 14061
            // rows, which at a batch of 5000 makes blocks of 5000, 5000 and 4061.
            for (std::uint64_t r = g; r < n; r += c.groups) {
                if (c.gap != 0 && r % c.gap == 0) continue;
                pos.push_back(r);
                // `std::exchange` hands over the full batch and leaves a vector that is certain to
                // be empty, so collecting can go on with it.
                if (pos.size() == c.batch) add(std::exchange(pos, {}));
            }
            // Adds the last, shorter batch; there is none when the rows divide evenly.
            if (!pos.empty()) add(std::move(pos));
        }
        if (c.backwards) {
            // With a gap of 11 the positions fall from 65571, past the start of the third tile, to
            // 32736 in the first, so the block crosses both tile bounds downwards. All are
            // multiples of the gap and overlap no group block.
            std::vector<std::uint64_t> pos;
            // The rows the groups left out, from past the second tile's end
            // down into the first tile.
            for (std::uint64_t r = (2 * tile + 40) / c.gap * c.gap; r + 40 >= tile; r -= c.gap) pos.push_back(r);
            add(std::move(pos));
        }
        if (c.overwrite) {
            std::vector<std::uint64_t> pos;
            for (std::uint64_t r = 0; r < tile; r += 5) pos.push_back(r);
            // Read before the call because `pos` is moved away in the same argument list.
            const std::size_t rows = pos.size();
            add(std::move(pos), rows + 1);  // every row valid
        }
        std::vector<const RowOutputs*> blocks;
        for (std::size_t i = 0; i < owned.size(); ++i) {
            fill(owned[i], 40 + i);
            blocks.push_back(&owned[i]);
        }
        // `fill` leaves about a quarter of the rows without a list. Here these get a one-element
        // list with their own row number, so that every row of the last block has one. It must run
        // after `fill` and applies to the block added last.
        if (c.overwrite)  // and each of them carries its lists
            for (std::vector<CarriedLists>* lists : {&owned.back().coef, &owned.back().support_coef})
                for (CarriedLists& l : *lists)
                    for (std::size_t e = 0; e < owned.back().rows(); ++e)
                        if (!find_list(l, e)) put_list(l, e, {double(e)});
        const SpecOutput out = spec_output_array(s, p, n, blocks);
        expect_output(out, p, n, blocks, regression_expectations(grid));
    }
}

TEST(SpecOutputArray, NoRowsStillListsEveryField) {
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    // Zero rows are tried with a block present, so its empty buffers pass through the build as
    // well.
    RowOutputs empty = block(s, p, 4, {}, {});
    const SpecOutput out = spec_output_array(s, p, 0, std::vector<const RowOutputs*>{&empty});
    expect_output(out, p, 0, {}, regression_expectations(kEveryGrid));
    EXPECT_EQ(out.children.size(), output_fields(s).size());
}

// With no block to read from, names, types and lengths can come only from the spec, the plan and
// the row count. Each field must have all five rows null, drift, lists and reasons included.
TEST(SpecOutputArray, NoBlocksMakesEveryRowNull) {
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    const SpecOutput out = spec_output_array(s, p, 5, {});
    expect_output(out, p, 5, {}, regression_expectations(kEveryGrid));
    for (const auto& f : out.children) EXPECT_EQ(f.array.null_count, 5) << f.name;
}

// One block row per value, each read through one field of the spec.
struct ValueCase {
    double value;
    Cell want;
};

// The cells of field `name` for one block whose slot `slot` holds `values`.
std::vector<Cell> column_of(const Spec& s, const std::string& name, std::size_t slot,
                            const std::vector<ValueCase>& values) {
    // Puts all values into one slot of instance 0, one per row, and reads them back through the
    // named field. The slot has to be the one the field is built from, so callers pass the two as
    // a matching pair.
    const SpecPlan p = plan_of(s);
    std::vector<std::uint64_t> pos;
    for (std::size_t r = 0; r < values.size(); ++r) pos.push_back(r);
    RowOutputs b = block(s, p, p.columns_per_decay, pos, std::vector<std::uint8_t>(values.size(), 1));
    for (std::size_t r = 0; r < values.size(); ++r) b.pred[b.slot_at(0, slot, r)] = values[r].value;
    const SpecOutput out = spec_output_array(s, p, values.size(), std::vector<const RowOutputs*>{&b});
    for (const auto& f : out.children)
        if (f.name == name) return test::cells(f.array);
    // The empty result then trips the size check in `expect_column`, so a missing field cannot
    // pass as a match.
    ADD_FAILURE() << "no field " << name;
    return {};
}

void expect_column(const std::vector<Cell>& got, const std::vector<ValueCase>& cases, const std::string& what) {
    // Fatal, because the loop indexes both vectors by the same row.
    ASSERT_EQ(got.size(), cases.size()) << what;
    for (std::size_t r = 0; r < cases.size(); ++r)
        EXPECT_TRUE(test::same(got[r], cases[r].want))
            << what << " of " << cases[r].value << ": got " << test::show(got[r]) << ", want " << test::show(cases[r].want);
}

TEST(SpecOutputArray, ModelValuesConvertToTheirColumnTypes) {
    const Spec micro =
        checked_spec(R"({"name":"m","model":{"type":"micro","eps":0.5},"features":["a","b"],"lam":0.9})");
    // micro: cluster i64, dist f64, micro i64, outlier bool, n_clusters i32, n_micro i32.
    const std::vector<ValueCase> i64 = {{3.7, std::int64_t{3}},
                                        {-3.7, std::int64_t{-3}},
                                        {1e300, std::numeric_limits<std::int64_t>::max()},
                                        {-1e300, std::numeric_limits<std::int64_t>::min()},
                                        {9.3e18, std::numeric_limits<std::int64_t>::max()},
                                        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
                                        {kNaN, Null{}},
                                        {kInf, Null{}}};
    // Fractions are cut towards zero, so 3.7 gives 3 and -3.7 gives -3. Finite values beyond the
    // range stop at its nearest end, as a plain C++ cast of them would be undefined; NaN and
    // infinities become null.
    expect_column(column_of(micro, "cluster", 0, i64), i64, "cluster");
    expect_column(column_of(micro, "micro", 2, i64), i64, "micro");
    // The same rule at the 32-bit bounds: 2147483647.9 gives the largest value and -0.5 gives 0.
    // The cells are compared as 64-bit integers although the column itself is 32 bits wide.
    const std::vector<ValueCase> i32 = {{3.7, std::int64_t{3}},
                                        {-3.7, std::int64_t{-3}},
                                        {1e12, std::int64_t{2147483647}},
                                        {-1e12, std::int64_t{-2147483648LL}},
                                        {2147483647.9, std::int64_t{2147483647}},
                                        {-0.5, std::int64_t{0}},
                                        {-kInf, Null{}}};
    expect_column(column_of(micro, "n_clusters", 4, i32), i32, "n_clusters");
    expect_column(column_of(micro, "n_micro", 5, i32), i32, "n_micro");
    // Only exactly 1 is true: 0.999 is not rounded up and 2 does not count as set. NaN is null
    // rather than false.
    const std::vector<ValueCase> flags = {{1.0, true}, {0.999, false}, {2.0, false}, {0.0, false},
                                          {-1.0, false}, {kNaN, Null{}}};
    expect_column(column_of(micro, "outlier", 3, flags), flags, "outlier");
    // Floats are neither cut nor clamped, so -1e300 comes through as it is and only values that
    // are not finite turn null.
    const std::vector<ValueCase> dist = {{0.25, 0.25}, {-1e300, -1e300}, {kInf, Null{}}, {kNaN, Null{}}};
    expect_column(column_of(micro, "dist", 1, dist), dist, "dist");

    // `cluster` is a 32-bit column for this kind and a 64-bit one for `micro`, so the same field
    // name is tested against both sets of bounds.
    const Spec kmeans = checked_spec(R"({"name":"k","model":{"type":"kmeans","k":2},"features":["a"],"halflife":10})");
    expect_column(column_of(kmeans, "cluster", 0, i32), i32, "kmeans cluster");
}

TEST(SpecOutputArray, ClassLabelsIndexTheSpecsClasses) {
    const Spec s = checked_spec(R"({"name":"c","model":{"type":"ew_class","classes":["u","v","w"],)"
                                R"("precision_prior":1},"targets":["y"],"features":["a"],"halflife":10})");
    // The value is cut towards zero first and then checked against the three classes: 2.9 gives
    // index 2, `w`, and -0.5 gives index 0, `u`. 3.0 and 1e300 lie past the last class and become
    // null instead of being clamped to it.
    const std::vector<ValueCase> labels = {{2.9, std::string("w")}, {3.0, Null{}},    {0.0, std::string("u")},
                                           {-0.5, std::string("u")}, {1.7, std::string("v")}, {kNaN, Null{}},
                                           {1e300, Null{}}};
    expect_column(column_of(s, "class", 0, labels), labels, "class");
    // Slot 0 holds the class itself, so the value of `v`, the second class, is in slot 2.
    const std::vector<ValueCase> p = {{0.5, 0.5}, {kNaN, Null{}}};
    expect_column(column_of(s, "p_v", 2, p), p, "p_v");
}

TEST(SpecOutputArray, EwCovValuesPerDecayInstance) {
    const Spec s = checked_spec(R"({"name":"c","model":{"type":"ew_cov"},"features":["a","b"],"halflife":[10,20]})");
    const SpecPlan p = plan_of(s);
    // Two means, two standard deviations and one correlation for the features a and b.
    ASSERT_EQ(p.columns_per_decay, 5u);
    // Covers output rows 1 and 2 of three, so each expected column below starts with a null.
    RowOutputs b = block(s, p, 5, {1, 2}, {1, 1});
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < 5; ++k)
            for (std::size_t r = 0; r < 2; ++r) b.pred[b.slot_at(i, k, r)] = 100.0 * i + 10.0 * k + r;
    // The last value of `corr_a_b@h20`, which is therefore expected to be null in the final row.
    b.pred[b.slot_at(1, 4, 1)] = kNaN;
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t r = 0; r < 2; ++r) {
            b.n_eff[b.instance_at(i, r)] = 5.0 + i + r;
            b.settled[b.instance_at(i, r)] = 0.5 * (i + r);
            // Runs through codes 0 to 3 over the two instances and two rows, so the null code and
            // each named reason occur once.
            b.reason[b.instance_at(i, r)] = static_cast<std::uint8_t>(i * 2 + r);
        }
    const SpecOutput out = spec_output_array(s, p, 3, std::vector<const RowOutputs*>{&b});
    std::map<std::string, std::vector<Cell>> want = {
        {"mean_a@h10", {Null{}, 0.0, 1.0}},          {"mean_b@h10", {Null{}, 10.0, 11.0}},
        {"std_a@h10", {Null{}, 20.0, 21.0}},         {"std_b@h10", {Null{}, 30.0, 31.0}},
        {"corr_a_b@h10", {Null{}, 40.0, 41.0}},      {"n_eff@h10", {Null{}, 5.0, 6.0}},
        {"settled_frac@h10", {Null{}, 0.0, 0.5}},
        {"withheld_reason@h10", {Null{}, Null{}, std::string("below_min_settled_frac")}},
        {"mean_a@h20", {Null{}, 100.0, 101.0}},      {"mean_b@h20", {Null{}, 110.0, 111.0}},
        {"std_a@h20", {Null{}, 120.0, 121.0}},       {"std_b@h20", {Null{}, 130.0, 131.0}},
        {"corr_a_b@h20", {Null{}, 140.0, Null{}}},   {"n_eff@h20", {Null{}, 6.0, 7.0}},
        {"settled_frac@h20", {Null{}, 0.5, 1.0}},
        {"withheld_reason@h20", {Null{}, std::string("below_min_periods"), std::string("above_max_error_inflation")}},
    };
    ASSERT_EQ(out.children.size(), want.size());
    for (const auto& f : out.children) {
        const auto got = test::cells(f.array);
        // `at` throws on a field that is not listed. Together with the equal counts checked above,
        // this ties the fields to the table one to one.
        const auto& w = want.at(f.name);
        for (std::size_t r = 0; r < 3; ++r)
            EXPECT_TRUE(test::same(got[r], w[r])) << f.name << " row " << r << ": " << test::show(got[r]);
    }
}

TEST(SpecOutputArray, RowsThatAreNotValidAreNullInEveryField) {
    // n_eff NaN on a valid row is a value; every field of an invalid row,
    // drift, lists and reasons included, is null.
    const Spec s = checked_spec(R"({"name":"s","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],)"
                                R"("halflife":10,"emit_drift":true})");
    const SpecPlan p = plan_of(s);
    // Block row 1 is the invalid one. Both rows get the same contents below, so a null in row 1
    // can come only from its valid byte.
    RowOutputs b = block(s, p, 1, {0, 1}, {1, 0});
    for (std::size_t r = 0; r < 2; ++r) {
        // With one instance and one slot the flat index is simply the row, so these buffers are
        // written without the index functions.
        b.pred[r] = 1.5;
        b.resid[r] = -0.5;
        b.drift[r] = 1;
        b.n_eff[r] = kNaN;
        b.settled[r] = 1.0;
        b.reason[r] = 2;
        put_list(b.coef[0], r, {1.0, kInf, -kNaN});
        // An empty list on a valid row has to come out as an empty list and not as null.
        put_list(b.support_coef[0], r, {});
    }
    const SpecOutput out = spec_output_array(s, p, 2, std::vector<const RowOutputs*>{&b});
    const std::map<std::string, Cell> row0 = {
        {"pred_y", 1.5},
        {"resid_y", -0.5},
        {"drift_y", true},
        {"n_eff", kNaN},
        {"settled_frac", 1.0},
        {"withheld_reason", std::string("below_min_periods")},
        {"coef", List{1.0, std::nullopt, std::nullopt}},
        {"support_coef", List{}},
    };
    ASSERT_EQ(out.children.size(), row0.size());
    for (const auto& f : out.children) {
        EXPECT_TRUE(test::same(test::cell(f.array, 0), row0.at(f.name))) << f.name;
        EXPECT_TRUE(test::same(test::cell(f.array, 1), Null{})) << f.name;
    }
}

TEST(SpecOutputArray, BlocksThatBreakTheLayoutAreInternalFailures) {
    const Spec s = checked_spec(kEveryDiagnostic + "}");
    const SpecPlan p = plan_of(s);
    struct Case {
        const char* what;
        // Takes the block and the plan, so a case can break either side of the agreement between
        // them.
        std::function<void(RowOutputs&, SpecPlan&)> spoil;
    };
    // Each change is made to a set that otherwise fits: two instances of four slots over three
    // rows. Cutting `resid` to 3 values, for example, leaves far fewer than the 24 that such a
    // block needs.
    const Case cases[] = {
        {"a position past the output", [](RowOutputs& b, SpecPlan&) { b.positions.back() = 9; }},
        {"more positions than rows", [](RowOutputs& b, SpecPlan&) { b.positions.push_back(3); }},
        {"a block narrower than the plan's slots", [](RowOutputs& b, SpecPlan&) { b.width = 3; }},
        {"fewer instances than the plan", [](RowOutputs& b, SpecPlan&) { b.instances = 1; }},
        {"a plan row width of 0", [](RowOutputs&, SpecPlan& q) { q.columns_per_decay = 0; }},
        {"a buffer cut short", [](RowOutputs& b, SpecPlan&) { b.resid.resize(3); }},
        {"fewer quantiles than the index", [](RowOutputs& b, SpecPlan&) { b.quantiles = 1; }},
        {"fewer coefficient lists", [](RowOutputs& b, SpecPlan&) { b.coef.pop_back(); }},
        {"fewer instance labels", [](RowOutputs&, SpecPlan& q) { q.instance_labels.pop_back(); }},
    };
    for (const Case& c : cases) {
        // Block and plan are built anew for each case, so one change cannot carry over into the
        // next.
        RowOutputs b = block(s, p, 4, {0, 1, 2}, {1, 1, 1});
        SpecPlan q = p;
        c.spoil(b, q);
        EXPECT_THROW(spec_output_array(s, q, 3, std::vector<const RowOutputs*>{&b}), Internal) << c.what;
    }
    const Spec k = checked_spec(R"({"name":"k","model":{"type":"kmeans","k":2},"features":["a"],"halflife":10})");
    SpecPlan q = plan_of(k);
    // Gives the first field a class label as its source although this kind has no classes. The
    // call below has no rows and no blocks, so the failure has to come from the plan and the spec
    // alone.
    q.output_index.front().source.kind = kinds::Source::ClassLabel;
    EXPECT_THROW(spec_output_array(k, q, 0, {}), Internal) << "a label of a kind without classes";
}

}  // namespace
}  // namespace tamsel::grelt::bank
