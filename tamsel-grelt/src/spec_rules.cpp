// The spec rules, tested in one fixed order; the first broken rule's message
// is the whole result, so the order below is part of the behaviour.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/ewclass.hpp"
#include "core/ewlagcov.hpp"
#include "core/num/count_limit.hpp"
#include "grelt/spec_check.hpp"
#include "grelt/spec_clock.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/spec_grid.hpp"
#include "grelt/spec_message.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/kinds/option_rules.hpp"
#include "grelt/stream/option_words.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::spec {

namespace {

namespace words = stream::words;
using stream::joined_words;

using text::format_label_number;
using text::format_plain_number;
using text::quoted;
using M = ModelKind;
using namespace adapters::rules;

// Model instances × grid slots of one spec.
constexpr std::uint64_t kMostGridSlots = std::uint64_t{1} << 14;

// ---- Names, columns, groups, links, grids and min_periods ---------------

void check_name(const Spec& s) {
    if (s.name.empty() || s.name == "spec" || s.name == "group")
        refuse(s.name,
               "the name must be non-empty and neither \"spec\" nor \"group\", which the bank's "
               "tables use for their own columns");
}

void check_targets_present(const Spec& s) {
    if (!s.targets.empty()) return;
    if (!s.model.info().learns_from_target)
        refuse(s.name,
               "features must be non-empty ({} learns from no target, so its targets are filled "
               "from features[0])",
               s.model.type_name());
    refuse(s.name, "targets must be non-empty");
}

void check_group_close(const Spec& s) {
    if (s.group_close) {
        const std::string& gc = *s.group_close;
        if (gc != "monotone" && gc != "session")
            refuse(s.name, "group_close must be \"monotone\" or \"session\" (got {})", quoted(gc));
        if (!s.group)
            refuse(s.name,
                   "group_close needs a group column; without one the bank keeps a single "
                   "stream, which is never finished");
        if (s.label_delay)
            refuse(s.name,
                   "group_close does not work with label_delay; a closed group cannot release "
                   "the rows it is still holding, so its row would not equal the gram() read at "
                   "the same point");
        if (gc == "session") {
            if (!s.session)
                refuse(s.name, "group_close = \"session\" needs a session column to close on");
            if (s.session_gap)
                refuse(s.name,
                       "group_close = \"session\" and session_gap are two prescriptions for one "
                       "event; the close is the reset, with an emission");
        }
        return;
    }
    if (s.label_delay) {
        const double v = s.label_delay->as_f64();
        if (!finite_pos(v))
            refuse(s.name, "label_delay must be finite and > 0 (got {}); 0 is no delay, which is the default",
                   format_plain_number(v));
    }
}

void check_seqtest_links(const Spec& s) {
    const auto& o = s.model.as<M::SeqTest>();
    if (!s.features.empty())
        refuse(s.name,
               "seqtest takes no features (got {}); it tests the sign of each target. Put the "
               "columns whose sign is tested in targets.",
               s.features.size());
    constexpr const char* together =
        "seqtest a and b go together (got {}); name both specs to compare them, or neither to "
        "test the sign of the targets";
    if (!o.a && o.b) refuse(s.name, together, "b only");
    if (!o.a && !o.b && (o.a_suffix || o.b_suffix))
        refuse(s.name, "seqtest a_suffix/b_suffix pick a side's grid instance; they need a and b");
    if (o.a && !o.b) refuse(s.name, together, "a only");
    if (o.a && o.b) {
        if (*o.a == *o.b && o.a_suffix == o.b_suffix)
            refuse(s.name,
                   "seqtest a and b are both {} with the same suffix; a spec against itself is a "
                   "tie on every row (a_suffix/b_suffix compare two instances of its grid)",
                   quoted(*o.a));
        if (*o.a == s.name || *o.b == s.name)
            refuse(s.name, "seqtest a/b name the spec itself; it has no residuals");
    }
    if (s.weight)
        refuse(s.name,
               "weight does not apply to seqtest (every learned row is one trial; null the target "
               "to skip a row)");
    if (s.halflife || s.lam)
        refuse(s.name,
               "halflife/lam do not apply to seqtest (an e-process does not forget; use session or "
               "on_clock_reset = \"reset_state\" to restart it)");
}

void check_features_by_kind(const Spec& s) {
    if (s.model.is<M::Holt>()) {
        if (!s.features.empty())
            refuse(s.name,
                   "holt takes no features (got {}); it extrapolates the target's own level and "
                   "trend. Use a regression model to use features.",
                   s.features.size());
    } else if (s.model.is<M::SeqTest>()) {
        check_seqtest_links(s);
    } else if (s.features.empty()) {
        refuse(s.name, "features must be non-empty");
    }
}

void check_duplicates(const Spec& s, const char* what, const std::vector<std::string>& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names)
        if (!seen.insert(n).second) refuse(s.name, "{} lists {} more than once", what, quoted(n));
}

