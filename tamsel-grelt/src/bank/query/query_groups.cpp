/*
 * Turns the bank's per-spec stream maps into lists with a fixed order. Listings and selections
 * both gather pointers to map entries first and sort those by key_before, so nothing in the bank
 * is copied or moved until a result row is built. The three bank-wide listings share one template
 * and differ only in how they make an entry from a key and its stream.
 */
#include "grelt/bank/query/query_groups.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace tamsel::grelt::bank {

namespace {

void sort_refs(std::vector<GroupRef>& refs) {
    std::stable_sort(refs.begin(), refs.end(), [](GroupRef a, GroupRef b) { return key_before(a->first, b->first); });
}

// One entry per group of every spec, in key order, made by `entry(key, stream)`.
template <class Entry, class Make>
std::vector<std::vector<Entry>> listing(const Bank& bank, Make entry) {
    std::vector<std::vector<Entry>> out;
    out.reserve(bank.streams().size());
    for (const StreamTable& map : bank.streams()) {
        std::vector<GroupRef> refs = group_entries(map);
        sort_refs(refs);
        // A spec without groups still gets its empty list, so that list i keeps belonging to spec
        // i.
        std::vector<Entry>& list = out.emplace_back();
        list.reserve(refs.size());
        for (GroupRef r : refs) list.push_back(entry(r->first, r->second));
    }
    return out;
}

}  // namespace

bool key_before(const common::GroupKey& a, const common::GroupKey& b) {
    // With a null key involved, a comes first only if it alone is null: null against "a" is true,
    // while "a" against null and null against null are both false. Equal keys must compare false
    // for the sort's ordering to be valid.
    if (!a.text || !b.text) return !a.text && b.text;
    // std::string compares its bytes as unsigned char, the shorter first on a
    // common prefix.
    return *a.text < *b.text;
}

std::vector<GroupRef> group_entries(const StreamTable& map) {
    std::vector<GroupRef> out;
    out.reserve(map.size());
    // These point into the map itself, so a pointer must not be used once its entry is erased.
    for (const auto& entry : map) out.push_back(&entry);
    return out;
}

std::vector<GroupRef> select_groups(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    check_spec_index(bank, spec);
    const StreamTable& map = bank.streams()[spec];
    std::vector<GroupRef> out;
    if (group) {
        // A linear scan over the spec's groups; a text that matches none gives an empty result,
        // not an error.
        for (const auto& entry : map)
            if (entry.first.text && *entry.first.text == *group) out.push_back(&entry);
    } else {
        out = group_entries(map);
    }
    sort_refs(out);
    return out;
}

std::optional<double> last_clock_value(const Stream& s) {
    if (!s.clock.prev_clock) return std::nullopt;
    // A double cannot hold a present-day nanosecond count exactly, so the final digits are lost
    // here; last_clocks keeps the integer.
    if (const auto* ns = std::get_if<std::int64_t>(&*s.clock.prev_clock)) return clock::ns_to_seconds(*ns);
    return std::get<double>(*s.clock.prev_clock);
}

std::vector<std::vector<GroupListing>> groups(const Bank& bank) {
    return listing<GroupListing>(bank, [](const common::GroupKey& key, const Stream& s) {
        return GroupListing{key, s.rows_seen, last_clock_value(s)};
    });
}

std::vector<std::vector<LastClock>> last_clocks(const Bank& bank) {
    return listing<LastClock>(bank, [](const common::GroupKey& key, const Stream& s) {
        // At most one of the two forms is filled, and both stay empty while the stream has no
        // previous clock.
        LastClock c{key, std::nullopt, std::nullopt};
        if (s.clock.prev_clock) {
            if (const auto* ns = std::get_if<std::int64_t>(&*s.clock.prev_clock))
                c.nanos = *ns;
            else
                c.numeric = std::get<double>(*s.clock.prev_clock);
        }
        return c;
    });
}

std::vector<std::vector<SolveFailureCount>> solve_failures(const Bank& bank) {
    return listing<SolveFailureCount>(bank, [](const common::GroupKey& key, const Stream& s) {
        std::uint64_t count = 0;
        for (const ModelInstance& inst : s.instances) count += kinds::solve_failures(inst.model);
        return SolveFailureCount{key, count};
    });
}

}  // namespace tamsel::grelt::bank
