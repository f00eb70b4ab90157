/*
 * Declares how a Kalman spec is checked, built into a model and sized by a feature-load estimate;
 * what it does not redeclare comes from RegressionAdapter.
 */
#pragma once
// kalman: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Kalman> : RegressionAdapter {
    using Options = options::Kalman;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
};

}  // namespace tamsel::grelt::kinds
