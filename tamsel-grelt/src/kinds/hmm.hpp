#pragma once
// hmm: a mean per state, and each row's state and probabilities.
#include "core/decay.hpp"
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
struct HmmCfg;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Hmm> : BaseAdapter {
    using Options = options::Hmm;
    // The configuration of a spec's options: the tvtp pair, then covariance,
    // then seed_rule, each refused (Refusal) with its message; the decay is
    // Lam(1.0) until build sets the instance's.
    static HmmCfg config(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    static std::vector<kinds::CoefField> coef_fields(const Spec& s);
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
