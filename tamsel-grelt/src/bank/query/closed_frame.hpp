#pragma once
// The closed groups queued in the bank, read back as one long frame: one
// row per closed row, its accumulators, marginal pairs and realised
// covariance block as columns of that row. The column set follows the
// bank's group-closing specs, never the rows read.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "grelt/bank/bank.hpp"
#include "grelt/bank/query/frame.hpp"

namespace tamsel::grelt::bank {

// The names of a Gram's coordinates ("intercept" first when the spec adds
// one and is not ew_cov, then the features) and of its targets (none for
// ew_cov).
struct GramNames {
    std::vector<std::string_view> columns;
    std::vector<std::string_view> targets;
};
GramNames gram_columns(const Spec& spec);

// Refuses a closed row's Gram that does not fit its spec: a target the spec
// lacks, or fewer co-moments than k × k. Only a damaged saved state has one.
void check_closed_gram(const Spec& spec, const Gram& g);

// The queued rows of spec `spec`, or all of them, in queue order. Throws
// "spec index {} out of range".
std::vector<const ClosedRow*> closed_selection(const Bank& bank, std::optional<std::uint64_t> spec);

// The frame of `rows`, whose columns follow every spec of the bank. A row
// naming no spec, or whose Gram does not fit its spec (a damaged state), is
// refused.
QueryFrame closed_frame(common::Strided<const Spec> specs, std::span<const ClosedRow* const> rows);

// The frame of the selection; with `drop`, the selected rows then leave the
// queue, so that a frame that cannot be built loses no row.
QueryFrame closed_groups(Bank& bank, std::optional<std::uint64_t> spec, bool drop);

}  // namespace tamsel::grelt::bank
