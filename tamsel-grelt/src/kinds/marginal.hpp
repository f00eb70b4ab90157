#pragma once
// marginal: its outputs are its own, without the settling fields.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Marginal> : BaseAdapter {
    static constexpr bool reports_settling = false;
    static ClosingColumns closing_columns(const Spec&) { return {.pair = true}; }
};

}  // namespace tamsel::grelt::adapters
