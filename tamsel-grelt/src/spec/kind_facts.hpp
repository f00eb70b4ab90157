#pragma once
// What the spec layer asks of a spec's kind. Declared here, below the kinds,
// so that no spec file includes them; each kind answers through its adapter
// (kinds/spec_facts.cpp). The grid's questions (grid_slots, grid_slot_count,
// block_names) are declared with the grid, in grid.hpp.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/kinds.hpp"
#include "grelt/spec/feature_load.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::spec {

// The features rule: a kind that takes features needs at least one; one
// that takes none checks its own inputs instead.
void check_features_by_kind(const Spec& s);
bool takes_features(const Spec& s);
// Why the kind itself takes no relative target; null when nothing of it
// refuses one.
const char* kind_relative_refusal(const Spec& s);
// Its ridge system gives the error inflation a gate and the leverage to read.
bool has_ridge_system(kinds::Kind k);
// The kind's own option rules.
void check_kind_options(const Spec& s);
// Its settings per clock unit, and the first of them the spec sets to other
// than 0 (null when none).
std::span<const std::string_view> rate_settings(kinds::Kind k);
const char* rate_setting_given(const Spec& s);
// The column read as its target when the spec names none; null: the first
// feature.
const std::optional<std::string>* named_target(const Spec& s);
// The halflife it decays by when the spec gives neither halflife nor lam.
std::optional<double> own_halflife(const Spec& s);
// What one instance holds, gives and does as the features grow; empty where
// the model's own checks bound its sizes.
FeatureLoad feature_load(const Spec& s);
// Builds every instance once and drops them (the spec check's trial build).
void trial_build(const Spec& s);

}  // namespace tamsel::grelt::spec
