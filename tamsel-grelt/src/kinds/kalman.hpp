#pragma once
// kalman: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/stream/model.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Kalman> : RegressionAdapter {
    using Options = ModelKind::Kalman;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::adapters
