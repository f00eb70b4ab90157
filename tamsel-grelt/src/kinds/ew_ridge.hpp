/*
 * Describes ew_ridge to code that picks an adapter by kind: the constants and inline functions
 * state its traits, and the declared functions check a spec, build its model and size its grid.
 */
#pragma once
// ew_ridge: a linear regressor whose coefficients come with their support.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::EwRidge> : RegressionAdapter {
    using Options = options::EwRidge;
    static ClosingColumns closing_columns(const Spec&) { return {.gram = true}; }
    static constexpr bool reports_support = true;
    static constexpr bool has_ridge_system = true;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    // Ridge values times feature sets.
    static std::vector<GridSlot> grid_slots(const Spec& s);
    // Has to match the length of grid_slots; feature_load multiplies by it.
    static std::size_t grid_slot_count(const Spec& s);
    static std::optional<WindowSetting> resid_window(const Spec& s) {
        return window_setting(s.model.as<Options>());
    }
};

}  // namespace tamsel::grelt::kinds
