#pragma once
// Chunks of long input for the sampler's tests, given row by row as the
// reader would have read them: optional series names, clocks, values and
// group keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grelt/arrow/table.hpp"
#include "grelt/arrow/contiguous.hpp"
#include "grelt/refresh/chunk.hpp"

namespace refresh_rows {

namespace arrow = tamsel::grelt::arrow;
using Texts = std::vector<std::optional<std::string>>;
using Numbers = std::vector<std::optional<double>>;
using Nanos = std::vector<std::optional<std::int64_t>>;

inline std::vector<std::uint8_t> bits_of(const std::vector<bool>& valid) {
    std::vector<std::uint8_t> bits((valid.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < valid.size(); ++i)
        if (valid[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    return bits;
}

inline arrow::TextValues texts(const Texts& rows) {
    arrow::TextValues t;
    std::vector<bool> valid;
    for (const auto& r : rows) {
        if (r) t.bytes += *r;
        t.offsets.push_back(static_cast<std::int64_t>(t.bytes.size()));
        valid.push_back(r.has_value());
        t.nulls += r ? 0 : 1;
    }
    t.validity = arrow::Validity::owned(bits_of(valid));
    return t;
}

template <class T>
arrow::Contiguous<T> contiguous(const std::vector<std::optional<T>>& rows) {
    std::vector<T> values;
    std::vector<bool> valid;
    std::int64_t nulls = 0;
    for (const auto& r : rows) {
        values.push_back(r.value_or(T{}));
        valid.push_back(r.has_value());
        nulls += r ? 0 : 1;
    }
    return arrow::Contiguous<T>::owned(std::move(values), arrow::Validity::owned(bits_of(valid)), nulls);
}

// A clock column of that type, holding no data: the rows' clocks come apart.
inline arrow::Column clock_column(arrow::TypeId id, std::string timezone = {}) {
    arrow::Column c;
    c.name = "t";
    c.type.id = id;
    c.type.unit = arrow::TimeUnit::nano;
    c.type.timezone = std::move(timezone);
    return c;
}

inline const arrow::Column& numeric_clock() {
    static const arrow::Column c = clock_column(arrow::TypeId::float64);
    return c;
}

// Rows with a numeric clock.
inline tamsel::grelt::refresh::ChunkRows rows(const Texts& series, const Numbers& clock, const Numbers& values,
                                               std::optional<Texts> group = std::nullopt) {
    tamsel::grelt::refresh::ChunkRows r;
    r.height = series.size();
    r.series = texts(series);
    r.clock = &numeric_clock();
    r.numbers = contiguous(clock);
    r.values = contiguous(values);
    if (group) r.group = texts(*group);
    return r;
}

// Rows with a temporal clock of the given column.
inline tamsel::grelt::refresh::ChunkRows temporal_rows(const arrow::Column& clock_col, const Texts& series,
                                                        const Nanos& clock, const Numbers& values) {
    tamsel::grelt::refresh::ChunkRows r;
    r.height = series.size();
    r.series = texts(series);
    r.clock = &clock_col;
    r.nanos = contiguous(clock);
    r.values = contiguous(values);
    return r;
}

}  // namespace refresh_rows
