#include "grelt/stream/summary.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/saturate.hpp"

namespace tamsel::grelt {
namespace {

// a + b when it does not wrap; a saved count that wraps adds up to nothing.
std::optional<std::uint64_t> sum(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t s = 0;
    if (__builtin_add_overflow(a, b, &s)) return std::nullopt;
    return s;
}

double clock_seconds(const ClockValue& c) noexcept {
    if (const auto* ns = std::get_if<std::int64_t>(&c)) return clock::ns_to_seconds(*ns);
    return std::get<double>(c);
}

// The first reason the summary cannot be one that a stream of `spec` with
// `rows_seen` usable rows kept; empty when there is none.
std::string first_fault(const DataSummary& s, const Spec& spec, std::uint64_t rows_seen) {
    const std::size_t expected = spec.features.size() + spec.targets.size() + (spec.weight ? 1 : 0);
    if (s.columns.size() != expected)
        return fmt::format("{} columns where the spec has {}", s.columns.size(), expected);
    if (s.rows_fed < rows_seen) return "fewer rows fed than processed";
    const auto stepped = sum(s.rows_learned, s.rows_zero_weight);
    if (!stepped || *stepped > rows_seen) return "more rows learned than processed";
    // The weight sum is its field's to hold (within what the rows seen weigh).
    const bool range = s.clock_min ? s.clock_max && std::isfinite(*s.clock_min) && std::isfinite(*s.clock_max) &&
                                         *s.clock_max >= *s.clock_min
                                   : !s.clock_max;
    if (!range) return "clock range is not a range";
    if (s.session_changes > s.rows_fed || s.clock_backwards > s.rows_fed || s.resets > s.rows_fed)
        return "more events than rows";
    if (const auto j = ColumnStats::adds_up(s.columns, s.rows_fed))
        return fmt::format("column {}'s statistics do not add up", *j);
    return {};
}

}  // namespace

std::optional<std::size_t> ColumnStats::adds_up(std::span<const ColumnStats> columns, std::uint64_t rows_fed) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const ColumnStats& c = columns[j];
        const auto seen = sum(c.count, c.nulls);
        bool ok = seen && *seen == rows_fed && std::isfinite(c.mean) && std::isfinite(c.m2);
        if (ok && c.count == 0) ok = c.mean == 0.0 && c.m2 == 0.0;
        if (ok && c.count >= 1)
            ok = std::isfinite(c.min) && std::isfinite(c.max) && c.min <= c.mean && c.mean <= c.max &&
                 (c.count != 1 || (c.m2 == 0.0 && c.min == c.max));
        if (!ok) return j;
    }
    return std::nullopt;
}

DataSummary DataSummary::for_spec(const Spec& spec) {
    DataSummary s;
    s.columns.resize(spec.features.size() + spec.targets.size() + (spec.weight ? 1 : 0));
    return s;
}

void DataSummary::add_facts(const SummaryRow& row) noexcept {
    ++rows_fed;

    // The range covers the finite clock values only, so that a saved summary
    // always passes its own check on load.
    if (row.clock) {
        const double t = clock_seconds(*row.clock);
        if (std::isfinite(t)) {
            clock_min = clock_min ? std::fmin(*clock_min, t) : t;
            clock_max = clock_max ? std::fmax(*clock_max, t) : t;
        }
    }

    session_changes += row.session_changed;
    clock_backwards += row.backwards;
    resets += row.reset;

    if (!row.valid) return;
    // A negative weight is learned by no model; it adds nothing to the sum,
    // which stays within what the rows weigh, as its saved field's domain
    // requires.
    if (row.weight > 0.0) weight_sum = add_clamped(weight_sum, row.weight);
    if (row.weight == 0.0) {
        ++rows_zero_weight;
        return;
    }
    bool any_target = row.targets.empty();
    for (double y : row.targets) any_target = any_target || ColumnStats::usable(y);
    rows_learned += any_target;
}

void DataSummary::check(const Spec& spec, std::uint64_t rows_seen) const {
    const std::string fault = first_fault(*this, spec, rows_seen);
    if (!fault.empty())
        throw Refusal(fmt::format("saved data summary of spec {} is not its spec's ({})", spec.name, fault));
}

}  // namespace tamsel::grelt
