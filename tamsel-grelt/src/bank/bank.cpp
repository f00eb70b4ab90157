/*
 * Builds a bank from checked specs and edits what it holds outside the chunk runs: dropping
 * groups, draining closed rows and putting back saved state. Creation validates the whole list
 * before it makes one slot per spec, and the later operations address those slots by spec index.
 * The restore functions expect a bank that creation made, and those that take a spec index check
 * it before they write.
 */
#include "grelt/bank/bank.hpp"

#include <iterator>
#include <set>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/kinds/model_build.hpp"

namespace tamsel::grelt::bank {

Bank Bank::create(std::vector<Spec> specs) {
    if (specs.empty()) throw Refusal("at least one spec is required");
    for (Spec& s : specs) kinds::check_spec(s);
    std::set<std::string_view> names;
    for (const Spec& s : specs) {
        // The set holds views into the specs' own names, so no spec may move while this loop runs.
        if (!names.insert(s.name).second) throw Refusal("duplicate spec name " + text::quoted(s.name));
        check_distinct_fields(s);
        check_field_names(s);
    }
    Bank b;
    b.slots_.reserve(specs.size());
    for (const Spec& s : specs) {
        SpecSlot& slot = b.slots_.emplace_back();
        slot.facts = StreamFacts::for_spec(s);
        slot.plan = spec_plan(s, specs);
    }
    // Specs move into their slots only now: each plan above was made from the whole list, which
    // had to stay intact until the last one.
    for (std::size_t i = 0; i < specs.size(); ++i) b.slots_[i].spec = std::move(specs[i]);
    return b;
}

void Bank::check_refusal() const {
    if (refusal_)
        throw Refusal(
            "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state "
            "holds rows whose output was never returned; rebuild it from its last save. The refusal was: " +
            *refusal_);
}

void check_spec_index(const Bank& bank, std::uint64_t spec) {
    // With three specs, 0 to 2 pass and 3 is refused.
    if (spec >= bank.specs().size()) throw Refusal(fmt::format("spec index {} out of range", spec));
}

std::uint64_t Bank::drop_groups(std::span<const common::GroupKey> keys, std::optional<std::uint64_t> spec) {
    // Comes before the empty-keys return, so a bad index throws even when there is nothing to
    // drop.
    if (spec) check_spec_index(*this, *spec);
    if (keys.empty()) return 0;
    std::uint64_t dropped = 0;
    const std::size_t first = spec ? *spec : 0;
    // The range is half open: spec 2 gives 2 to 3, one slot.
    const std::size_t last = spec ? *spec + 1 : slots_.size();
    for (std::size_t i = first; i < last; ++i) {
        for (const common::GroupKey& key : keys) dropped += slots_[i].streams.erase(key);
        // Shrinking moves the streams that remain, so pointers to them must not be kept across
        // this call.
        slots_[i].streams.shrink();
    }
    return dropped;
}

void Bank::drain_closed(std::optional<std::uint64_t> spec) noexcept {
    // The room of the rows taken goes with them: a chunk that closed many
    // groups leaves no queue sized for them.
    if (!spec) {
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<ClosedRow>().swap(closed_);
        return;
    }
    std::erase_if(closed_, [&](const ClosedRow& r) { return r.spec == *spec; });
    // With room for 100 rows, 50 left keep the buffer and 49 shrink it.
    if (closed_.capacity() / 2 > closed_.size()) closed_.shrink_to_fit();
}

void Bank::check_new_group(std::size_t spec, const common::GroupKey& key) const {
    check_spec_index(*this, spec);
    const SpecSlot& slot = slots_[spec];
    // A spec without a group column keys its one stream by the empty text.
    if (!slot.spec.group && !(key.text && key.text->empty()))
        throw Refusal(fmt::format(
            "saved streams of spec {} hold group {}, but a spec without `group` holds one stream, under the empty key",
            text::quoted(slot.spec.name), key.quoted()));
    // A group has one stream: of two, one would be dropped unseen.
    if (slot.streams.contains(key))
        throw Refusal(fmt::format("saved streams of spec {} hold group {} twice", text::quoted(slot.spec.name),
                                  key.quoted()));
}

void Bank::check_closed_specs(std::span<const ClosedRow> rows) const {
    for (const ClosedRow& r : rows)
        if (r.spec >= slots_.size())
            throw Internal(fmt::format("internal error: a closed row names spec {} of {}", r.spec, slots_.size()));
}

void Bank::restore_closed(std::vector<ClosedRow> rows) {
    // Every row is checked before the first is appended, so a bad one leaves the queue unchanged.
    check_closed_specs(rows);
    closed_.insert(closed_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

void Bank::restore_high_water(std::size_t spec, common::GroupKey key) {
    check_spec_index(*this, spec);
    slots_[spec].high_water = std::move(key);
}

void Bank::restore_key_kind(std::size_t spec, KeyKind kind) {
    check_spec_index(*this, spec);
    slots_[spec].key_integer = kind;
}

void Bank::restore_pca(PcaKey key, Pca pca) {
    // A key restored twice keeps the later components.
    pca_prev_.insert_or_assign(std::move(key), std::move(pca));
}

}  // namespace tamsel::grelt::bank
