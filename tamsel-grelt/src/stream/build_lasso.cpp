// The lasso instance of a spec.
#include "grelt/spec_derive.hpp"
#include "grelt/stream/build_common.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

// Builds the config from the spec's sizes, the path and solver options and the instance's decay,
// then moves it into the model.
Model build_kind(const Spec& s, const ModelKind::Lasso& o, const Decay& decay) {
    LassoCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    c.lasso_path = o.lasso_path;
    c.l1_ratio = o.l1_ratio.value_or(1.0);
    c.select_halflife = seconds(o.select_halflife);
    c.min_periods = spec::min_periods_floor(s);
    // The cadence is computed from the option together with the decay, so it must get the same
    // decay as the config.
    c.solve_every = solve_every(o.solve_every, decay);
    // Left out, the config's own limit stays.
    if (o.max_rows_between_solves) c.max_rows_between_solves = *o.max_rows_between_solves;
    c.max_cd_iters = o.max_cd_iters.value_or(100);
    c.cd_tol = o.cd_tol.value_or(1e-10);
    c.target_gaps = o.target_gaps;
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    return Model(std::in_place_type<Lasso>, std::move(c));
}

}  // namespace tamsel::grelt::spec
