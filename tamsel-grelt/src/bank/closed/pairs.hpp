#pragma once
// The feature-target pairs of one model instance, as the marginal query and
// the closed rows of a marginal spec read them.
#include <vector>

#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/model.hpp"

namespace tamsel::grelt::bank {

// The pairs of one instance, named from the spec: targets outer, features
// inner; none for a kind that keeps no pairs. A model still holding rows for
// a sharded flush is refused ("marginal: rows held for a sharded flush are
// flushed before a pair is read"): its pairs would miss those rows.
std::vector<PairRow> instance_pairs(const Spec& spec, const Model& model);

}  // namespace tamsel::grelt::bank
