#pragma once
// The group pass: one spec's rows of a chunk split into the groups its group
// column names, in the order each group first appears; the checks a
// monotone-closing spec makes on them before anything is learned; and the
// row order that lays each group's rows out contiguously.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "grelt/input/chunk_inputs.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// One group of one spec in one chunk: its key and its chunk rows, ascending.
struct GroupEntry {
    common::GroupKey key;
    std::vector<std::uint64_t> rows;
};

// None when the groups' rows listed one group after another are already the
// chunk's order 0, 1, 2, ...; otherwise that concatenation of chunk rows.
using RowOrder = std::optional<std::vector<std::uint64_t>>;

// The spec's groups in the chunk: without a group column one group keyed by
// the empty text holding every row; otherwise one per distinct key, text keys
// told apart by their bytes. Throws the group column's lookup failure.
std::vector<GroupEntry> group_rows(const input::ChunkInputs& in, const Spec& spec);

RowOrder row_groups(const std::vector<GroupEntry>& groups, std::uint64_t height);

// (key, first row) per entry, in entry order.
std::vector<std::pair<common::GroupKey, std::uint64_t>> group_first_rows(const std::vector<GroupEntry>& groups);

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
MonotoneFlags check_monotone(const std::vector<Spec>& specs, const input::ChunkInputs& in,
                             const std::vector<std::vector<GroupEntry>>& groups,
                             const std::vector<std::optional<common::GroupKey>>& high_water,
                             std::vector<KeyKind>& key_integer);

}  // namespace tamsel::grelt::bank
