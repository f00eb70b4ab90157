#pragma once
// marginal: its outputs are its own, without the settling fields; a closing
// row keeps its pair statistics, in the blocks its options call for.
#include <cstdint>

#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Marginal> : BaseAdapter {
    using Options = options::Marginal;
    static constexpr bool reports_settling = false;
    static constexpr bool keeps_pairs = true;
    static ClosingColumns closing_columns(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // The option words; an unknown word is refused (Refusal).
    // `serial_rule`, none when absent.
    static std::optional<SerialRule> serial_rule(const Options& o);
    // `bin_rule`, the configuration's rule when absent.
    static BinRule bin_rule(const Options& o);
    // The shard count of its sharded flushes, when the spec asks for them;
    // `first` is the stream's first instance, null before there is one.
    static std::optional<std::uint64_t> flush_shards(const Spec& s, const Model* first);
    // The feature-target pairs of one instance (see bank::instance_pairs).
    static std::vector<tamsel::PairRow> pairs(const Spec& s, const Model& model);
};

}  // namespace tamsel::grelt::kinds
