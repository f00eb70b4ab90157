/*
 * Finds a chunk's columns by name and reads them as text, numbers or nanoseconds. casts_needed
 * runs first, the caller makes the casts it names, and read_chunk then takes those columns from
 * the casts. Both must apply the same type tests: a column that one skips and the other expects
 * ends in an Internal error.
 */
#include "grelt/refresh/chunk.hpp"

#include <fmt/format.h>

#include "core/text/quote.hpp"
#include "grelt/input/clock_column.hpp"
#include "grelt/arrow/convert.hpp"
#include "grelt/arrow/input_error.hpp"

namespace tamsel::grelt::refresh {

namespace {

using arrow::ErrorKind;
using arrow::InputError;

// Date, Datetime and Duration are read as nanoseconds; Time goes the same way
// and is refused there.
bool read_as_clock(const arrow::DataType& t) { return t.is_temporal() || t.id == arrow::TypeId::time; }

// Refusals are searched first, so a failed cast reports the library's own error and not the
// Internal one below, which means the caller never made the cast.
const arrow::Column& cast_of(const input::TextCasts& casts, const std::string& name) {
    for (const input::TextCasts::Refusal& r : casts.refusals)
        if (r.column == name) throw InputError(ErrorKind::compute, r.error);
    if (casts.table)
        if (const arrow::Column* c = casts.table->find(name)) return *c;
    throw Internal(fmt::format("the column {} was not cast before the chunk was read", text::quoted(name)));
}

arrow::TextValues texts_of(const arrow::Column& column, const ChunkCasts& casts) {
    if (arrow::text_readable(column.type)) return arrow::read_texts(column);
    return arrow::read_texts(cast_of(casts.text, column.name));
}

arrow::Contiguous<double> numbers_of(const arrow::Column& column, const ChunkCasts& casts) {
    if (arrow::number_readable(column.type)) return arrow::read_numbers(column);
    return arrow::read_numbers(cast_of(casts.numbers, column.name));
}

}  // namespace

const arrow::Column& find_column(const arrow::Table& chunk, const std::string& name) {
    if (const arrow::Column* c = chunk.find(name)) return *c;
    throw InputError(ErrorKind::not_found, fmt::format("{} not found", text::quoted(name)));
}

// A column missing from the chunk is skipped here without complaint; read_chunk refuses it later,
// in its own order. If series and group name the same column, it is listed twice.
CastNeeds casts_needed(const arrow::Table& chunk, const FeedColumns& cols) {
    CastNeeds needs;
    const auto text = [&](const std::string& name) {
        if (const arrow::Column* c = chunk.find(name); c && !arrow::text_readable(c->type))
            needs.text.push_back(name);
    };
    // The clock flag spares a temporal clock from the Float64 cast, since read_chunk takes it as
    // nanoseconds. A temporal value column gets no such exemption.
    const auto number = [&](const std::string& name, bool clock) {
        if (const arrow::Column* c = chunk.find(name);
            c && !arrow::number_readable(c->type) && !(clock && read_as_clock(c->type)))
            needs.numbers.push_back(name);
    };
    text(cols.series);
    number(cols.clock, true);
    number(cols.value, false);
    if (cols.group) text(*cols.group);
    return needs;
}

ChunkRows read_chunk(const RefreshTime& sampler, const arrow::Table& chunk, const ChunkCasts& casts,
                     const FeedColumns& cols) {
    ChunkRows rows;
    rows.height = static_cast<std::size_t>(chunk.height());
    rows.series = texts_of(find_column(chunk, cols.series), casts);
    // Points into chunk, so the table must outlive the returned rows.
    rows.clock = &find_column(chunk, cols.clock);

    const bool grouped = cols.group.has_value();
    // A sampler cannot switch between grouped and ungrouped input: one that is grouped refuses a
    // chunk fed without a group column, and the reverse.
    if (grouped != sampler.grouped())
        throw InputError(ErrorKind::compute, fmt::format("refresh_time: fed {} a group column after being fed {} one",
                                                         grouped ? "with" : "without",
                                                         sampler.grouped() ? "with" : "without"));

    // Exactly one of nanos and numbers gets set. The row checks in the feed test nanos and
    // otherwise dereference numbers unconditionally.
    if (read_as_clock(rows.clock->type))
        rows.nanos = input::clock_values(*rows.clock, 0);  // rows numbered within the chunk
    else
        rows.numbers = numbers_of(*rows.clock, casts);
    rows.values = numbers_of(find_column(chunk, cols.value), casts);
    if (cols.group) rows.group = texts_of(find_column(chunk, *cols.group), casts);
    return rows;
}

}  // namespace tamsel::grelt::refresh