void check_target_is_feature(const Spec& s) {
    if (!s.model.info().learns_from_target) return;
    for (const std::string& f : s.features)
        for (const TargetSpec& t : s.targets.entries)
            if (t.column == f)
                refuse(s.name,
                       "{} is both a target and a feature; a feature is read from the current "
                       "row, so this would predict the target with itself (use a lagged copy of "
                       "the column if you mean its past values)",
                       quoted(f));
}

// Why the kind takes no relative target, or null when it takes them.
const char* relative_refusal(const ModelKind& m) {
    constexpr const char* logistic = "fits a probability to a 0/1 target (loss = \"logistic\")";
    if (m.is<M::Ftrl>()) {
        const auto& loss = m.as<M::Ftrl>().loss;
        return (!loss || *loss == "logistic") ? logistic : nullptr;
    }
    if (m.is<M::Sgd>()) {
        const auto& loss = m.as<M::Sgd>().loss;
        if (loss && *loss == "poisson") return "fits a log rate to a count (loss = \"poisson\")";
        if (loss && *loss == "logistic") return logistic;
        return nullptr;
    }
    if (!m.info().learns_from_target) return "learns from no target";
    if (m.is<M::EwClass>()) return "classifies its target as a label";
    if (m.is<M::SeqTest>()) return "tests the signs of its targets";
    return nullptr;
}

void check_relative_targets(const Spec& s) {
    bool any = false;
    for (const TargetSpec& t : s.targets.entries) any = any || t.relative_to.has_value();
    if (any)
        if (const char* why = relative_refusal(s.model))
            refuse(s.name, "a relative target (relative_to) does not apply: this model {}", why);
    for (const TargetSpec& t : s.targets.entries)
        if (t.relative_to && *t.relative_to == t.column)
            refuse(s.name, "target {} is taken against its own column, which is {} on every row",
                   quoted(t.name), t.relative == Relative::difference ? "0" : "the same");
}

// Every halflife value is one model instance, and every instance keeps each
// grid slot's coefficients, residual trackers and outputs.
void check_grid_size(const Spec& s) {
    if (auto msg = product_refusal("halflife values × grid slots", decays(s).size(), grid_slot_count(s),
                                   kMostGridSlots, "the instances and their outputs cannot be held in memory"))
        refuse(s.name, "{}", *msg);
}

void check_min_periods(const Spec& s) {
    const std::vector<double> mp = min_periods(s);
    if (mp.size() != s.targets.size())
        refuse(s.name, "min_periods list has {} entries but there are {} targets", mp.size(),
               s.targets.size());
    for (double v : mp)
        if (!(v >= 0.0)) refuse(s.name, "min_periods must be >= 0");
}

// ---- Readiness gates, diagnostics, emitted outputs ---------------------

// The rules of the window group, for every kind that has one: a budget
// bounds a window's snapshots, so it needs a window, and a positive bound.
void check_window_group(const Spec& s, const options::WindowOptions& w) {
    if (!w.window_budget) return;
    if (!w.window) refuse(s.name, "window_budget needs `window`");
    const double mib = budget_mib(*w.window_budget);
    if (!(mib > 0.0))
        refuse(s.name, "window_budget must be > 0 MiB (\"inf\" is no bound), got {}", format_plain_number(mib));
}

template <class Group, class F>
void for_group(const ModelKind& m, F&& rule) {
    std::visit(
        [&]<class K>(const K& o) {
            if constexpr (std::is_base_of_v<Group, K>) rule(static_cast<const Group&>(o));
        },
        m.options);
}

