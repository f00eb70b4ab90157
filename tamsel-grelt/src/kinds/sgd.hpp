#pragma once
// sgd: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Sgd> : RegressionAdapter {
    using Options = options::Sgd;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `loss`, "squared" when absent, with its parameter: huber_delta, the
    // quantile level (required), eps.
    static SgdLoss loss(const Options& o);
    // `schedule`, "constant" when absent; inv_scaling takes power.
    static LearningRate schedule(const Options& o);
    static const char* relative_refusal(const Spec& s);
    static bool logistic_loss(const Spec& s) {
        return std::holds_alternative<SgdLoss::Logistic>(loss(s.model.as<Options>()).value);
    }
};

}  // namespace tamsel::grelt::kinds
