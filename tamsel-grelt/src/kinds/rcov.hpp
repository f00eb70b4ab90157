#pragma once
// rcov: its outputs are its own, without the settling fields; its weights mark
// returns in (1) or out (0).
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Rcov> : BaseAdapter {
    using Options = ModelKind::Rcov;
    static constexpr bool reports_settling = false;
    static std::optional<ValueRule> weight_rule(const Spec&);
    static ClosingColumns closing_columns(const Spec&) { return {.rcov = true}; }
};

}  // namespace tamsel::grelt::adapters
