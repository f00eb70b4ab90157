#pragma once
// huber: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Huber> : RegressionAdapter {
    using Options = ModelKind::Huber;
};

}  // namespace tamsel::grelt::adapters
