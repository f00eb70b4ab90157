#pragma once
// ftrl: a linear regressor whose strict_binary targets must be 0 or 1.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Ftrl> : RegressionAdapter {
    using Options = options::Ftrl;
    static std::optional<ValueRule> target_rule(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `loss`, the configuration's loss when absent; an unknown word is
    // refused (Refusal).
    static FtrlLoss loss(const Options& o);
    static const char* relative_refusal(const Spec& s);
    // Without a loss it is logistic.
    static bool logistic_loss(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