void check_outputs(const Spec& s) {
    const std::string_view kind = s.model.type_name();
    if (s.min_settled_frac) {
        const double v = *s.min_settled_frac;
        if (!(v >= 0.0 && v < 1.0))
            refuse(s.name,
                   "min_settled_frac must be a finite fraction of steady state in [0, 1) (0 is "
                   "off; 0.5 is one halflife, 0.75 two), got {}",
                   format_plain_number(v));
        if (v > 0.0 && !any_decay_forgets(s))
            refuse(s.name,
                   "min_settled_frac needs a decay to settle toward (a finite halflife, or lam < "
                   "1); without one every row is settled and the gate would do nothing");
    }
    if (s.max_error_inflation) {
        const double v = *s.max_error_inflation;
        if (!(v > 1.0))
            refuse(s.name,
                   "max_error_inflation must be a ratio above 1 -- how much estimation error may "
                   "inflate a prediction's error over the noise floor (sqrt(2) is the default; "
                   "inf switches the gate off), got {}",
                   format_plain_number(v));
        if (!s.model.is<M::EwRidge>())
            refuse(s.name,
                   "max_error_inflation needs a model with a ridge system to gate on (ewridge); "
                   "this model is held by min_periods alone");
    }
    if (s.emit_error_inflation && !s.model.is<M::EwRidge>())
        refuse(s.name,
               "emit_error_inflation needs a model with a ridge system to read the leverage from "
               "(ew_ridge); {} has none",
               kind);
    if (s.drift_action && *s.drift_action != "reset" && *s.drift_action != "flag")
        refuse(s.name, "drift_action must be \"flag\" or \"reset\"");
    if (s.drift_delta && !finite_nonneg(*s.drift_delta))
        refuse(s.name, "drift_delta must be finite and >= 0");
    if (s.drift_threshold && !finite_pos(*s.drift_threshold))
        refuse(s.name, "drift_threshold must be finite and > 0");
    if (s.resid_quantiles) {
        if (s.resid_quantiles->empty()) refuse(s.name, "resid_quantiles must be non-empty");
        for (double q : *s.resid_quantiles)
            if (!in_unit_open(q)) refuse(s.name, "resid_quantiles must be strictly between 0 and 1");
    }
    if (s.conformal && !in_unit_open(*s.conformal))
        refuse(s.name, "conformal must be a coverage level strictly between 0 and 1");
    if (s.conformal_rate) {
        if (!finite_pos(*s.conformal_rate)) refuse(s.name, "conformal_rate must be finite and > 0");
        if (!s.conformal)
            refuse(s.name, "conformal_rate needs conformal (the coverage level) to be set");
    }
    if (s.resid_autocorr_lag && *s.resid_autocorr_lag == 0)
        refuse(s.name, "resid_autocorr_lag must be >= 1");
    // Each residual's autocorrelation keeps its last lag + 1 values.
    if (s.resid_autocorr_lag)
        if (auto msg = count_refusal("resid_autocorr_lag", *s.resid_autocorr_lag, 1, {},
                                     "each residual's history of that many rows cannot be held in memory"))
            refuse(s.name, "{}", *msg);
    if (s.average_eta && !(*s.average_eta > 0.0))
        refuse(s.name, "average_eta must be > 0 (\"inf\" is emit_selected's argmin)");
    if (!s.emit_drift) {
        if (s.drift_action && *s.drift_action == "reset")
            refuse(s.name,
                   "drift_action = \"reset\" needs emit_drift; the detector is built only under "
                   "that flag");
        if (s.drift_delta) refuse(s.name, "{} needs emit_drift", "drift_delta");
        if (s.drift_threshold) refuse(s.name, "{} needs emit_drift", "drift_threshold");
    }
    if (s.average_eta && !s.emit_averaged) refuse(s.name, "average_eta needs emit_averaged");
    if (s.resid_autocorr_lag && !s.emit_autocorr)
        refuse(s.name, "resid_autocorr_lag needs emit_autocorr");
    if (s.session_gap && !s.session) refuse(s.name, "session_gap needs session");
    if (s.on_clock_reset == OnClockReset::reset_state && !s.clock)
        refuse(s.name, "on_clock_reset needs clock");
    if (s.min_backwards_jump && !s.clock) refuse(s.name, "min_backwards_jump needs clock");
    for_group<options::WindowOptions>(s.model, [&](const auto& w) { check_window_group(s, w); });
    if (s.coef_every > 0 && !s.model.info().reports_coefficients)
        refuse(s.name, "coef_every does not apply to {} (it reports no coefficients)", kind);
    if (!s.model.info().predicts) {
        const std::pair<const char*, bool> residual_options[] = {
            {"emit_sigma", s.emit_sigma},
            {"emit_resid_z", s.emit_resid_z},
            {"emit_metrics", s.emit_metrics},
            {"resid_quantiles", s.resid_quantiles.has_value()},
            {"conformal", s.conformal.has_value()},
            {"emit_autocorr", s.emit_autocorr},
            {"emit_drift", s.emit_drift},
            {"emit_averaged", s.emit_averaged},
            {"emit_selected", s.emit_selected},
        };
        for (const auto& [option, on] : residual_options)
            if (on)
                refuse(s.name, "{} does not apply to {} (it has no predictions, so no residuals)",
                       option, kind);
    }
    if (s.emit_selected && decays(s).size() * grid_slots(s).size() <= 1)
        refuse(s.name,
               "emit_selected needs more than one slot per target; add a ridge/feature_set/"
               "halflife grid or a lasso path");
}

