#pragma once
// A spec's output of a chunk run: one struct column whose fields follow the
// spec's output index, built from the row buffers of the spec's streams, with
// the averaged and selected predictions across instances; the two assembly
// phases that build every spec's output; and the comparison that gives a
// linked seqtest spec its targets from the first phase's residuals.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grelt/arrow/built_array.hpp"
#include "grelt/bank/group.hpp"
#include "grelt/bank/plan.hpp"
#include "grelt/row_outputs.hpp"
#include "grelt/spec.hpp"

namespace tamsel::grelt::bank {

// One spec's outputs of one chunk: a struct array of the chunk's rows.
using SpecOutput = arrow::BuiltArray;
// One optional output per spec, filled by the assembly phases.
using OutputSlots = std::vector<std::optional<SpecOutput>>;

// The struct array of n rows for one spec from its streams' blocks; a row no
// block covers (or that no stream stepped) is null in every field.
SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, std::uint64_t n,
                             std::span<const RowOutputs* const> blocks);

// One assembly pass over the specs of one phase (`second` false: the specs
// without a link; true: the linked ones), in parallel on the bank pool; each
// output goes to its spec's slot. Throws the first failure; no slot changes
// then.
void assemble_phase(std::span<const Spec> specs, std::span<const SpecPlan> plans, std::uint64_t height,
                    const std::vector<std::vector<const RowOutputs*>>& blocks, bool second, OutputSlots& slots);

// The target columns of a linked seqtest spec: per target, |b| − |a| of the
// compared specs' residual fields, in the spec's row order.
std::vector<std::vector<double>> resolve_comparison(const Spec& spec, const SpecPlan& plan, const OutputSlots& slots,
                                                    const RowOrder& order);

// Every slot's output in spec order; every slot must hold one.
std::vector<SpecOutput> gather_spec_outputs(OutputSlots slots);

}  // namespace tamsel::grelt::bank
