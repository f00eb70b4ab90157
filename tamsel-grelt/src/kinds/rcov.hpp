#pragma once
// rcov: its outputs are its own, without the settling fields; its weights mark
// returns in (1) or out (0).
#include "core/decay.hpp"
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
struct RcovCfg;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Rcov> : BaseAdapter {
    using Options = options::Rcov;
    // The configuration of a spec's options; an unknown kind is refused (Refusal).
    static RcovCfg config(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static constexpr bool reports_settling = false;
    static std::optional<ValueRule> weight_rule(const Spec&);
    static ClosingColumns closing_columns(const Spec&) { return {.closed_block = true}; }
};

}  // namespace tamsel::grelt::kinds
