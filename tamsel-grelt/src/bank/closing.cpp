// The bank's side of closing groups: the groups a monotone-closing spec is
// done with, and a chunk's closed rows ordered, aligned (principal
// components) and queued in the bank.
#include "grelt/bank/bank.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <span>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "core/comp.hpp"
#include "core/base/error.hpp"
#include "grelt/bank/closed/closed.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/derive.hpp"

namespace tamsel::grelt::bank {

namespace {

// Two texts that read as the same integer ("7", "007") are equal keys; their
// bytes break the tie so that the map's arbitrary order never shows.
bool key_less(const common::GroupKey& a, const common::GroupKey& b, bool integer) {
    const int c = common::compare_keys(a, b, integer);
    if (c != 0) return c < 0;
    return common::compare_keys(a, b, false) < 0;
}

[[noreturn]] void unmatched(const char* what, std::size_t got, std::size_t specs) {
    throw Internal(fmt::format("internal error: the chunk's {} cover {} specs of {}", what, got, specs));
}

// Closes the groups of `streams`, spec `s`'s, that order below the chunk's
// largest key; gives that key, the spec's next high-water key.
common::GroupKey close_spec(const Spec& spec, const StreamFacts& facts, std::size_t s, StreamTable& streams,
                            const SpecGroups& entries, bool integer, std::vector<ClosedRow>& closed) {
    for (const GroupEntry& e : entries)
        if (e.rows.empty())
            throw Internal(fmt::format("internal error: group {} of spec {} holds no rows", e.key.display(), s));
    const auto firsts = group_first_rows(entries);
    const common::GroupKey maxkey = firsts.back().first;

    std::vector<common::GroupKey> to_close = common::keys_below(streams, maxkey, integer);
    std::sort(to_close.begin(), to_close.end(),
              [&](const common::GroupKey& a, const common::GroupKey& b) { return key_less(a, b, integer); });

    for (const common::GroupKey& k : to_close) {
        // The first group of the chunk above k is where k ended.
        const auto above = std::upper_bound(
            firsts.begin(), firsts.end(), k,
            [&](const common::GroupKey& key, const auto& first) { return common::compare_keys(key, first.first, integer) < 0; });
        const std::uint64_t close_row = above == firsts.end() ? 0 : above->second;
        std::optional<Stream> stream = streams.take(k);
        if (!stream)
            throw Internal(fmt::format("internal error: group {} of spec {} is closed without a stream",
                                       k.display(), s));
        std::vector<ClosedRow> rows = build_closed_rows(s, spec, facts.labels, k, *stream, close_row);
        closed.insert(closed.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    // The chunk's items are done with the streams.
    streams.shrink();
    return maxkey;
}

// Under the spec's recorded key kind; a spec never checked reads as text.
bool integer_keys(const Bank& bank, std::uint64_t spec) {
    return spec < bank.key_integer().size() && bank.key_integer()[spec] == KeyKind::integer;
}

// The principal components of every row whose spec asks for them, in the
// rows' order, each aligned with the last ones of its key.
void align_components(common::Strided<const Spec> specs, std::map<PcaKey, Pca>& pca_prev, std::vector<ClosedRow>& rows) {
    comp::Workspace ws;
    Pca next;
    for (ClosedRow& row : rows) {
        const Spec& spec = specs[row.spec];
        if (!row.gram) continue;
        const std::optional<std::uint64_t> pca =
            kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::closing_columns(spec); }).components;
        if (!pca) continue;
        const PcaKey key{row.spec,
                         spec::closes_by_session(spec) ? std::optional<common::GroupKey>(common::GroupKey{row.group}) : std::nullopt,
                         row.instance};
        const auto prev = pca_prev.find(key);
        const Pca* previous = prev == pca_prev.end() ? nullptr : &prev->second;
        if (!comp::compute(row.gram->comoments, row.gram->k, *pca, previous, ws, next)) continue;
        row.eig_vals = next.eig;
        row.eig_vecs = next.loadings;
        pca_prev.insert_or_assign(key, std::move(next));
        next = Pca{};
    }
}

}  // namespace

void Bank::close_monotone(const std::vector<SpecGroups>& groups, const MonotoneFlags& flags,
                          std::vector<ClosedRow>& closed) {
    const std::size_t n = slots_.size();
    if (groups.size() != n) unmatched("group lists", groups.size(), n);
    if (flags.chunk_integer.size() != n) unmatched("key kinds", flags.chunk_integer.size(), n);
    for (std::size_t s = 0; s < n; ++s) {
        SpecSlot& slot = slots_[s];
        if (!spec::closes_monotone(slot.spec) || groups[s].empty()) continue;
        slot.high_water = close_spec(slot.spec, slot.facts, s, slot.streams, groups[s], flags.chunk_integer[s], closed);
    }
}

void Bank::order_closed_rows(std::vector<ClosedRow> rows) {
    if (rows.empty()) return;
    check_closed_specs(rows);

    // Sorted through positions, with each row's key built once.
    std::vector<common::GroupKey> keys;
    keys.reserve(rows.size());
    for (const ClosedRow& r : rows) keys.push_back(common::GroupKey{r.group});
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const ClosedRow& a = rows[i];
        const ClosedRow& b = rows[j];
        if (a.close_row != b.close_row) return a.close_row < b.close_row;
        if (a.spec != b.spec) return a.spec < b.spec;
        if (const int c = common::compare_keys(keys[i], keys[j], integer_keys(*this, a.spec)); c != 0) return c < 0;
        return a.instance < b.instance;
    });
    std::vector<ClosedRow> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));

    align_components(specs(), pca_prev_, sorted);
    closed_.insert(closed_.end(), std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
}

}  // namespace tamsel::grelt::bank
