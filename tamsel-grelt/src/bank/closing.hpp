#pragma once
// The bank's side of closing groups: the groups a monotone-closing spec is
// done with, and a chunk's closed rows ordered, aligned (principal
// components) and queued in the bank.
#include <vector>

#include "grelt/bank/bank.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/bank/run/group.hpp"

namespace tamsel::grelt::bank {

// After a chunk has learned and assembled: every held group of a monotone
// spec whose key orders below the chunk's largest is closed and removed,
// its rows appended to `closed`, and the spec's high-water key moves.
void close_monotone(Bank& bank, const std::vector<SpecGroups>& groups,
                    const MonotoneFlags& flags, std::vector<ClosedRow>& closed);

// Sorts a chunk's closed rows (close row, spec, group, instance), aligns the
// principal components of ew_cov closes, and appends them to the queue.
void order_closed_rows(Bank& bank, std::vector<ClosedRow> rows);

}  // namespace tamsel::grelt::bank
