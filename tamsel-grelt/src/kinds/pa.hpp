#pragma once
// pa: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Pa> : RegressionAdapter {
    using Options = ModelKind::Pa;
};

}  // namespace tamsel::grelt::adapters
