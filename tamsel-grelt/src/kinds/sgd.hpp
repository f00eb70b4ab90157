#pragma once
// sgd: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Sgd> : RegressionAdapter {
    using Options = ModelKind::Sgd;
};

}  // namespace tamsel::grelt::adapters
