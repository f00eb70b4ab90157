#include "grelt/refresh/feed.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/refresh/grid_frame.hpp"

namespace tamsel::grelt::refresh {

namespace {

using arrow::ErrorKind;
using arrow::InputError;

[[noreturn]] void refuse(const std::string& message) { throw InputError(ErrorKind::compute, message); }

// One group of the chunk: its key, where the sampler keeps it, and the clock
// of its last row so far.
struct Slot {
    common::GroupKey key;
    std::optional<Instant> last;
};

// What the checks learned of each row, for the pass that absorbs them.
struct RowPlan {
    std::vector<std::size_t> series;  // the row's series index
    std::vector<std::size_t> slot;    // the row's group, an index into `slots`
    std::vector<Slot> slots;
    std::optional<TimeKind> kind;
};

// Finds a row's group among the chunk's groups, adding it on first sight
// with the clock the sampler holds for it. Text keys are looked up by the
// chunk's own bytes, so only a group's first row makes its key.
class SlotIndex {
public:
    SlotIndex(const RefreshTime& s, RowPlan& plan) : sampler_(s), plan_(plan) {}

    std::size_t of(std::optional<std::string_view> key) {
        if (!key) {
            if (!null_slot_) null_slot_ = add(common::GroupKey::null());
            return *null_slot_;
        }
        if (const auto it = text_slots_.find(*key); it != text_slots_.end()) return it->second;
        const std::size_t slot = add(common::GroupKey::of(std::string(*key)));
        text_slots_.emplace(*key, slot);
        return slot;
    }

private:
    std::size_t add(common::GroupKey key) {
        std::optional<Instant> last;
        if (const auto it = sampler_.last_time.find(key); it != sampler_.last_time.end()) last = it->second;
        plan_.slots.push_back({std::move(key), last});
        return plan_.slots.size() - 1;
    }

    const RefreshTime& sampler_;
    RowPlan& plan_;
    std::unordered_map<std::string_view, std::size_t> text_slots_;
    std::optional<std::size_t> null_slot_;
};

// The row's clock, or none when it is null or not finite.
std::optional<Instant> instant_at(const ChunkRows& rows, std::size_t i) {
    const auto at = static_cast<std::int64_t>(i);
    if (rows.nanos) {
        if (!rows.nanos->valid(at)) return std::nullopt;
        return Instant::nanos(rows.nanos->values()[i]);
    }
    if (!rows.numbers->valid(at)) return std::nullopt;
    const double x = rows.numbers->values()[i];
    if (!std::isfinite(x)) return std::nullopt;
    return Instant::number(x);
}

RowPlan plan_rows(const RefreshTime& s, const ChunkRows& rows, const FeedColumns& cols) {
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t k = 0; k < s.names().size(); ++k) index.emplace(s.names()[k], k);

    RowPlan plan;
    plan.series.resize(rows.height);
    plan.slot.resize(rows.height);
    plan.kind = s.kind;
    SlotIndex slots(s, plan);
    const std::string ungrouped;

    // A message names a row by its place in the chunk given (from 0), the
    // row the caller can find whatever came before and whatever was resumed.
    for (std::size_t i = 0; i < rows.height; ++i) {
        const auto at = static_cast<std::int64_t>(i);
        if (!rows.series.valid(at))
            refuse(fmt::format("refresh_time: row {} has a null {}", i, text::quoted(cols.series)));
        const auto found = index.find(rows.series.at(i));
        if (found == index.end())
            refuse(fmt::format("refresh_time: row {} names series {}, which is not in `names` ({}); a row for an "
                               "unknown series is a misspelling, not something to drop",
                               i, text::quoted(rows.series.at(i)), text::quoted_list(s.names())));
        plan.series[i] = found->second;

        const std::optional<Instant> t = instant_at(rows, i);
        if (!t) refuse(fmt::format("refresh_time: row {} has a null or non-finite {}", i, text::quoted(cols.clock)));
        const TimeKind k = kind_of(*t);
        if (plan.kind && *plan.kind != k)
            refuse(fmt::format("refresh_time: clock column {} is {}, and the state it resumes is {}; resume a state "
                               "on the kind of clock that wrote it",
                               text::quoted(cols.clock), kind_word(k), kind_word(*plan.kind)));
        plan.kind = k;

        std::optional<std::string_view> key = ungrouped;
        if (rows.group) key = rows.group->valid(at) ? std::optional(rows.group->at(i)) : std::nullopt;
        const std::size_t slot = slots.of(key);
        Slot& g = plan.slots[slot];
        if (g.last && below(*t, *g.last))
            refuse(fmt::format("refresh_time: row {} has {} = {}, below the previous row's {} in the same group; the "
                               "input must be in clock order",
                               i, text::quoted(cols.clock), format_clock_value(*t, rows.clock->type),
                               format_clock_value(*g.last, rows.clock->type)));
        g.last = *t;
        plan.slot[i] = slot;
    }
    return plan;
}

GridPoints apply(RefreshTime& s, RowPlan& plan, const ChunkRows& rows) {
    GridPoints points(s.grid_width());
    if (rows.height > 0) s.kind = plan.kind;
    std::vector<Grids*> grids(plan.slots.size(), nullptr);
    for (std::size_t g = 0; g < plan.slots.size(); ++g) {
        Slot& slot = plan.slots[g];
        s.last_time.insert_or_assign(slot.key, *slot.last);
        if (const auto it = s.states.find(slot.key); it != s.states.end()) grids[g] = &it->second;
    }
    const std::span<const double> values = rows.values.values();
    for (std::size_t i = 0; i < rows.height; ++i) {
        if (!rows.values.valid(static_cast<std::int64_t>(i))) continue;
        Grids*& held = grids[plan.slot[i]];
        // Map nodes stay where they are as the map grows.
        if (held == nullptr) held = &s.states.emplace(plan.slots[plan.slot[i]].key, s.new_grids()).first->second;
        for (const Touch& touch : s.touches(plan.series[i])) {
            GridState& grid = (*held)[touch.grid];
            if (grid.observe(touch.position, values[i])) points.take(static_cast<std::int64_t>(i), touch.grid, grid);
        }
    }
    return points;
}

}  // namespace

void GridPoints::take(std::int64_t row, std::size_t grid, GridState& g) {
    rows.push_back(row);
    grids.push_back(grid);
    for (std::size_t j = 0; j < values.size(); ++j) {
        values[j].push_back(g.series[j].last);
        n_obs[j].push_back(g.series[j].ticks);
    }
    g.complete();
}

GridPoints absorb(RefreshTime& sampler, const ChunkRows& rows, const FeedColumns& cols) {
    RowPlan plan = plan_rows(sampler, rows, cols);
    return apply(sampler, plan, rows);
}

FeedOutput feed(RefreshTime& sampler, const arrow::Table& chunk, const ChunkCasts& casts, const FeedColumns& cols) {
    const ChunkRows rows = read_chunk(sampler, chunk, casts, cols);
    RowPlan plan = plan_rows(sampler, rows, cols);
    check_output(sampler, chunk, cols);
    GridPoints points = apply(sampler, plan, rows);
    arrow::BuiltArray columns = grid_columns(sampler, rows, points);
    return {std::move(points), std::move(columns)};
}

}  // namespace tamsel::grelt::refresh
