// The ew_cov instance of a spec.
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::spec {

// Turns the options into a config in which lists left out become empty and counts left out get a
// fixed number, then moves it into the model.
Model build_kind(const Spec& s, const ModelKind::EwCov& o, const Decay& decay) {
    EwCovCfg c;
    c.n_features = s.features.size();
    c.decay = decay;
    c.stats = stream::ew_cov_stats(o);
    // Other kinds built from first_min_periods use it as it is; here ewcov_min_periods converts it
    // first.
    c.min_periods = ewcov_min_periods(first_min_periods(s));
    c.precision_prior = o.precision_prior;
    c.mahal_quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
    c.pca = o.pca.value_or(0);
    c.pca_every = o.pca_every.value_or(1);
    c.lags = o.lags.value_or(std::vector<std::uint64_t>{});
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    return Model(std::in_place_type<EwCovModel>, std::move(c));
}

}  // namespace tamsel::grelt::spec
