#pragma once
// A table column read whole into one contiguous run of one form, its nulls
// kept. A single chunk that already has the form is borrowed, not copied.
#include <cstdint>
#include <optional>

#include "grelt/arrow/table.hpp"
#include "grelt/arrow/contiguous.hpp"

namespace tamsel::grelt::arrow {

// Boolean (0 and 1), integers and decimals (the nearest double), floats and
// Null columns as 64-bit floats. Requires number_readable(column.type).
Contiguous<double> read_numbers(const Column& column);
bool number_readable(const DataType& t);

// An integer column as signed 64-bit keys; a value they cannot hold is null.
Contiguous<std::int64_t> read_int_keys(const Column& column);
// An unsigned 64-bit column as it is.
Contiguous<std::uint64_t> read_uint_keys(const Column& column);

// A string, Categorical, Enum or Null column as texts. Requires
// text_readable(column.type).
TextValues read_texts(const Column& column);
bool text_readable(const DataType& t);

// The stored integers of a Date (32-bit), Datetime or Duration (64-bit)
// column times `multiplier`, nulls left as they are. When a product does not
// fit in 64 bits, `overflow_row` is the first such row's index in the column
// and the values are incomplete.
struct Scaled {
    Contiguous<std::int64_t> values;
    std::optional<std::int64_t> overflow_row;
};
Scaled read_scaled(const Column& column, std::int64_t multiplier);

}  // namespace tamsel::grelt::arrow
