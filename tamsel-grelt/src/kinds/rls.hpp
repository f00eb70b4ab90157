#pragma once
// rls: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Rls> : RegressionAdapter {
    using Options = ModelKind::Rls;
};

}  // namespace tamsel::grelt::adapters
