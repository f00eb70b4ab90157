#pragma once
// The feature-target statistics of the instances of a spec whose kind keeps pairs, read live
// from the models: one frame row per (group, instance, target, feature).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "grelt/bank/bank.hpp"
#include "grelt/bank/query/frame.hpp"

namespace tamsel::grelt::bank {

// One group by its text, or all, in key order. Throws "spec index {} out
// of range", or, for a spec of another kind, "spec {} has model type {},
// not "marginal"; ...".
QueryFrame pairs_frame(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

}  // namespace tamsel::grelt::bank
