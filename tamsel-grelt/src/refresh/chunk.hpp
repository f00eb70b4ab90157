#pragma once
// A chunk of long input as the sampler reads it: the series names as text,
// the clock as numbers or nanoseconds, the values as numbers, the group keys
// as text. Columns this reader cannot turn into text or numbers itself come
// from the data-frame library's non-strict casts, made by the caller.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "grelt/input/extract.hpp"
#include "grelt/arrow/table.hpp"
#include "grelt/arrow/contiguous.hpp"
#include "grelt/refresh/sampler.hpp"

namespace tamsel::grelt::refresh {

// The input columns a sampler is fed by name.
struct FeedColumns {
    std::string series;
    std::string clock;
    std::string value;
    std::optional<std::string> group;
    std::vector<std::string> keep;  // copied into the output at each completing row
};

// The library's non-strict casts, to String and to Float64, of the columns
// casts_needed names; a cast the library refused is kept with its error text.
struct ChunkCasts {
    input::TextCasts text;
    input::TextCasts numbers;
};

struct CastNeeds {
    std::vector<std::string> text;
    std::vector<std::string> numbers;
};
// The columns of `chunk` that read_chunk takes from the casts.
CastNeeds casts_needed(const arrow::Table& chunk, const FeedColumns& cols);

struct ChunkRows {
    std::size_t height = 0;
    arrow::TextValues series;
    const arrow::Column* clock = nullptr;
    // One of the two: a temporal clock in nanoseconds, else numbers.
    std::optional<arrow::Contiguous<std::int64_t>> nanos;
    std::optional<arrow::Contiguous<double>> numbers;
    arrow::Contiguous<double> values;
    std::optional<arrow::TextValues> group;
};

// Reads the columns in order (series, clock, the group column's presence
// against the sampler's, the clock's values, value, group), refusing with
// the first failure: arrow::InputError (not found: "{} not found"; compute:
// the group-presence message, the clock reader's and the library's cast
// errors). Changes nothing. The result may borrow the buffers of `chunk`
// and `casts`.
ChunkRows read_chunk(const RefreshTime& sampler, const arrow::Table& chunk, const ChunkCasts& casts,
                     const FeedColumns& cols);

// The chunk's column of that name, or the column-not-found refusal.
const arrow::Column& find_column(const arrow::Table& chunk, const std::string& name);

}  // namespace tamsel::grelt::refresh
