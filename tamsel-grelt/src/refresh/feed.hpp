#pragma once
// Feeding one chunk through the sampler: every row is checked first (series,
// clock, clock kind, clock order within its group), then the output the
// chunk would give, and only then are the rows absorbed, so a refused chunk
// leaves the sampler as it was and a corrected chunk can be fed again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "grelt/arrow/built_array.hpp"
#include "grelt/arrow/table.hpp"
#include "grelt/refresh/chunk.hpp"
#include "grelt/refresh/sampler.hpp"

namespace tamsel::grelt::refresh {

// The grid points a chunk completed, in completing order (by row, then by
// grid), column by column.
struct GridPoints {
    std::vector<std::int64_t> rows;                  // the completing row, within the chunk
    std::vector<std::size_t> grids;                  // the pair's index; 0 over all series
    std::vector<std::vector<double>> values;         // per grid position: the series' latest value
    std::vector<std::vector<std::uint64_t>> n_obs;   // per grid position: its observations in the interval

    explicit GridPoints(std::size_t width) : values(width), n_obs(width) {}
    std::size_t size() const { return rows.size(); }
    // Takes the point of a complete grid and starts the grid's next interval.
    void take(std::int64_t row, std::size_t grid, GridState& g);
};

// What a chunk gives: its points, and the columns the sampler computes for
// them ("pair" to "retained_fraction", one struct array of a row per point).
// The group and kept columns are the chunk's own, gathered at `points.rows`.
struct FeedOutput {
    GridPoints points;
    arrow::BuiltArray columns;
};

// Reads the chunk (read_chunk), checks its rows, then its output
// (check_output), then absorbs it. Row refusals (InputError, compute):
// "refresh_time: row {} has a null {}", "... names series {}, which is not
// in `names` ...", "... has a null or non-finite {}", "refresh_time: clock
// column {} is {}, and the state it resumes is {}; ...", "refresh_time: row
// {} has {} = {}, below the previous row's {} in the same group; ...", each
// row numbered by its place in the chunk, from 0. On any refusal the sampler
// is unchanged.
FeedOutput feed(RefreshTime& sampler, const arrow::Table& chunk, const ChunkCasts& casts, const FeedColumns& cols);

// The rows' checks and their absorption alone, for a chunk already read;
// the column names are those the messages show.
GridPoints absorb(RefreshTime& sampler, const ChunkRows& rows, const FeedColumns& cols);

}  // namespace tamsel::grelt::refresh
