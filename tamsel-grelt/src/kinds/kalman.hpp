#pragma once
// kalman: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Kalman> : RegressionAdapter {
    using Options = ModelKind::Kalman;
};

}  // namespace tamsel::grelt::adapters
