// The ew_ridge instance of a spec.
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"
#include "grelt/spec_derive.hpp"

namespace tamsel::grelt::spec {

// Builds a ridge config from the spec, its options and the instance's decay, resolving feature
// names to positions on the way. The model is constructed from the config first, and one switch is
// then set on the model itself.
Model build_kind(const Spec& s, const ModelKind::EwRidge& o, const Decay& decay) {
    EwRidgeCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    // A single number becomes a one-element list, so the config holds a list either way; with no
    // ridge given its own default stays.
    if (o.ridge) {
        if (const auto* one = std::get_if<double>(&o.ridge->value))
            c.ridge = {*one};
        else
            c.ridge = std::get<std::vector<double>>(o.ridge->value);
    }
    if (o.feature_sets) {
        for (const ColumnGroup& g : *o.feature_sets) {
            FeatureSet set{g.name, {}};
            for (const std::string& col : g.columns)
                for (std::size_t i = 0; i < s.features.size(); ++i)
                    if (s.features[i] == col) {
                        // Positions follow the group's column order: with features a, b, c the
                        // group c, a gives 2, 0. A name that matches no feature adds nothing.
                        set.second.push_back(i);
                        break;
                    }
            c.feature_sets.push_back(std::move(set));
        }
    }
    c.standardize = o.standardize;
    c.ridge_decay = o.ridge_decay;
    c.target_gaps = o.target_gaps;
    c.coef_prior = o.coef_prior;
    c.session_shrink = o.session_shrink;
    c.long_halflife = seconds(o.long_halflife);
    c.min_periods = s.min_periods ? spec::min_periods_floor(s)
                                  : static_cast<double>(c.n_features + (s.add_intercept ? 1 : 0));
    c.solve_every = solve_every(o.solve_every, decay);
    if (o.max_rows_between_solves) c.max_rows_between_solves = *o.max_rows_between_solves;
    c.gram_block_rows = o.gram_block_rows.value_or(0);
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    Model m(std::in_place_type<EwRidge>, std::move(c));
    // The error inflation's factor lists are kept only when a row emits it.
    std::get<EwRidge>(m).keep_factor = s.emit_error_inflation;
    return m;
}

}  // namespace tamsel::grelt::spec
