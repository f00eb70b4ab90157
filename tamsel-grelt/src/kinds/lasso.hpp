/*
 * Declares the lasso adapter: a regression adapter that also reports its selected penalty, keeps a
 * Gram in its closing columns and spreads its results over a grid with one slot per penalty.
 */
#pragma once
// lasso: a linear regressor that reports the penalty it selected.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Lasso> : RegressionAdapter {
    using Options = options::Lasso;
    static ClosingColumns closing_columns(const Spec&) { return {.gram = true}; }
    static constexpr bool reports_lam_selected = true;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    // One slot per path value.
    static std::vector<GridSlot> grid_slots(const Spec& s);
    // Must equal the length of grid_slots; it reads the path's size directly, which avoids
    // building the labels just to count them.
    static std::size_t grid_slot_count(const Spec& s) { return s.model.as<Options>().lasso_path.size(); }
    static std::optional<WindowSetting> resid_window(const Spec& s) {
        return window_setting(s.model.as<Options>());
    }
};

}  // namespace tamsel::grelt::kinds
