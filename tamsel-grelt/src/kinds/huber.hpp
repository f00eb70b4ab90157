#pragma once
// huber: a linear regressor like the others; its code shares robust.cpp
// with quantile, the same model under another loss.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Huber> : RegressionAdapter {
    using Options = options::Huber;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
};

}  // namespace tamsel::grelt::kinds
