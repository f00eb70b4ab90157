#pragma once
// What the spec check and the output layout ask of a spec's kind, each one
// call to the kind's adapter.
#include <cstddef>
#include <string>
#include <vector>

#include "grelt/kinds/namespace.hpp"
#include "grelt/spec/feature_load.hpp"
#include "grelt/spec/grid.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::kinds {

// The features rule: a kind that takes features needs at least one; one
// that takes none checks its own inputs instead.
void check_features_by_kind(const Spec& s);
bool takes_features(const Spec& s);
// Why the kind itself takes no relative target; null when nothing of it
// refuses one.
const char* kind_relative_refusal(const Spec& s);
// Its ridge system gives the error inflation a gate and the leverage to read.
bool has_ridge_system(Kind k);
// The kind's own option rules.
void check_kind_options(const Spec& s);
// What one instance holds, gives and does as the features grow; empty where
// the model's own checks bound its sizes.
spec::FeatureLoad feature_load(const Spec& s);

// The slots in the order the model writes each target's predictions:
// ew_ridge set-major ("__r{}", "__{set}" or "__{set}_r{}", or one unlabelled
// slot for one ridge and at most one set), lasso one "__l{}" per path value,
// every other kind one unlabelled slot.
std::vector<GridSlot> grid_slots(const Spec& s);
std::vector<std::string> slot_labels(const Spec& s);
// How many slots grid_slots gives, without building them.
std::size_t grid_slot_count(const Spec& s);

// The names of the column blocks a spec's model groups its features into, in
// order; empty for a kind without blocks and for a spec that gives none.
std::vector<std::string> block_names(const Spec& s);

}  // namespace tamsel::grelt::kinds
