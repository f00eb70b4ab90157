/*
 * Maps a marginal spec to its model and reads the finished pair statistics back out.
 * closing_columns decides from the options which pair blocks a closing row carries, and build must
 * switch on the same lags and bins in the configuration for those blocks to have content. check
 * refuses bin options that contradict each other before build fills the bins. Once a model exists,
 * flush_shards sizes its sharded flushes and pairs labels its statistics with the spec's names.
 */
#include "grelt/kinds/marginal.hpp"

#include "core/marginal.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/message.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "core/base/error.hpp"
#include "grelt/common/pool.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

ClosingColumns Adapter<kinds::Kind::Marginal>::closing_columns(const Spec& s) {
    const auto& m = s.model.as<options::Marginal>();
    kinds::PairBlocks b;
    // An empty lag list counts the same as an absent one: no lag block.
    b.lags = m.lags && !m.lags->empty();
    // Absent cross_lags still turns the cross block on once there are lags; only an explicitly
    // empty list turns it off. Lags of 1, 2 with no cross_lags give both blocks.
    b.cross = b.lags && (!m.cross_lags || !m.cross_lags->empty());
    b.bins = m.bins.has_value() || m.bin_edges.has_value();
    return {.pairs = b};
}

void Adapter<kinds::Kind::Marginal>::check(const Spec& s, const Options& o) {
    using spec::refuse;
    // A budget alone has no bins to bound, so it is refused instead of being silently ignored by
    // build.
    if (!o.bin_edges && o.bin_budget && !o.bins)
        refuse(s.name,
               "marginal bin_budget bounds the bins' memory and needs bins or bin_edges");
    // The budget is left out of this test on purpose: it may accompany fixed edges as well as
    // learned bins.
    if (o.bin_edges && (o.bins || o.bin_rule || o.bin_warm_rows))
        refuse(s.name,
               "marginal bin_edges fixes the bins outright; bins, bin_rule and bin_warm_rows "
               "describe learning them and do not apply with it");
}

Model Adapter<kinds::Kind::Marginal>::build(const Spec& s, const Options& o, const Decay& decay) {
    using kinds::set_if;
    MarginalCfg c;
    set_if(c.lags, o.lags);
    c.cross_lags = o.cross_lags;
    // Assigned only when a word was given, so an absent option does not overwrite the
    // configuration's own setting.
    if (const auto rule = serial_rule(o)) c.serial_rule = rule;
    // The bin options only fill the bins that `bins` or `bin_edges` asks for.
    if (o.bins || o.bin_edges) {
        // Creating the BinCfg is what turns binning on; without it c.bins stays empty. Its
        // defaults stand for whatever the options leave out, such as n_bins when only edges are
        // given.
        BinCfg& b = c.bins.emplace();
        set_if(b.n_bins, o.bins);
        b.edges = o.bin_edges;
        b.rule = bin_rule(o);
        set_if(b.warm_rows, o.bin_warm_rows);
        b.budget_mib = o.bin_budget;
    }
    c.window = kinds::seconds(o.window);
    c.window_every = o.window_every;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.decay = decay;
    c.min_periods = spec::min_periods(s);
    return Model(std::in_place_type<Marginal>, std::move(c));
}

std::optional<SerialRule> Adapter<kinds::Kind::Marginal>::serial_rule(const Options& o) {
    return spec::chosen(o.serial_rule, "marginal: unknown serial_rule {}; expected \"truncated\" or \"geometric\"");
}

BinRule Adapter<kinds::Kind::Marginal>::bin_rule(const Options& o) {
    return spec::option_word(o.bin_rule, BinCfg{}.rule,
                             "marginal: unknown bin_rule {}; expected \"quantile\" or \"fixed\"");
}

}  // namespace tamsel::grelt::kinds

namespace tamsel::grelt::kinds {

// Its `shards` option: none when absent; "auto" is sized from the first
// instance and the bank pool, and stays 1 before there is an instance.
std::optional<std::uint64_t> Adapter<kinds::Kind::Marginal>::flush_shards(const Spec& s, const Model* first) {
    const auto& shards = s.model.as<Options>().shards;
    if (!shards) return std::nullopt;
    if (!shards->automatic) return shards->count;
    // The null test comes first because there may be no instance yet; a model of another kind also
    // falls through to the default count.
    if (const auto* m = first ? kinds::get_if<Marginal>(*first) : nullptr)
        return Marginal::auto_shards(*m->cfg, common::bank_pool().thread_count());
    return ShardRunner{}.shards;
}

std::vector<tamsel::PairRow> Adapter<kinds::Kind::Marginal>::pairs(const Spec& s, const Model& model) {
    std::vector<tamsel::PairRow> out;
    // A model of another kind yields an empty list, not an error.
    const auto* m = kinds::get_if<Marginal>(model);
    if (m == nullptr) return out;
    // No batch ends holding rows; a model that does is refused rather than
    // read without them.
    if (m->holds_rows()) throw Refusal("marginal: rows held for a sharded flush are flushed before a pair is read");
    const std::vector<std::string>& targets = s.targets.names;
    out.reserve(targets.size() * s.features.size());
    for (std::size_t t = 0; t < targets.size(); ++t)
        for (std::size_t f = 0; f < s.features.size(); ++f) {
            // Rows run target by target, features innermost: with 2 targets and 3 features, target
            // 1 with feature 0 is row 3. The model knows pairs by index only, so the names are
            // filled in from the spec, whose order must match the one the model was built with.
            tamsel::PairRow& row = out.emplace_back(m->pair_row(t, f));
            row.feature = s.features[f];
            row.target = targets[t];
        }
    return out;
}

}  // namespace tamsel::grelt::kinds
