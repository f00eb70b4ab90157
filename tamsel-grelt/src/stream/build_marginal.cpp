// The marginal instance of a spec.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::Marginal& o, const Decay& decay) {
    MarginalCfg c;
    c.lags = o.lags.value_or(std::vector<std::uint64_t>{});
    c.cross_lags = o.cross_lags;
    c.serial_rule = stream::marginal_serial_rule(o);
    // The bin options only fill the bins that `bins` or `bin_edges` asks for.
    if (o.bins || o.bin_edges) {
        BinCfg& b = c.bins.emplace();
        b.n_bins = o.bins.value_or(16);
        b.edges = o.bin_edges;
        b.rule = stream::marginal_bin_rule(o);
        b.warm_rows = o.bin_warm_rows.value_or(1000);
        b.budget_mib = o.bin_budget;
    }
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.decay = decay;
    c.min_periods = spec::min_periods(s);
    return Model(std::in_place_type<Marginal>, std::move(c));
}

}  // namespace tamsel::grelt::spec
