#pragma once
// ew_ridge: a linear regressor whose coefficients come with their support.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::EwRidge> : RegressionAdapter {
    using Options = ModelKind::EwRidge;
    static ClosingColumns closing_columns(const Spec&) { return {.gram = true}; }
    static constexpr bool reports_support = true;
    static constexpr bool has_ridge_system = true;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::adapters
