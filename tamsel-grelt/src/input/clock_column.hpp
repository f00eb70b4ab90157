#pragma once
// Clock columns: the checks that match a spec's clock settings against the
// dtype of its clock column, and the reading of a temporal clock column as
// signed 64-bit nanoseconds.
#include <cstdint>
#include <span>
#include <string_view>

#include "grelt/common/strided.hpp"
#include "grelt/arrow/table.hpp"
#include "grelt/arrow/contiguous.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::input {

// A chunk's columns are read through the Arrow layer's views.
using namespace arrow;

// The smallest step a temporal clock can take.
struct SmallestStep {
    const char* text;  // "a day", "a millisecond", ...
    double seconds;
};
// For a Date, Datetime or Duration type.
SmallestStep smallest_step(const DataType& t);

// For each spec with a clock column that the chunk holds, in bank order, the
// checks of its settings against the column's dtype; throws the first
// refusal (InputError, or the spec's own clock-settings Refusal).
void check_clock_columns(const Table& chunk, common::Strided<const Spec> specs);

// The nanoseconds of one stored unit of a Date (a day), Datetime or
// Duration type.
std::int64_t nanos_multiplier(const DataType& t);

// A Date, Datetime or Duration column as nanoseconds, nulls kept; an instant
// that nanoseconds cannot hold fails with clock_range_error, counting rows
// from `row_offset`. Any other dtype fails with "a {} column cannot be read
// as a clock".
Contiguous<std::int64_t> clock_values(const Column& column, std::uint64_t row_offset);

// Throws "clock column {} has an instant at row {} that nanoseconds cannot
// hold (before 1677 or after 2262)", the name quoted, row = row_offset + index.
[[noreturn]] void clock_range_error(std::string_view column, std::uint64_t row_offset, std::uint64_t index);

}  // namespace tamsel::grelt::input