// ---- Each kind's own options --------------------------------------------

void check_kind(const Spec& s, const M::EwRidge& o) {
    if (o.ridge) {
        const std::vector<double> r = float_values(*o.ridge);
        for (double v : r)
            if (!finite_nonneg(v)) refuse(s.name, "ridge must be finite and >= 0");
        for (std::size_t i = 1; i < r.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (bits(r[i]) == bits(r[j]))
                    refuse(s.name,
                           "ridge lists {} more than once; each value is one grid slot and the "
                           "two would produce the same field names",
                           format_label_number(r[i]));
    }
    check_solve_cadence(s, o);
    if (o.long_halflife) {
        if (!(o.long_halflife->as_f64() > 0.0)) refuse(s.name, "long_halflife must be > 0");
        if (!o.session_shrink)
            refuse(s.name,
                   "long_halflife needs session_shrink; it is the halflife of the twin a session "
                   "boundary blends toward");
        if (!in_unit_closed(*o.session_shrink)) refuse(s.name, "session_shrink must be in [0, 1]");
        if (!s.session) refuse(s.name, "session_shrink needs a `session` column to react to");
        if (s.session_gap && s.session_gap->is_reset())
            refuse(s.name,
                   "session_shrink does not apply with session_gap = \"reset\" (the reset "
                   "replaces the state the blend would mix)");
        if (closes_by_session(s))
            refuse(s.name,
                   "session_shrink does not apply with group_close = \"session\" (the stream "
                   "starts over at the change, so the twin is never read)");
    } else if (o.session_shrink) {
        if (!in_unit_closed(*o.session_shrink)) refuse(s.name, "session_shrink must be in [0, 1]");
        refuse(s.name, "session_shrink needs long_halflife");
    }
    const std::size_t n_coef = coef_count(s);
    if (o.coef_prior && !prior_shape_ok(*o.coef_prior, s.targets.size(), n_coef))
        refuse(s.name, "coef_prior must be {} vectors of length {}", s.targets.size(), n_coef);
    if (o.feature_sets) {
        if (o.feature_sets->empty())
            refuse(s.name, "feature_sets names no set; leave it out to fit every feature");
        std::unordered_set<std::string_view> set_names;
        for (const ColumnGroup& set : *o.feature_sets) {
            if (!set_names.insert(set.name).second)
                refuse(s.name, "feature_sets names {} more than once", quoted(set.name));
            if (set.columns.empty()) refuse(s.name, "feature set {} is empty", quoted(set.name));
            std::unordered_set<std::string_view> cols;
            for (const std::string& c : set.columns) {
                if (!contains(s.features, c))
                    refuse(s.name, "feature set {} references unknown feature {}", quoted(set.name),
                           quoted(c));
                if (!cols.insert(c).second)
                    refuse(s.name, "feature set {} lists {} more than once", quoted(set.name),
                           quoted(c));
            }
        }
    }
}

void check_kind(const Spec& s, const M::Lasso& o) {
    const auto& path = o.lasso_path;
    if (path.empty()) refuse(s.name, "lasso_path must be non-empty");
    for (double v : path)
        if (!finite_nonneg(v)) refuse(s.name, "lasso_path values must be finite and >= 0");
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        if (!(path[i] > path[i + 1])) refuse(s.name, "lasso_path must be strictly decreasing");
    if (o.l1_ratio && !in_unit_closed(*o.l1_ratio)) refuse(s.name, "l1_ratio must be in [0, 1]");
    if (o.select_halflife && !(o.select_halflife->as_f64() > 0.0))
        refuse(s.name, "select_halflife must be > 0");
    check_solve_cadence(s, o);
    if (o.cd_tol && !finite_pos(*o.cd_tol)) refuse(s.name, "cd_tol must be finite and > 0");
}

void check_halflives(const Spec& s, const ClockSpan& c, const char* option, const char* why) {
    const std::vector<double> v = span_values(c);
    const std::size_t n_coef = coef_count(s);
    if (v.size() != 1 && v.size() != n_coef)
        refuse(s.name, "{} must be scalar or length {}", option, n_coef);
    for (double x : v)
        if (!(x > 0.0)) refuse(s.name, "{} must be > 0 ({})", option, why);
}

void check_kind(const Spec& s, const M::Kalman& o) {
    check_halflives(s, o.coef_halflife, "coef_halflife", "\"inf\" pins a coefficient");
    if (o.revert_halflife)
        check_halflives(s, *o.revert_halflife, "revert_halflife", "\"inf\" is the random walk");
    if (o.q) {
        if (o.q->size() != coef_count(s)) refuse(s.name, "q must have length {}", coef_count(s));
        for (double v : *o.q)
            if (!finite_nonneg(v))
                refuse(s.name, "q values must be finite and >= 0 (0 pins a coefficient)");
    }
    if (o.obs_var && !finite_pos(*o.obs_var)) refuse(s.name, "obs_var must be finite and > 0");
    if (o.p0 && !finite_pos(*o.p0)) refuse(s.name, "p0 must be finite and > 0");
}

void check_ridge_nonneg(const Spec& s, const std::optional<double>& ridge) {
    if (ridge && !finite_nonneg(*ridge)) refuse(s.name, "ridge must be finite and >= 0");
}

void check_kind(const Spec& s, const M::Huber& o) {
    if (o.huber_delta && !(*o.huber_delta > 0.0))
        refuse(s.name, "huber_delta must be > 0 (\"inf\" is least squares)");
    check_ridge_nonneg(s, o.ridge);
    check_solve_cadence(s, o);
}

void check_kind(const Spec& s, const M::Quantile& o) {
    if (!in_unit_open(o.quantile)) refuse(s.name, "quantile must be in (0, 1)");
    if (o.quantile_eps && !finite_pos(*o.quantile_eps))
        refuse(s.name, "quantile_eps must be finite and > 0");
    check_ridge_nonneg(s, o.ridge);
    check_solve_cadence(s, o);
}

void check_kind(const Spec& s, const M::Ftrl& o) {
    if (o.alpha && !finite_pos(*o.alpha)) refuse(s.name, "ftrl alpha must be finite and > 0");
    const std::pair<const char*, const std::optional<double>*> rest[] = {
        {"beta", &o.beta}, {"l1", &o.l1}, {"l2", &o.l2}};
    for (const auto& [option, v] : rest)
        if (*v && !finite_nonneg(**v)) refuse(s.name, "ftrl {} must be finite and >= 0", option);
}

void check_kind(const Spec& s, const M::Sgd& o) {
    if (o.loss) {
        if (!known(*o.loss, words::sgd_loss))
            refuse(s.name, "unknown sgd loss {}; expected one of {}", quoted(*o.loss),
                   joined_words(words::sgd_loss));
        if (*o.loss == "quantile" && !o.quantile)
            refuse(s.name, "sgd loss \"quantile\" needs a `quantile` level");
    }
    if (o.schedule && !known(*o.schedule, words::sgd_schedule))
        refuse(s.name, "unknown sgd schedule {}; expected constant, inv_scaling or adagrad",
               quoted(*o.schedule));
    if (o.learning_rate && !finite_pos(*o.learning_rate))
        refuse(s.name, "learning_rate must be finite and > 0");
    if (o.huber_delta && !(*o.huber_delta > 0.0))
        refuse(s.name, "huber_delta must be > 0 (\"inf\" is the squared loss)");
}

void check_kind(const Spec& s, const M::Pa& o) {
    if (o.mode && !known(*o.mode, words::pa_mode))
        refuse(s.name, "unknown pa mode {}; expected pa, pa1 or pa2", quoted(*o.mode));
    if (o.c && !(*o.c > 0.0)) refuse(s.name, "pa c must be > 0 (\"inf\" caps nothing: mode \"pa\")");
    if (o.eps && !finite_nonneg(*o.eps)) refuse(s.name, "pa eps must be finite and >= 0");
}

void check_kind(const Spec& s, const M::Rls& o) {
    if (o.ridge && !finite_pos(*o.ridge)) refuse(s.name, "rls ridge must be finite and > 0");
    if (o.coef_prior && !prior_shape_ok(*o.coef_prior, s.targets.size(), coef_count(s)))
        refuse(s.name, "coef_prior must be n_targets x (n_features + intercept)");
}

void check_kind(const Spec& s, const M::EwCov& o) {
    if (o.window) {
        const double w = o.window->as_f64();
        if (!finite_pos(w))
            refuse(s.name,
                   "window must be finite and > 0 (got {}); it is clock units of history to keep",
                   o.window->display_text());
        if (o.window_every && *o.window_every == 0) refuse(s.name, "window_every must be >= 1");
    } else if (o.window_every) {
        refuse(s.name, "window_every needs `window`");
    }
    const auto has = [&](std::string_view w) { return o.stats && contains(*o.stats, w); };
    if (o.stats) {
        for (const std::string& st : *o.stats)
            if (!known(st, words::ew_cov_stat))
                refuse(s.name, "unknown ew_cov statistic {}; expected one of {}", quoted(st),
                       joined_words(words::ew_cov_stat));
        if (s.features.size() < 2 && (has("cov") || has("corr") || has("partial_corr")))
            refuse(s.name, "ew_cov cov/corr/partial_corr need at least two features");
        if (has("partial_corr") && !o.precision_prior)
            refuse(s.name, "ew_cov partial_corr needs `precision_prior`");
        if (has("mahal") && !o.precision_prior)
            refuse(s.name, "ew_cov mahal needs `precision_prior`");
    }
    if (o.precision_prior && !finite_pos(*o.precision_prior))
        refuse(s.name, "precision_prior must be finite and > 0");
    if (has("lagcorr") && (!o.lags || o.lags->empty()))
        refuse(s.name,
               "ew_cov lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])");
    // An empty list is no lags (the model takes it so); the lag checker
    // wants at least one.
    if (o.lags && !o.lags->empty()) {
        try {
            ewlagcov::check_lags(std::max<std::size_t>(s.features.size(), 1), *o.lags);
        } catch (const Refusal& e) {
            refuse(s.name, "ew_cov {}", e.message());
        }
    }
    if (o.mahal_quantiles && !o.mahal_quantiles->empty()) {
        if (!has("mahal")) refuse(s.name, "ew_cov mahal_quantiles needs \"mahal\" in `stats`");
        for (double q : *o.mahal_quantiles)
            if (!in_unit_open(q))
                refuse(s.name, "ew_cov mahal_quantiles must be strictly between 0 and 1, got {}",
                       format_plain_number(q));
    }
    if (o.pca && *o.pca > s.features.size())
        refuse(s.name, "ew_cov pca asks for {} components of {} features", *o.pca,
               s.features.size());
    if (o.pca_every) {
        if (*o.pca_every == 0) refuse(s.name, "ew_cov pca_every must be >= 1");
        if (!o.pca || *o.pca == 0)
            refuse(s.name, "ew_cov pca_every needs `pca` (the number of components)");
    }
}

void check_kind(const Spec& s, const M::Holt& o) {
    if (o.level_halflife) {
        if (s.halflife || s.lam)
            refuse(s.name,
                   "holt takes halflife and level_halflife as one knob; give one (or lam)");
        if (!(o.level_halflife->as_f64() > 0.0)) refuse(s.name, "level_halflife must be > 0");
    }
    if (o.trend_halflife && !(o.trend_halflife->as_f64() > 0.0))
        refuse(s.name, "trend_halflife must be > 0 (\"inf\" forgets no slope)");
}

void check_scale_floor(const Spec& s, const std::optional<double>& floor) {
    if (floor && !finite_nonneg(*floor))
        refuse(s.name, "scale_floor must be finite and >= 0 (0 is the EW variance alone)");
}

void check_kind(const Spec& s, const M::KMeans& o) {
    if (o.k == 0) refuse(s.name, "kmeans k must be >= 1");
    if (o.seed_rule && !known(*o.seed_rule, words::seed_rule))
        refuse(s.name, "unknown kmeans seed_rule {}; expected one of {}", quoted(*o.seed_rule),
               joined_words(words::seed_rule));
    if (o.update_every && *o.update_every == 0) refuse(s.name, "update_every must be >= 1");
    if (o.split_merge_every && *o.split_merge_every == 0)
        refuse(s.name, "split_merge_every must be >= 1");
    if (o.split_merge && !finite_nonneg(*o.split_merge))
        refuse(s.name, "split_merge must be finite and >= 0 (0 disables it)");
    if (o.dead_frac && !finite_nonneg(*o.dead_frac))
        refuse(s.name, "dead_frac must be finite and >= 0 (0 disables it)");
    check_scale_floor(s, o.scale_floor);
}

void check_kind(const Spec& s, const M::Micro& o) {
    if (!finite_pos(o.eps)) refuse(s.name, "micro eps must be finite and > 0");
    if (o.beta_mu && !finite_pos(*o.beta_mu)) refuse(s.name, "beta_mu must be finite and > 0");
    if (o.max_clusters && *o.max_clusters == 0) refuse(s.name, "max_clusters must be >= 1");
    if (o.prune_every && *o.prune_every == 0) refuse(s.name, "prune_every must be >= 1");
    if (o.macro_link && !finite_nonneg(*o.macro_link))
        refuse(s.name, "macro_link must be finite and >= 0 (0 links nothing)");
    check_scale_floor(s, o.scale_floor);
}

void check_kind(const Spec& s, const M::EwClass& o) {
    if (o.window) {
        if (!finite_pos(o.window->as_f64()))
            refuse(s.name, "window must be finite and > 0 (got {})", o.window->display_text());
    } else if (o.window_every) {
        refuse(s.name, "window_every needs `window`");
    }
    if (s.targets.size() != 1)
        refuse(s.name, "ew_class takes exactly one target, the label column (got {})",
               s.targets.size());
    if (o.classes.size() < 2)
        refuse(s.name, "ew_class classes must list at least 2 classes (got {})", o.classes.size());
    std::unordered_set<std::string_view> seen;
    for (const std::string& c : o.classes)
        if (!seen.insert(c).second)
            refuse(s.name, "ew_class classes lists {} more than once", quoted(c));
    for (const std::string& c : o.classes)
        if (c.empty()) refuse(s.name, "ew_class classes must not contain an empty name");
    if (o.covariance) readable(s, [&] { parse_covariance(*o.covariance); });
    if (!finite_pos(o.precision_prior))
        refuse(s.name, "ew_class precision_prior must be finite and > 0");
}

void check_kind(const Spec&, const M::SeqTest&) {}

void check_kind(const Spec& s, const M::Marginal& o) {
    if (!o.bin_edges && o.bin_budget && !o.bins)
        refuse(s.name,
               "marginal bin_budget bounds the bins' memory and needs bins or bin_edges");
    if (o.bin_edges && (o.bins || o.bin_rule || o.bin_warm_rows))
        refuse(s.name,
               "marginal bin_edges fixes the bins outright; bins, bin_rule and bin_warm_rows "
               "describe learning them and do not apply with it");
}

}  // namespace

void validate(const Spec& s) {
    check_durations(s);
    check_name(s);
    check_targets_present(s);
    check_group_close(s);
    check_features_by_kind(s);
    if (!s.model.is<M::Holt>() && !s.model.is<M::SeqTest>())
        check_duplicates(s, "features", s.features);
    check_duplicates(s, "targets", s.targets.names);
    check_target_is_feature(s);
    check_relative_targets(s);
    check_grid_size(s);
    check_clock(s);
    check_min_periods(s);
    check_outputs(s);
    // A kind whose adapter checks its own options says so; the others are
    // still checked here.
    adapters::with_adapter(s.model.kind(), [&]<class A>() {
        using O = typename A::Options;
        if constexpr (requires(const O& o) { A::check(s, o); }) A::check(s, s.model.as<O>());
        else check_kind(s, s.model.as<O>());
    });
}

}  // namespace tamsel::grelt::spec
