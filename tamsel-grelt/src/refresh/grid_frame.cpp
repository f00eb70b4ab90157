/*
 * Turns finished grid points into the columns of the returned frame. output_names sets the full
 * column order and check_output tests it against a chunk, while grid_columns builds just the
 * computed part, from pair to retained_fraction. Both sides take their series names from
 * value_names and count_names; a computed column added to one side must be added to the other at
 * the same place.
 */
#include "grelt/refresh/grid_frame.hpp"

#include <limits>
#include <string_view>
#include <unordered_set>

#include "grelt/input/clock_column.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/refresh/feed.hpp"

namespace tamsel::grelt::refresh {

namespace {

// The per-series column names of the grid: values, then counts.
std::vector<std::string> value_names(const RefreshTime& s) {
    if (s.pairs()) return {"a_value", "b_value"};
    std::vector<std::string> out;
    for (const std::string& n : s.names()) out.push_back(n + "_value");
    return out;
}
std::vector<std::string> count_names(const RefreshTime& s) {
    if (s.pairs()) return {"n_obs_a", "n_obs_b"};
    std::vector<std::string> out;
    for (const std::string& n : s.names()) out.push_back("n_obs_" + n);
    return out;
}

// A count may reach the top of 64 unsigned bits, past what the signed output column holds; without
// the clamp it would come out negative.
std::int64_t saturated(std::uint64_t n) {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n > top ? top : n);
}

}  // namespace

std::vector<std::string> output_names(const RefreshTime& s, const FeedColumns& cols) {
    std::vector<std::string> out;
    if (cols.group) out.push_back(*cols.group);
    if (s.pairs()) out.emplace_back("pair");
    out.emplace_back("time_ref");
    for (std::string& n : value_names(s)) out.push_back(std::move(n));
    for (std::string& n : count_names(s)) out.push_back(std::move(n));
    out.emplace_back("retained_fraction");
    out.insert(out.end(), cols.keep.begin(), cols.keep.end());
    return out;
}

void check_output(const RefreshTime& s, const arrow::Table& chunk, const FeedColumns& cols) {
    for (const std::string& k : cols.keep) find_column(chunk, k);
    std::unordered_set<std::string_view> seen;
    // The set above holds views into these strings, so the vector must stay unchanged through the
    // loop. A series x yields x_value, so a kept column x_value is refused here.
    const std::vector<std::string> names = output_names(s, cols);
    for (const std::string& n : names)
        if (!seen.insert(n).second)
            throw arrow::duplicate_column(n);
}

arrow::BuiltArray grid_columns(const RefreshTime& s, const ChunkRows& rows, const GridPoints& points) {
    const std::size_t n = points.size();
    std::vector<arrow::BuiltField> fields;

    if (s.pairs()) {
        arrow::StringColumnBuilder pair;
        std::string text;
        for (const std::size_t g : points.grids) {
            // In pairs mode a grid's index is its position in the pair list, so names a, b, c turn
            // grid 1 into a|c.
            const auto [a, b] = s.pair_list()[g];
            text.assign(s.names()[a]).append("|").append(s.names()[b]);
            pair.push(text);
        }
        fields.push_back({"pair", pair.finish()});
    }

    arrow::FixedColumnBuilder<double> time_ref(n);
    // Nanoseconds were read as whole stored units times the unit, so the
    // division gives the stored count back exactly.
    const std::int64_t unit = rows.nanos ? input::nanos_multiplier(rows.clock->type) : 1;
    for (std::size_t p = 0; p < n; ++p) {
        const auto row = static_cast<std::size_t>(points.rows[p]);
        // With a unit of 1000, a clock of 1,500,000 nanoseconds gives 1500. Counts beyond 2^53 may
        // round when they become doubles.
        time_ref.set(p, rows.nanos ? static_cast<double>(rows.nanos->values()[row] / unit)
                                   : rows.numbers->values()[row]);
    }
    fields.push_back({"time_ref", time_ref.finish()});

    const std::vector<std::string> vnames = value_names(s);
    for (std::size_t j = 0; j < vnames.size(); ++j) {
        arrow::FixedColumnBuilder<double> col(n);
        for (std::size_t p = 0; p < n; ++p) col.set(p, points.values[j][p]);
        fields.push_back({vnames[j], col.finish()});
    }
    const std::vector<std::string> cnames = count_names(s);
    for (std::size_t j = 0; j < cnames.size(); ++j) {
        arrow::FixedColumnBuilder<std::int64_t> col(n);
        for (std::size_t p = 0; p < n; ++p) col.set(p, saturated(points.n_obs[j][p]));
        fields.push_back({cnames[j], col.finish()});
    }

    arrow::FixedColumnBuilder<double> retained(n);
    const auto width = static_cast<double>(points.n_obs.size());
    for (std::size_t p = 0; p < n; ++p) {
        // Several 64-bit counts can sum past 64 bits, hence the wider total. It adds the raw
        // counts, not the saturated ones written to the count columns.
        unsigned __int128 total = 0;
        for (const auto& counts : points.n_obs) total += counts[p];
        // Three series seen 1, 2 and 3 times give 3 / 6 = 0.5; the result is 1 when each was seen
        // once.
        retained.set(p, width / static_cast<double>(total));
    }
    fields.push_back({"retained_fraction", retained.finish()});
    return arrow::struct_array(std::move(fields), static_cast<std::int64_t>(n));
}

}  // namespace tamsel::grelt::refresh
