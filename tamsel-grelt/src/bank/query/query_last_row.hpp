#pragma once
// What each group of a spec output on the last row it learned from, read
// back as the spec's output struct without feeding any row.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "grelt/bank/bank.hpp"

namespace tamsel::grelt::bank {

struct LastRows {
    std::vector<common::GroupKey> keys;  // in key order
    SpecOutput rows;             // row i belongs to keys[i]
};

// One output row per selected group (one group by its text, or all), in key
// order: the group's last learned row, or a row null in every field while
// the group has learned none. Throws "spec index {} out of range", or the
// refusal of a kept last row that does not fit its spec.
LastRows last_row(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

}  // namespace tamsel::grelt::bank
