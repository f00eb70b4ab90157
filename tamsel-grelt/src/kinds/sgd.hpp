#pragma once
// sgd: a linear regressor like the others.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Sgd> : RegressionAdapter {
    using Options = ModelKind::Sgd;
    static bool logistic_loss(const Spec& s) {
        const auto& loss = s.model.as<Options>().loss;
        return loss && *loss == "logistic";
    }
};

}  // namespace tamsel::grelt::adapters
