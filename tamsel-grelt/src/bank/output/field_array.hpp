#pragma once
// One field of a spec's output struct: the column an output index entry
// names, read from the spec's row storage (or from the
// predictions computed across instances) into an array of the chunk's rows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grelt/arrow/built_array.hpp"
#include "grelt/kinds/output_entry.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// Per target, one optional value per output row.
using TargetValues = std::vector<std::vector<std::optional<double>>>;
// Per target, the label of the selected instance per output row, borrowed
// from the plan's instance labels (null: none).
using TargetLabels = std::vector<std::vector<const std::string*>>;

// What every field of one spec's output reads.
struct OutputContext {
    std::uint64_t row_width = 0;  // the slots one instance takes in the output index
    std::uint64_t n = 0;          // output rows
    const RowOutputs* store = nullptr;  // the spec's rows
    // Storage row g is output row order[g] and output row p reads storage
    // row source[p]; both null: row p is storage row p.
    const std::uint64_t* order = nullptr;
    const std::uint64_t* source = nullptr;
    std::size_t at(std::size_t p) const noexcept { return source ? source[p] : p; }
    const Spec* spec = nullptr;
    std::uint64_t targets = 0;     // T
    std::uint64_t slots = 0;       // S, grid slots per target
    std::uint64_t instances = 0;   // I, decay slots
    std::uint64_t quantiles = 0;   // Q
    TargetValues selected;  // with emit_selected
    TargetLabels labels;    // likewise
    TargetValues averaged;  // with emit_averaged
};

// The array of n rows for one entry. A row that is not valid in the
// storage is null; a float that is not finite is null (but for n_eff, which
// keeps any value of a valid row). Throws Internal for an entry or a storage
// that breaks the layout the plan describes.
arrow::BuiltArray field_array(const kinds::OutputEntry& entry, const OutputContext& ctx);

}  // namespace tamsel::grelt::bank
