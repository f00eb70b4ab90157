#pragma once
// marginal: its outputs are its own, without the settling fields; a closing
// row keeps its pair statistics, in the blocks its options call for.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Marginal> : BaseAdapter {
    using Options = ModelKind::Marginal;
    static constexpr bool reports_settling = false;
    static ClosingColumns closing_columns(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
