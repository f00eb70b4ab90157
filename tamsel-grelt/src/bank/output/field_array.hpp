#pragma once
// One field of a spec's output struct: the column an output index entry
// names, gathered from the row buffers of the spec's blocks (or from the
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

// Where the blocks' rows land in the output, worked out once for every field
// of a spec: the output in tiles of kTileRows rows, the rows each tile takes
// as runs of consecutive rows of one block, in block order then row order,
// so a later write of the same row wins. A field is then written one tile at
// a time, each of its values once, while the tile stays in cache.
struct ScatterPlan {
    static constexpr std::uint64_t kTileRows = 32768;
    struct Run {
        std::size_t block = 0;
        std::size_t first = 0;  // block row
        std::size_t count = 0;
    };
    std::vector<std::size_t> covered;    // per block: its rows that lie in the output
    std::vector<Run> runs;               // tile by tile
    std::vector<std::size_t> tile_runs;  // tile k's runs: [tile_runs[k], tile_runs[k + 1])
    std::vector<std::uint8_t> full;      // per tile: the runs write each of its rows once

    // The plan of the blocks' rows over n output rows. Throws Internal for a
    // block that lists more positions than it has rows, or a position at or
    // past n.
    static ScatterPlan of(std::span<const RowOutputs* const> blocks, std::uint64_t n);
};

// What every field of one spec's output reads.
struct OutputContext {
    std::uint64_t row_width = 0;  // the slots one instance takes in the output index
    std::uint64_t n = 0;          // output rows
    std::span<const RowOutputs* const> blocks;
    ScatterPlan plan;  // of the blocks over the n rows
    const Spec* spec = nullptr;
    std::uint64_t targets = 0;     // T
    std::uint64_t slots = 0;       // S, grid slots per target
    std::uint64_t instances = 0;   // I, decay slots
    std::uint64_t quantiles = 0;   // Q
    TargetValues selected;  // with emit_selected
    TargetLabels labels;    // likewise
    TargetValues averaged;  // with emit_averaged
};

// The array of n rows for one entry. A row no block covers, or whose block
// row is not valid, is null; a float that is not finite is null (but for
// n_eff, which keeps any value of a valid row). Throws Internal for an entry
// or a block that breaks the layout the plan describes.
arrow::BuiltArray field_array(const kinds::OutputEntry& entry, const OutputContext& ctx);

}  // namespace tamsel::grelt::bank
