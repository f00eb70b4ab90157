#pragma once
// Closing groups: a closing stream turned into its closed rows, the groups a
// monotone-closing spec is done with, and a chunk's closed rows ordered,
// aligned (principal components) and queued in the bank.
#include <cstdint>
#include <vector>

#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/bank/run/group.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::bank {

struct Bank;

// The closed rows of every instance of a closing stream, in instance order.
std::vector<ClosedRow> build_closed_rows(std::uint64_t spec_index, const Spec& spec, const common::GroupKey& key,
                                         Stream& closing, std::uint64_t close_row);

// After a chunk has learned and assembled: every held group of a monotone
// spec whose key orders below the chunk's largest is closed and removed,
// its rows appended to `closed`, and the spec's high-water key moves.
void close_monotone(Bank& bank, const std::vector<SpecGroups>& groups,
                    const MonotoneFlags& flags, std::vector<ClosedRow>& closed);

// Sorts a chunk's closed rows (close row, spec, group, instance), aligns the
// principal components of ew_cov closes, and appends them to the queue.
void order_closed_rows(Bank& bank, std::vector<ClosedRow> rows);

}  // namespace tamsel::grelt::bank
