#pragma once
// micro: each row's cluster, micro-cluster and counts.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Micro> : BaseAdapter {
    using Options = ModelKind::Micro;
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
