#pragma once
// The feature-target statistics of a marginal spec's instances, read live
// from the models: one frame row per (group, instance, target, feature).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "grelt/bank/bank.hpp"
#include "grelt/bank/frame.hpp"

namespace tamsel::grelt::bank {

// The pairs of one instance, named from the spec: targets outer, features
// inner; none for a kind that keeps no pairs. A model still holding rows for
// a sharded flush is refused ("marginal: rows held for a sharded flush are
// flushed before a pair is read"): its pairs would miss those rows.
std::vector<PairRow> instance_pairs(const Spec& spec, const Model& model);

// One group by its text, or all, in key order. Throws "spec index {} out
// of range", or, for a spec of another kind, "spec {} has model type {},
// not "marginal"; ...".
Frame marginal(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

}  // namespace tamsel::grelt::bank
