#pragma once
// The frame a feed returns, one row per grid point: the group column (when
// one is named), "pair" (in pairs mode), "time_ref", a value and a count
// column per series of the grid, "retained_fraction", then the kept columns.
#include <string>
#include <vector>

#include "grelt/arrow/built_array.hpp"
#include "grelt/arrow/table.hpp"
#include "grelt/refresh/chunk.hpp"
#include "grelt/refresh/sampler.hpp"

namespace tamsel::grelt::refresh {

struct GridPoints;

// The output's column names, in order. Value and count columns are
// "{name}_value" and "n_obs_{name}" per series, or "a_value", "b_value",
// "n_obs_a", "n_obs_b" in pairs mode.
std::vector<std::string> output_names(const RefreshTime& sampler, const FeedColumns& cols);

// Refuses a kept column the chunk does not have ("{} not found"), then two
// output columns of one name (duplicate: "column with name '{}' has more than
// one occurrence"), as arrow::InputError.
void check_output(const RefreshTime& sampler, const arrow::Table& chunk, const FeedColumns& cols);

// The computed columns, "pair" to "retained_fraction", as a struct array of
// one row per point: "time_ref" is the clock at the completing row as a
// number (a temporal clock as its stored count: days, or its time unit);
// "retained_fraction" the grid's width over the point's observations.
arrow::BuiltArray grid_columns(const RefreshTime& sampler, const ChunkRows& rows, const GridPoints& points);

}  // namespace tamsel::grelt::refresh
