#pragma once
// rls: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Rls> : RegressionAdapter {
    using Options = options::Rls;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
};

}  // namespace tamsel::grelt::kinds
