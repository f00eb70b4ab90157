#pragma once
// One field of a spec's output struct: the column an output index entry
// names, read from the spec's row storage (or from the predictions computed
// across instances) into an array of the chunk's rows. Its buffers are made
// apart, before the chunk's first row is learned, so that a learning run
// that runs out of memory does so while the bank can still be left as it
// was; filling them allocates nothing of the chunk's size.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "grelt/arrow/built_array.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/list_columns.hpp"
#include "grelt/kinds/output_entry.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// What one chunk's output of a spec takes, known before its first row is
// learned.
struct OutputRoom {
    std::uint64_t rows = 0;         // output rows
    bool ordered = false;           // output rows come from the storage through a row order
    std::uint64_t list_rows = 0;    // rows that may carry a coefficient list, at most
    std::uint64_t list_values = 0;  // values one such list holds, as far as can be known
    std::uint64_t support_values = 0;  // likewise for a support list
};

// A list field's column and, for rows that come through a row order, the
// room to put its lists in output order.
struct ListBuffers {
    arrow::FloatListColumnBuilder column;
    std::vector<std::pair<std::uint64_t, const ListExtent*>> found;
};

// The column one field is written into, by the field's source.
using FieldBuffers =
    std::variant<std::monostate, arrow::FloatColumnBuilder, arrow::FixedColumnBuilder<std::int32_t>,
                 arrow::FixedColumnBuilder<std::int64_t>, arrow::BoolColumnBuilder, arrow::StringColumnBuilder,
                 arrow::ReasonColumnBuilder, ListBuffers>;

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
};

// The buffers of `entry` for a chunk output of `room`; `labels` are the
// texts a label field may take (the spec's classes, or its instance labels).
FieldBuffers prepare_field(const kinds::OutputEntry& entry, const OutputRoom& room,
                           std::span<const std::string> labels);

// The array of n rows for one entry, written into `buffers` (prepared for
// it; the predictions across instances are already in theirs). A row that
// is not valid in the storage is null; a float that is not finite is null
// (but for n_eff, which keeps any value of a valid row). Throws Internal for
// an entry or a storage that breaks the layout the plan describes.
arrow::BuiltArray field_array(const kinds::OutputEntry& entry, const OutputContext& ctx, FieldBuffers& buffers);

}  // namespace tamsel::grelt::bank
