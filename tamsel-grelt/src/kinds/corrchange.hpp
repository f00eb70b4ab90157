#pragma once
// corrchange: a correlation change score and its flag.
#include "core/decay.hpp"
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
struct CorrChangeCfg;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::CorrChange> : BaseAdapter {
    using Options = options::CorrChange;
    // The configuration of a spec's options: kind, then span_rows (required
    // whatever the kind), then norm, each refused (Refusal) with its message;
    // the decay is Lam(1.0) until build sets the instance's.
    static CorrChangeCfg config(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
