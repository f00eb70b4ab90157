/*
 * Pairs each group's key with its first listed row, keeping group order; every entry needs at
 * least one row.
 */
#include "grelt/bank/group.hpp"

namespace tamsel::grelt::bank {

std::vector<std::pair<GroupKey, std::uint64_t>> group_first_rows(const std::vector<GroupEntry>& groups) {
    std::vector<std::pair<GroupKey, std::uint64_t>> out;
    out.reserve(groups.size());
    for (const GroupEntry& g : groups) out.emplace_back(g.key, g.rows.front());
    return out;
}

}  // namespace tamsel::grelt::bank
