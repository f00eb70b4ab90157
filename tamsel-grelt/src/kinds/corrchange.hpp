#pragma once
// corrchange: a correlation change score and its flag.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::CorrChange> : BaseAdapter {
    using Options = ModelKind::CorrChange;
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
