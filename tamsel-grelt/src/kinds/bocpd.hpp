#pragma once
// bocpd: run-length values; a hazard column must hold hazards above 1.
#include "core/decay.hpp"
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
struct BocpdCfg;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Bocpd> : BaseAdapter {
    using Options = options::Bocpd;
    // The configuration of a spec's options; an unknown emission is refused
    // (Refusal).
    static BocpdCfg config(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
    static std::optional<ValueRule> target_rule(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
