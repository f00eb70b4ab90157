#pragma once
// quantile: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Quantile> : RegressionAdapter {
    using Options = ModelKind::Quantile;
};

}  // namespace tamsel::grelt::adapters
