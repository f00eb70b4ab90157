#include "grelt/kinds/marginal.hpp"

#include "core/error.hpp"
#include "grelt/pool.hpp"

namespace tamsel::grelt::adapters {

ClosingColumns Adapter<kinds::Kind::Marginal>::closing_columns(const Spec& s) {
    const auto& m = s.model.as<ModelKind::Marginal>();
    bank::PairBlocks b;
    b.lags = m.lags && !m.lags->empty();
    b.cross = b.lags && (!m.cross_lags || !m.cross_lags->empty());
    b.bins = m.bins.has_value() || m.bin_edges.has_value();
    return {.pairs = b};
}

}  // namespace tamsel::grelt::adapters

namespace tamsel::grelt::adapters {

// Its `shards` option: none when absent; "auto" is sized from the first
// instance and the bank pool, and stays 1 before there is an instance.
std::optional<std::uint64_t> Adapter<kinds::Kind::Marginal>::flush_shards(const Spec& s, const Model* first) {
    const auto& shards = s.model.as<Options>().shards;
    if (!shards) return std::nullopt;
    if (!shards->automatic) return shards->count;
    if (const auto* m = first ? std::get_if<Marginal>(first) : nullptr)
        return Marginal::auto_shards(m->cfg, pool::bank_pool().thread_count());
    return ShardRunner{}.shards;
}

std::vector<bank::PairRow> Adapter<kinds::Kind::Marginal>::pairs(const Spec& s, const Model& model) {
    std::vector<bank::PairRow> out;
    const auto* m = std::get_if<Marginal>(&model);
    if (m == nullptr) return out;
    // No batch ends holding rows; a model that does is refused rather than
    // read without them.
    if (m->holds_rows()) throw Refusal("marginal: rows held for a sharded flush are flushed before a pair is read");
    const std::vector<std::string>& targets = s.targets.names;
    out.reserve(targets.size() * s.features.size());
    for (std::size_t t = 0; t < targets.size(); ++t)
        for (std::size_t f = 0; f < s.features.size(); ++f) {
            bank::PairRow& row = out.emplace_back(m->pair_row(t, f));
            row.feature = s.features[f];
            row.target = targets[t];
        }
    return out;
}

}  // namespace tamsel::grelt::adapters
