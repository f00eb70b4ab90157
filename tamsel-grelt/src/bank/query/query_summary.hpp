#pragma once
// What the groups of one spec have been fed, read from each stream's data
// summary: one row per group (counts, weight, clock range, readiness), and
// one row per group and input column (count, nulls, mean, std, min, max).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "grelt/bank/bank.hpp"
#include "grelt/bank/query/frame.hpp"

namespace tamsel::grelt::bank {

struct DescribedColumn {
    std::string_view column;
    std::string_view role;  // "feature", "target" or "weight"
};

// The input columns a spec's data summary describes, in its order: the
// features, the targets' columns, then the weight column.
std::vector<DescribedColumn> described_columns(const Spec& spec);

// Both select one group by its text, or all, in key order; both throw
// "spec index {} out of range".
QueryFrame summary(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);
QueryFrame describe(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

}  // namespace tamsel::grelt::bank
