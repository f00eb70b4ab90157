#pragma once
// A spec's output of a chunk run: one struct column whose fields follow the
// spec's output index, built from the row buffers of the spec's streams, with
// the averaged and selected predictions across instances; the two assembly
// phases that build every spec's output; and the comparison that gives a
// linked seqtest spec its targets from the first phase's residuals.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "grelt/common/strided.hpp"
#include "grelt/arrow/built_array.hpp"
#include "grelt/bank/output/field_array.hpp"
#include "grelt/bank/run/group.hpp"
#include "grelt/bank/output/plan.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// One spec's outputs of one chunk: a struct array of the chunk's rows.
using SpecOutput = arrow::BuiltArray;
// One optional output per spec, filled by the assembly phases.
using OutputSlots = std::vector<std::optional<SpecOutput>>;

// The buffers of one spec's output struct for a chunk, made before its
// first row is learned: the order's inverse and one column per output
// index entry.
struct PreparedOutput {
    OutputRoom room;
    std::vector<std::uint64_t> source;  // output row -> storage row, when ordered
    std::vector<FieldBuffers> fields;   // in output index order
};
PreparedOutput prepare_output(const Spec& spec, const SpecPlan& plan, const OutputRoom& room);

// The struct array for one spec from its row storage, one output row per
// storage row, written into `prepared` (made for the storage's rows and
// the order's presence): storage row g is output row (*order)[g], or row g
// itself when `order` is absent; a row that is not valid (no stream stepped
// it) is null in every field. Throws Internal for an order that is not a
// permutation of the storage rows.
SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, const RowOutputs& store, const RowOrder& order,
                             PreparedOutput& prepared);
// The same with its buffers made at once, to the storage's size.
SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, const RowOutputs& store,
                             const RowOrder& order = std::nullopt);

// The storage of n rows holding the blocks' rows at their positions, in
// block order (a later block's row wins); rows no block covers are not
// valid. Throws Internal for blocks that break their layout.
RowOutputs storage_of_blocks(const Spec& spec, std::uint64_t n, std::span<const RowOutputs* const> blocks);

// spec_output_array of storage_of_blocks.
SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, std::uint64_t n,
                             std::span<const RowOutputs* const> blocks);

// One assembly pass over the specs of one phase (`second` false: the specs
// without a link; true: the linked ones), in parallel on the bank pool, each
// from its storage laid out in its row order (none: the orders are all
// absent), into its `prepared` buffers (none: made as it goes); each output
// goes to its spec's slot. Throws the first failure; no slot changes then.
void assemble_phase(common::Strided<const Spec> specs, common::Strided<const SpecPlan> plans,
                    std::span<const RowOutputs> stores, bool second, OutputSlots& slots,
                    std::span<const RowOrder> orders = {}, std::span<PreparedOutput> prepared = {});

// The values of field `field` of spec `compared`'s output as doubles, a null
// as NaN. Throws arrow::InputError: not found, "spec {}: the compared field
// {} is not in the other spec's output", or compute, "spec {}: the compared
// field {} is not a float", naming `spec` (the comparing spec) and the field.
// The compared output must be in its slot (Internal otherwise).
std::vector<double> check_compared_field(const OutputSlots& slots, const Spec& spec, std::size_t compared,
                                         std::string_view field);

// Per target of the seqtest `spec`, in order: |b| − |a| of the fields
// "resid_{target}{suffix}" of the outputs of specs `a` and `b` (NaN where
// either is NaN), over the shorter of the two, laid out in the row order.
// Throws the first failing field's error.
std::vector<std::vector<double>> residual_gaps(const Spec& spec, std::size_t a, std::size_t b,
                                               const OutputSlots& slots, const RowOrder& order);

// The target columns of a linked seqtest spec: residual_gaps of the specs
// its plan links. Internal for a spec without a link.
std::vector<std::vector<double>> resolve_comparison(const Spec& spec, const SpecPlan& plan, const OutputSlots& slots,
                                                    const RowOrder& order);
// The same written into `out`, one list per target, each with room for
// the spec's rows (made before learning): it allocates nothing then.
void resolve_comparison_into(const Spec& spec, const SpecPlan& plan, const OutputSlots& slots, const RowOrder& order,
                             std::vector<std::vector<double>>& out);

// Every slot's output in spec order; every slot must hold one.
std::vector<SpecOutput> gather_spec_outputs(OutputSlots slots);

}  // namespace tamsel::grelt::bank
