#include "grelt/bank/run/items.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <new>

#include "core/base/error.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"
#include "grelt/bank/closed/closed.hpp"
#include "grelt/spec/options/span.hpp"
#include "grelt/spec/window_budget.hpp"

namespace tamsel::grelt::bank {

namespace {

// A gap in clock units as the spec's clock settings are written: duration
// text when `max_dclock` was given as one, else the label number form.
std::string gap_text(const Spec& spec, double units) {
    if (spec.max_dclock && spec.max_dclock->is_duration()) {
        const double ns = std::round(units * 1e9);  // halves away from zero
        constexpr double top = 9223372036854775807.0;  // rounds to 2^63
        const std::int64_t v = std::isnan(ns)   ? 0
                               : ns >= top      ? std::numeric_limits<std::int64_t>::max()
                               : ns <= -top     ? std::numeric_limits<std::int64_t>::min()
                                                : static_cast<std::int64_t>(ns);
        return format_duration(v);
    }
    return text::format_label_number(units);
}

// The chunk positions of the item's rows [from, to).
std::span<const std::uint64_t> positions(const WorkItem& item, std::size_t from, std::size_t to) {
    return std::span<const std::uint64_t>(item.group->rows).subspan(from, to - from);
}

// Every stream of a spec lays its rows out alike; the storage is shaped once.
void check_shape(const RowOutputs& store, const Stream& s) {
    if (store.instances != s.instances.size() || store.width != s.max_row_width())
        throw Internal("a stream whose rows do not fit its spec's storage");
}

}  // namespace

std::string stream_name(const Spec& spec, const common::GroupKey& key) {
    return "spec " + text::quoted(spec.name) + (key.is_null() ? "" : " group " + *key.text);
}

StreamInputs stream_inputs(const SpecRows& rows) {
    StreamInputs in;
    in.features = &rows.features;
    in.targets.assign(rows.targets.begin(), rows.targets.end());
    in.clock_f64 = rows.clock_f64;
    in.clock_ns = rows.clock_ns;
    in.session = rows.session;
    in.weight = rows.weights;
    return in;
}

std::string clock_backwards_error(const Spec& spec, std::uint64_t row, const ClockRefusal& r) {
    const std::string column = spec.clock ? text::quoted(*spec.clock) : "<row count>";
    if (r.late) {
        const double mbj = spec.min_backwards_jump ? spec.min_backwards_jump->as_f64() : 0.0;
        return fmt::format(
            "spec {}: clock column {} goes backwards by {} at row {}, no more than min_backwards_jump = {}: a late "
            "row, not a new start; the bank was not updated. Sort each group by the clock, or lower "
            "min_backwards_jump if a step back this small starts the stream over (0 starts over at every one).",
            text::quoted(spec.name), column, gap_text(spec, r.jump), row, gap_text(spec, mbj));
    }
    return fmt::format(
        "spec {}: clock column {} goes backwards by {} at row {} (on_clock_reset = \"error\", the default); the "
        "bank was not updated. Sort each group by the clock; to resume a saved state on input that overlaps it, "
        "drop the rows at or before each group's clock in ModelBank.last_clocks() from the frame; or, if a step "
        "back starts the stream over, set on_clock_reset = \"reset_state\" with a min_backwards_jump.",
        text::quoted(spec.name), column, gap_text(spec, -r.step), row);
}

std::string window_message(const Spec& spec, const common::GroupKey& key, std::uint64_t bytes, std::uint64_t every) {
    double refuse_mib = 0.0;
    if (const auto budget = spec_window_budget(spec)) {
        if (const auto* r = std::get_if<WindowRefuse>(&*budget)) refuse_mib = r->mib;
    }
    return fmt::format(
        "{}: the window's snapshots hold {:.3f} MiB, past window_budget = {{\"refuse\": {}}}. Raise the budget, "
        "raise window_every ({} now), or thin the snapshots instead ({{\"thin\": MiB}}).",
        stream_name(spec, key), static_cast<double>(bytes) / 1048576.0, text::format_label_number(refuse_mib), every);
}

std::optional<std::string> walk_item(const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                                     const WorkItem& item, std::uint64_t row_base) {
    const auto refused =
        stream::walk_clock(item.stream->clock, facts.rules, in, item.offset, positions(item, 0, item.group->rows.size()));
    if (!refused) return std::nullopt;
    return clock_backwards_error(spec, row_base + refused->row, *refused);
}

std::uint64_t list_rows(const Spec& spec, const WorkItem& item) {
    const std::uint64_t n = item.group->rows.size();
    const bool sessions = spec.group_close == GroupClose::session;
    if (sessions) return n;
    return std::min<std::uint64_t>(n, spec.coef_every == 0 ? 1 : n / spec.coef_every + 2);
}

namespace {

// The lists a view's rows carried, handed over as the item ends.
void hand_over_lists(RowOutputs& view, ItemOutput& out) {
    if (view.coef.empty() && view.support_coef.empty()) return;
    out.more().coef = std::move(view.coef);
    out.more().support_coef = std::move(view.support_coef);
}

// Feeds the item's rows through `lists`, its view of the spec's storage.
void fit_item_rows(const Spec& spec, const StreamFacts& facts, const SpecRows& rows, const StreamInputs& in,
                   WorkItem& item, std::uint64_t row_base, RowOutputs& store, const std::optional<Stream>& fresh,
                   RowOutputs& lists, ItemOutput& out) {
    const std::size_t n = item.group->rows.size();
    const bool by_session = spec.group_close == GroupClose::session && !rows.session.empty();

    // Session cuts: where the key changes, and at 0 when it differs from the
    // stream's last one. Segment s runs from cut s - 1 (or 0) to cut s (or
    // n); most items have no cut and so no list.
    std::vector<std::size_t> cuts;
    bool cut_at_0 = false;
    if (by_session && n > 0) {
        const auto key = [&](std::size_t i) { return rows.session[item.offset + i]; };
        cut_at_0 = item.stream->clock.prev_session && *item.stream->clock.prev_session != key(0);
        for (std::size_t i = 1; i < n; ++i)
            if (key(i) != key(i - 1)) cuts.push_back(i);
    }

    // Only a budget that refuses can stop a window; without one, no stream of
    // the spec has a window to ask after.
    const auto budget = spec_window_budget(spec);
    const bool may_refuse = budget && std::holds_alternative<WindowRefuse>(*budget);

    // The chunk's last usable row carries coefficients, in whichever session.
    const std::optional<std::size_t> coef_row = stream::last_usable_row(in, item.offset, item.offset + n);
    for (std::size_t seg = 0; seg <= cuts.size(); ++seg) {
        const std::size_t from = seg == 0 ? 0 : cuts[seg - 1], to = seg < cuts.size() ? cuts[seg] : n;
        Stream& s = *item.stream;
        if (seg > 0 || cut_at_0) {
            auto closed = build_closed_rows(item.spec, spec, facts.labels, item.group->key, s, item.group->rows[from]);
            for (ClosedRow& c : closed) out.more().closed.push_back(std::move(c));
            if (!fresh) throw Internal("a session closed before its spec's fresh stream was made");
            s = *fresh;
            check_shape(store, s);
        }
        // The storage has the stream's shape (checked as the item began).
        const std::size_t B = stream::batch_rows(spec, s.instances.size(), store.width);
        for (std::size_t b = from; b < to;) {
            const std::size_t m = std::min(B, to - b);
            const std::size_t fed = lists.fed();
            const auto refused = stream::fit_batch(s, spec, facts, in, positions(item, b, b + m), item.offset + b,
                                                   lists, coef_row);
            if (refused) {
                out.more().error = clock_backwards_error(spec, row_base + refused->row, *refused);
                return;
            }
            s.keep_last_row(lists, fed);
            b += m;
            if (const auto w = may_refuse ? s.window_of() : std::nullopt) {
                out.more().error = window_message(spec, item.group->key, w->first, w->second);
                return;
            }
        }
        if (by_session && to > from) s.last_session = rows.session_text[item.offset + to - 1];
    }
}

}  // namespace

void run_fit_item(const Spec& spec, const StreamFacts& facts, const SpecRows& rows, const StreamInputs& in,
                  WorkItem& item, std::uint64_t row_base, RowOutputs& store, const std::optional<Stream>& fresh,
                  ItemOutput& out) {
    check_shape(store, *item.stream);
    store.fill_rows(item.offset, item.group->rows.size());
    RowOutputs lists = RowOutputs::view(store, item.offset);
    lists.list_base = out.list_base;
    lists.list_room = out.list_room;
    lists.list_used = out.list_used;
    fit_item_rows(spec, facts, rows, in, item, row_base, store, fresh, lists, out);
    hand_over_lists(lists, out);
    // Asked here, while the stream is at hand, not in a pass over every stream.
    out.noticed = item.stream->has_notices();
}

ItemOutput run_predict_item(const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                            const WorkItem& item, RowOutputs& store, const std::optional<Stream>& fresh) {
    const Stream& s = *item.stream;
    const std::size_t n = item.group->rows.size();
    check_shape(store, s);
    store.fill_rows(item.offset, n);
    RowOutputs view = RowOutputs::view(store, item.offset);
    stream::predict_chunk(s, spec, facts, in, positions(item, 0, n), item.offset, view, fresh ? &*fresh : nullptr);
    ItemOutput out;
    hand_over_lists(view, out);
    return out;
}

RowOutputs spec_storage(const Spec& spec, const Stream* stream, std::uint64_t height, RowOutputs* reuse) {
    if (stream != nullptr)
        return RowOutputs::make_unset(spec, stream->instances.size(), stream->max_row_width(), height, reuse);
    Stream fresh;
    try {
        fresh = Stream::create(spec);
    } catch (const Refusal&) {
        throw Internal("the spec built its streams once");
    }
    return RowOutputs::make_unset(spec, fresh.instances.size(), fresh.max_row_width(), height, reuse);
}

void fill_uncovered(RowOutputs& store, std::span<const WorkItem* const> items) {
    std::vector<std::pair<std::size_t, std::size_t>> covered;
    covered.reserve(items.size());
    for (const WorkItem* it : items) covered.emplace_back(it->offset, it->offset + it->group->rows.size());
    if (!std::is_sorted(covered.begin(), covered.end())) std::sort(covered.begin(), covered.end());
    std::size_t from = 0;
    for (const auto& [start, end] : covered) {
        if (start > from) store.fill_rows(from, start - from);
        from = std::max(from, end);
    }
    if (store.rows() > from) store.fill_rows(from, store.rows() - from);
}

void make_list_places(const Spec& spec, RowOutputs& store, std::span<const WorkItem* const> items,
                      std::span<ItemOutput* const> outs, std::vector<std::uint32_t>& used, std::size_t width) {
    const std::size_t I = store.instances;
    const std::size_t counts = list_counts(I);
    used.assign(counts * items.size(), 0);
    std::size_t total = 0;
    for (std::size_t j = 0; j < items.size(); ++j) {
        ItemOutput& out = *outs[j];
        out.list_base = total;
        out.list_room = list_rows(spec, *items[j]);
        out.list_used = used.data() + counts * j;
        total += out.list_room;
    }
    std::size_t values = 0;
    if (__builtin_mul_overflow(total, width, &values) || values > std::size_t{PTRDIFF_MAX} / sizeof(double))
        throw std::bad_alloc();
    store.list_values = width;
    for (auto* all : {&store.coef, &store.support_coef}) {
        all->resize(I);
        for (CarriedLists& lists : *all) {
            lists.lists.resize(total);
            // Emptied first, so that growing copies nothing; the items write
            // their own stretches, on their own threads.
            lists.values.clear();
            lists.values.resize(values);
        }
    }
}

namespace {

// The lists of the places the items filled, `counter` their count's place
// in each item's list_used, brought together at the front of `c` in place:
// places lie in item order, and a list never moves up, as each before it
// holds at most a place's values.
void compact_places(CarriedLists& c, std::span<const ItemOutput* const> placed, std::size_t counter) {
    std::size_t kept = 0, at = 0, end = 0;
    for (const ItemOutput* it : placed) {
        const std::size_t n = it->list_used[counter];
        if (it->list_base < end || it->list_base + n > c.lists.size())
            throw Internal("an item's list places lie out of order");
        end = it->list_base + it->list_room;
        for (std::size_t f = 0; f < n; ++f) {
            const ListExtent l = c.lists[it->list_base + f];
            if (l.at != at) std::memmove(c.values.data() + at, c.values.data() + l.at, l.size * sizeof(double));
            c.lists[kept++] = {l.row, at, l.size};
            at += l.size;
        }
    }
    c.lists.resize(kept);
    c.values.resize(at);
}

// Instance i's lists that the items made (`carried` of each), after those
// `c` holds, its room grown once.
void append_made(CarriedLists& c, const std::vector<ItemOutput::Rare*>& made,
                 std::vector<CarriedLists> ItemOutput::Rare::*carried, std::size_t i) {
    std::size_t count = c.size(), values = c.values.size();
    for (const ItemOutput::Rare* r : made)
        if (i < (r->*carried).size()) {
            count += (r->*carried)[i].size();
            values += (r->*carried)[i].values.size();
        }
    if (count == c.size()) return;
    c.lists.reserve(count);
    c.values.reserve(values);
    for (const ItemOutput::Rare* r : made)
        if (i < (r->*carried).size()) {
            const CarriedLists& from = (r->*carried)[i];
            for (const ListExtent& l : from.lists) c.append(l.row, from.values_of(l));
        }
}

// The lists in row order. Each chunk position is one group's: no row comes
// twice. Items of one size come in storage order, their lists already sorted.
void sort_by_row(CarriedLists& c) {
    const auto by_row = [](const ListExtent& a, const ListExtent& b) { return a.row < b.row; };
    if (!std::is_sorted(c.lists.begin(), c.lists.end(), by_row)) std::sort(c.lists.begin(), c.lists.end(), by_row);
}

}  // namespace

void merge_lists(RowOutputs& store, std::span<ItemOutput* const> items) {
    // One look at every item: most carried nothing, or into their places.
    std::vector<const ItemOutput*> placed;
    std::vector<ItemOutput::Rare*> made;
    for (ItemOutput* it : items) {
        if (it->list_used != nullptr) placed.push_back(it);
        if (it->rare && (!it->rare->coef.empty() || !it->rare->support_coef.empty())) made.push_back(it->rare.get());
    }
    using Lists = std::vector<CarriedLists>;
    for (const bool support : {false, true}) {
        Lists& to = support ? store.support_coef : store.coef;
        Lists ItemOutput::Rare::* const carried = support ? &ItemOutput::Rare::support_coef : &ItemOutput::Rare::coef;
        for (std::size_t i = 0; i < to.size(); ++i) {
            CarriedLists& c = to[i];
            if (!placed.empty()) compact_places(c, placed, list_count_at(support, i, to.size()));
            append_made(c, made, carried, i);
            sort_by_row(c);
        }
        for (ItemOutput::Rare* r : made) Lists().swap(r->*carried);
    }
}

}  // namespace tamsel::grelt::bank
