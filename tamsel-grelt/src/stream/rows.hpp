#pragma once
// Row-major gathering: a spec's feature columns arrive column by column and
// the models learn row by row, so the chunk run lays each stream's feature
// values out once as one row-major matrix, each row's values side by side.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grelt/common/aligned.hpp"

namespace tamsel::grelt {

struct RowMajor {
    // Row r's value of column j at r × n_cols + j. Through the large-block
    // cache: chunk after chunk asks for the same size. Every value is
    // written by the gathering, so making room writes nothing.
    common::UnsetVector<double> values;
    std::size_t n_cols = 0;
};

namespace stream {

// Rows per block: the unit of work, and with the column groups the span of
// input and output one pass keeps in cache.
inline constexpr std::size_t kBlockRows = 128;
// Columns read together in one pass over a block's rows.
inline constexpr std::size_t kGroupCols = 64;

// Source values one tile of a gathering through an index reads, all columns
// together: a tile stays in cache while every group takes its rows from it.
inline constexpr std::size_t kTileValues = 32768;

// Optional row index: output row r reads every column at index[r].
using RowIndex = std::optional<std::span<const std::uint64_t>>;

// The n × columns.size() matrix: output row r holds each column's value at
// index[r] with an index, at r without. With `parallel`, the blocks are
// filled on the bank pool; the result is the same either way. Throws
// Internal when the index is shorter than n or points past a column.
RowMajor to_row_major(std::span<const std::span<const double>> columns, std::size_t n, RowIndex index,
                      bool parallel);

// Fills block b (rows 128 × b onward) of an output with `cols` columns;
// `out` is the block's part of the output, complete rows only.
void fill_block(std::span<const std::span<const double>> columns, std::size_t cols, RowIndex index,
                std::size_t b, std::span<double> out) noexcept;

}  // namespace stream
}  // namespace tamsel::grelt
