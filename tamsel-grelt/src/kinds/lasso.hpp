#pragma once
// lasso: a linear regressor that reports the penalty it selected.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Lasso> : RegressionAdapter {
    using Options = ModelKind::Lasso;
    static ClosingColumns closing_columns(const Spec&) { return {.gram = true}; }
    static constexpr bool reports_lam_selected = true;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::adapters
