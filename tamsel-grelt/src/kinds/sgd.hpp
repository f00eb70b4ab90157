#pragma once
// sgd: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
struct SgdLoss;
struct LearningRate;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Sgd> : RegressionAdapter {
    using Options = options::Sgd;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `loss`, the configuration's loss when absent, with its parameter:
    // huber_delta, the quantile level (required), eps. An unknown word is
    // refused (Refusal).
    static SgdLoss loss(const Options& o);
    // `schedule`, the configuration's schedule when absent; inv_scaling
    // takes power.
    static LearningRate schedule(const Options& o);
    static const char* relative_refusal(const Spec& s);
    static bool logistic_loss(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
