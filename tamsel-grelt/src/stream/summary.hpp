#pragma once
// What a stream's group has been fed: row counts, weight, clock range,
// session changes, clock steps back and resets, and running statistics of
// every column the spec reads. Learning updates it row by row; scoring never
// touches it. Saved with the stream and checked before a saved one is taken.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock_step.hpp"
#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

// Running statistics of one input column over its usable values (finite,
// at most 1e100 in magnitude); every other value counts as a null.
struct ColumnStats {
    static constexpr std::string_view codec_name = "ColumnStats";
    std::uint64_t count = 0;
    std::uint64_t nulls = 0;
    double mean = 0.0;  // Welford
    double m2 = 0.0;    // sum of squared deviations from the mean
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    bool operator==(const ColumnStats&) const = default;

    static bool usable(double v) noexcept { return std::fabs(v) <= 1e100; }

    // Inline: a batch adds a column's values in one loop.
    void add(double v) noexcept {
        if (!usable(v)) {
            ++nulls;
            return;
        }
        ++count;
        const double old_mean = mean;
        mean += (v - mean) / static_cast<double>(count);
        m2 += (v - mean) * (v - old_mean);
        if (std::isnan(min) || v < min) min = v;
        if (std::isnan(max) || v > max) max = v;
    }

    // None when every column is consistent with `rows_fed` rows; otherwise
    // the index of the first column that is not.
    static std::optional<std::size_t> adds_up(std::span<const ColumnStats> columns, std::uint64_t rows_fed);
};

// A column without a usable value keeps its infinite starting bounds, which
// JSON writes as null and its read-back takes back as those infinities. The
// mean lies between the bounds (DataSummary::check).
template <class V, codec::Self<ColumnStats> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("count", r.count);
    v("nulls", r.nulls);
    v("mean", r.mean, made_in(made::usable));
    v("m2", r.m2, made_in(made::squares));
    v("min", r.min, codec::running_min, made_in(made::least_seen));
    v("max", r.max, codec::running_max, made_in(made::greatest_seen));
}

// One input row as the summary sees it.
struct SummaryRow {
    std::span<const double> features{};  // the row's feature values, in order
    std::span<const double> targets{};   // one value per target (NaN when missing)
    double weight = 1.0;               // the weight column's value; 1.0 without one
    std::optional<ClockValue> clock{};   // none without a clock column
    bool valid = false;                // features and weight usable: the stream steps the row
    bool session_changed = false;
    bool backwards = false;
    bool reset = false;
};

struct DataSummary {
    static constexpr std::string_view codec_name = "DataSummary";
    std::uint64_t rows_fed = 0;
    std::uint64_t rows_learned = 0;
    std::uint64_t rows_zero_weight = 0;
    double weight_sum = 0.0;
    std::optional<double> clock_min{};  // a temporal clock in seconds
    std::optional<double> clock_max{};
    std::uint64_t session_changes = 0;
    std::uint64_t clock_backwards = 0;
    std::uint64_t resets = 0;
    // Each feature, each target, then the weight column when the spec has one.
    std::vector<ColumnStats> columns;

    bool operator==(const DataSummary&) const = default;

    // Nothing fed yet, one fresh column per column the spec reads.
    static DataSummary for_spec(const Spec& spec);

    // One row fed to the stream by a learning run, usable or not: its
    // features, targets, then its weight, as far as the summary has columns,
    // then its facts. Inline: a batch steps every column's chain of
    // divisions once a row, so the chains overlap.
    void add_row(const SummaryRow& row) noexcept {
        const std::size_t C = columns.size();
        const std::size_t F = std::min(row.features.size(), C);
        const std::size_t T = std::min(row.targets.size(), C - F);
        for (std::size_t j = 0; j < F; ++j) columns[j].add(row.features[j]);
        for (std::size_t t = 0; t < T; ++t) columns[F + t].add(row.targets[t]);
        if (F + T < C) columns[F + T].add(row.weight);
        add_facts(row);
    }

    // The row's counts, weight and clock range, its column values aside.
    void add_facts(const SummaryRow& row) noexcept;

    // Refuses a saved summary that no stream of this spec with `rows_seen`
    // usable rows could have kept: throws Refusal "saved data summary of
    // spec {} is not its spec's ({})" with the first reason found.
    void check(const Spec& spec, std::uint64_t rows_seen) const;
};

template <class V, codec::Self<DataSummary> R>
void fields(V& v, R& r) {
    v("rows_fed", r.rows_fed);
    v("rows_learned", r.rows_learned);
    v("rows_zero_weight", r.rows_zero_weight);
    v("weight_sum", r.weight_sum, codec::made_in(made::weight_of_rows));
    v("clock_min", r.clock_min, codec::made_in(made::finite));
    v("clock_max", r.clock_max, codec::made_in(made::finite));
    v("session_changes", r.session_changes);
    v("clock_backwards", r.clock_backwards);
    v("resets", r.resets);
    v("columns", r.columns);
}

}  // namespace tamsel::grelt
