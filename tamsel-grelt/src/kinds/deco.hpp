#pragma once
// deco: block correlations, one coefficient per correlation.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decay.hpp"
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
struct DecoCfg;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Deco> : BaseAdapter {
    using Options = options::Deco;
    // The configuration of a spec's options: dynamics, then the blocks
    // resolved to feature positions, then distinct block names, each refused
    // (Refusal) with its message; the decay is Lam(1.0) until build sets the
    // instance's.
    static DecoCfg config(const Spec& s);
    // Each feature's position in `features`, by name.
    using FeaturePositions = std::unordered_map<std::string_view, std::uint64_t>;
    // The positions of one block's columns, in the block's order.
    static std::vector<std::uint64_t> block_features(const FeaturePositions& position, const ColumnGroup& block);
    // Past the spec's rules for its blocks, their count is bounded by what
    // each instance holds, gives and does per block and pair of blocks.
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    static std::vector<kinds::CoefField> coef_fields(const Spec& s);
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
    // Its block names in order; none without blocks.
    static std::vector<std::string> block_names(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
