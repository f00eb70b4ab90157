/*
 * Builds the live models a spec asks for. build_instances takes the spec's decay slots and calls
 * build_model for each, which picks the builder by option type, fills that kind's configuration
 * and then applies the window budget. trial_build runs the same path and drops the result, so a
 * spec is tried by the code that later builds it.
 */
#include "grelt/stream/model_build.hpp"

#include <limits>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/stream/option_words.hpp"
#include "grelt/window_budget.hpp"

namespace tamsel::grelt::spec {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::optional<double> seconds(const std::optional<T>& span) {
    if (!span) return std::nullopt;
    return span->as_f64();
}

// The spec's option records keep what the user wrote; the models take the
// core's forms.
tamsel::TargetGaps core_gaps(grelt::TargetGaps g) {
    return g == grelt::TargetGaps::pairwise ? tamsel::TargetGaps::Pairwise : tamsel::TargetGaps::OwnRows;
}

// The first min_periods value and the floor, as the models take them.
double first_min_periods(const Spec& s) { return spec::min_periods(s).front(); }

// solve_every: the option in clock units, else a fiftieth of a finite
// halflife, else every row.
double solve_every(const std::optional<Span>& option, const Decay& decay) {
    if (option) return option->as_f64();
    return ewridge_default_solve_every(decay);
}

EwRidge build_ew_ridge(const Spec& s, const ModelKind::EwRidge& o, const Decay& decay) {
    EwRidgeCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    // A single number becomes a one-element list, 0.5 giving {0.5}; a list is copied whole, and an
    // absent option leaves the configuration's own starting value.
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
                        // Stopping at the first match gives one index per matched name, in the
                        // set's order: features a, b, c and a set of c, a give 2, 0.
                        set.indices.push_back(i);
                        break;
                    }
            c.feature_sets.push_back(std::move(set));
        }
    }
    c.standardize = o.standardize;
    c.ridge_decay = o.ridge_decay;
    c.target_gaps = core_gaps(o.target_gaps);
    c.coef_prior = o.coef_prior;
    c.session_shrink = o.session_shrink;
    c.long_halflife = seconds(o.long_halflife);
    // Without the option the number of coefficients is used: 3 features and an intercept give 4.
    c.min_periods = s.min_periods ? spec::min_periods_floor(s)
                                  : static_cast<double>(c.n_features + (s.add_intercept ? 1 : 0));
    c.solve_every = solve_every(o.solve_every, decay);
    if (o.max_rows_between_solves) c.max_rows_between_solves = *o.max_rows_between_solves;
    c.gram_block_rows = o.gram_block_rows.value_or(0);
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    EwRidge model(std::move(c));
    // This flag belongs to the model and not to its configuration, so it is set once the model
    // exists, before any row reaches it.
    model.keep_factor = s.emit_error_inflation;
    return model;
}

EwCovModel build_ew_cov(const Spec& s, const ModelKind::EwCov& o, const Decay& decay) {
    EwCovCfg c;
    c.n_features = s.features.size();
    c.decay = decay;
    c.stats = stream::ew_cov_stats(o);
    c.min_periods = ewcov_min_periods(first_min_periods(s));
    c.precision_prior = o.precision_prior;
    c.mahal_quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
    c.pca = o.pca.value_or(0);
    c.pca_every = o.pca_every.value_or(1);
    c.lags = o.lags.value_or(std::vector<std::uint64_t>{});
    c.window = seconds(o.window);
    c.window_every = o.window_every;
    return EwCovModel(std::move(c));
}

}  // namespace

// Has to name the same kinds as the branches in build_model: trial_build goes by it, and a kind
// listed here without a branch there would end in Internal.
bool kind_is_built(const ModelKind& m) { return m.is<ModelKind::EwRidge>() || m.is<ModelKind::EwCov>(); }

Model build_model(const Spec& s, const Decay& decay) {
    Model m = std::visit(
        [&](const auto& o) -> Model {
            using O = std::remove_cvref_t<decltype(o)>;
            if constexpr (std::is_same_v<O, ModelKind::EwRidge>)
                return build_ew_ridge(s, o, decay);
            else if constexpr (std::is_same_v<O, ModelKind::EwCov>)
                return build_ew_cov(s, o, decay);
            else
                throw Internal("internal error: the " + std::string(kinds::info(O::spec_kind).word) +
                               " model is not part of this build");
        },
        s.model.options);
    // Both builders meet here, so the budget is in force before the first row whichever kind was
    // built.
    model::enforce_window_budget(m, spec_window_budget(s));
    return m;
}

std::vector<ModelInstance> build_instances(const Spec& s) {
    const std::vector<DecaySlot> slots = decays(s);
    std::vector<ModelInstance> out;
    out.reserve(slots.size());
    // One model is built per slot, in slot order and under the slot's label, so three decays give
    // three instances.
    for (const DecaySlot& slot : slots) out.push_back({slot.label, build_model(s, slot.decay)});
    return out;
}

void trial_build(const Spec& s) {
    // The models are discarded; what counts is an exception thrown while building them. Other
    // kinds are passed over, as build_model would throw Internal for them.
    if (kind_is_built(s.model)) (void)build_instances(s);
}

}  // namespace tamsel::grelt::spec
