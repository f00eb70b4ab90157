#pragma once
// The group pass: one spec's rows of a chunk split into the groups its group
// column names, in the order each group first appears; the checks a
// monotone-closing spec makes on them before anything is learned; and the
// row order that lays each group's rows out contiguously.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "grelt/common/strided.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/common/interrupt.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// One group of one spec in one chunk: its key and its chunk rows, ascending,
// viewed in the buffer of the spec's groups that holds them.
struct GroupEntry {
    common::GroupKey key;
    std::span<const std::uint64_t> rows;
};

// One spec's groups in a chunk: the rows of every group one group after
// another in a single buffer, each entry viewing its own stretch, so that a
// chunk of many small groups allocates a few flat buffers and no list per
// group. Moving keeps the views valid; copying would not, so there is none.
class SpecGroups {
public:
    SpecGroups() = default;
    // The groups keyed `keys`, group e holding counts[e] rows of `rows`, which
    // lists them one group after another.
    SpecGroups(std::vector<common::GroupKey> keys, std::span<const std::size_t> counts,
               std::vector<std::uint64_t> rows);
    // The same with the keys in `entries`, whose row views are set here.
    SpecGroups(std::vector<GroupEntry> entries, std::span<const std::size_t> counts,
               std::vector<std::uint64_t> rows);
    SpecGroups(SpecGroups&&) noexcept = default;
    SpecGroups& operator=(SpecGroups&&) noexcept = default;
    SpecGroups(const SpecGroups&) = delete;
    SpecGroups& operator=(const SpecGroups&) = delete;

    // Appends a group holding `rows`.
    void add(common::GroupKey key, std::span<const std::uint64_t> rows);

    // Every group's rows, one group after another.
    std::span<const std::uint64_t> rows() const noexcept { return rows_; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const GroupEntry& operator[](std::size_t e) const noexcept { return entries_[e]; }
    const GroupEntry& front() const noexcept { return entries_.front(); }
    const GroupEntry& back() const noexcept { return entries_.back(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

private:
    // Points every entry at its stretch of rows_, after rows_ has moved.
    void rebind();

    std::vector<std::uint64_t> rows_;
    std::vector<GroupEntry> entries_;
};

// None when the groups' rows listed one group after another are already the
// chunk's order 0, 1, 2, ...; otherwise that concatenation of chunk rows.
using RowOrder = std::optional<std::vector<std::uint64_t>>;

// The spec's groups in the chunk: without a group column one group keyed by
// the empty text holding every row; otherwise one per distinct key, text keys
// told apart by their bytes. Throws the group column's lookup failure.
// A chunk of many rows looks at `interrupt` as it goes, throwing
// common::Interrupted with `interrupted` when it is raised. `expected` is how
// many groups the chunk likely holds (the bank's count of the spec's groups),
// for which its lists are sized at once rather than grown.
SpecGroups group_rows(const input::ChunkInputs& in, const Spec& spec, const common::Interrupt* interrupt = nullptr,
                      const char* interrupted = common::kInterruptedBefore, std::size_t expected = 0);

RowOrder row_groups(const SpecGroups& groups);

// (key, first row) per entry, in entry order.
std::vector<std::pair<common::GroupKey, std::uint64_t>> group_first_rows(const SpecGroups& groups);

// What the learning run's monotone checks leave behind for the closing.
struct MonotoneFlags {
    std::vector<bool> chunk_integer;  // per spec: its group column was an integer key in this chunk
};

enum class KeyKind : std::uint8_t { unknown, text, integer };

// The checks of every spec whose group_close is "monotone", in spec order:
// kind agreement with the saved high-water key, no null key, keys in
// non-decreasing order, none below the high-water key. Records each checked
// spec's key kind in `key_integer` (kept even when a later check fails);
// throws Refusal with the first failure's message.
MonotoneFlags check_monotone(common::Strided<const Spec> specs, const input::ChunkInputs& in,
                             const std::vector<SpecGroups>& groups,
                             common::Strided<const std::optional<common::GroupKey>> high_water,
                             common::Strided<KeyKind> key_integer);

}  // namespace tamsel::grelt::bank
