// The spec rules, tested in one fixed order; the first broken rule's message
// is the whole result, so the order below is part of the behaviour. Several
// rules ask the spec's kind, so the gate lives with the kinds.
#include "grelt/kinds/spec_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/num/count_limit.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/namespace.hpp"
#include "grelt/kinds/spec_facts.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/message.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/option_words.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::kinds {

using namespace spec;

namespace {

using spec::joined_words;

using text::format_plain_number;
using text::quoted;
using namespace spec::rules;

// Model instances × grid slots of one spec.
constexpr std::uint64_t kMostGridSlots = std::uint64_t{1} << 14;

// ---- Names, columns, groups, links, grids and min_periods ---------------

void check_name(const Spec& s) {
    if (s.name.empty() || s.name == "spec" || s.name == "group")
        refuse(s.name,
               "the name must be non-empty and neither \"spec\" nor \"group\", which the bank's "
               "tables use for their own columns");
}

// A kind that learns from no target has its targets filled from features[0] before this runs, so
// an empty list there means the features were empty, and the message names those instead.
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
        const Choice<GroupClose>& gc = *s.group_close;
        // The word is tested before gc is compared with a value below, so a misspelt mode gets its
        // own message instead of passing as a mode other than session.
        if (!gc.known())
            refuse(s.name, "group_close must be \"monotone\" or \"session\" (got {})", quoted(gc.word()));
        if (!s.group)
            refuse(s.name,
                   "group_close needs a group column; without one the bank keeps a single "
                   "stream, which is never finished");
        if (s.label_delay)
            refuse(s.name,
                   "group_close does not work with label_delay; a closed group cannot release "
                   "the rows it is still holding, so its row would not equal the gram() read at "
                   "the same point");
        if (gc == GroupClose::session) {
            if (!s.session)
                refuse(s.name, "group_close = \"session\" needs a session column to close on");
            if (s.session_gap)
                refuse(s.name,
                       "group_close = \"session\" and session_gap are two prescriptions for one "
                       "event; the close is the reset, with an emission");
        }
        return;
    }
    // The delay's value is only tested without group_close, because with it any label_delay at all
    // has been refused above. The finite_pos test turns away 0, negatives, NaN and infinity.
    if (s.label_delay) {
        const double v = s.label_delay->as_f64();
        if (!finite_pos(v))
            refuse(s.name, "label_delay must be finite and > 0 (got {}); 0 is no delay, which is the default",
                   format_plain_number(v));
    }
}

void check_duplicates(const Spec& s, const char* what, const std::vector<std::string>& names) {
    // The set holds views into names, so it copies no strings and must not outlive the list. The
    // name reported is the first one met for a second time: a, b, b, a reports b.
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names)
        if (!seen.insert(n).second) refuse(s.name, "{} lists {} more than once", what, quoted(n));
}

// The target's column is compared, not its name, so a renamed target that reads a feature's column
// is still refused. Kinds that learn from no target are let through, since their targets are
// themselves filled from a feature.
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
const char* relative_refusal(const Spec& s) {
    const ModelKind& m = s.model;
    // The kind's own reason comes first because it is the more specific one: an sgd spec with a
    // poisson loss is told about its log rate. The general reason is the fallback, and its wording
    // has to complete "this model ..." in the caller's message.
    if (const char* why =
            kind_relative_refusal(s))
        return why;
    if (!m.info().learns_from_target) return "learns from no target";
    return nullptr;
}

void check_relative_targets(const Spec& s) {
    // The kind is asked for its reason only when some target is relative, so a spec with plain
    // targets passes whatever its kind takes.
    bool any = false;
    for (const TargetSpec& t : s.targets.entries) any = any || t.relative_to.has_value();
    if (any)
        if (const char* why = relative_refusal(s))
            refuse(s.name, "a relative target (relative_to) does not apply: this model {}", why);
    for (const TargetSpec& t : s.targets.entries)
        if (t.relative_to && *t.relative_to == t.column)
            refuse(s.name, "target {} is taken against its own column, which is {} on every row",
                   quoted(t.name), t.relative == Relative::difference ? "0" : "the same");
}

// Every halflife value is one model instance, and every instance keeps each
// grid slot's coefficients, residual trackers and outputs.
void check_grid_size(const Spec& s) {
    // The limit is 2^14 = 16384 for the product, not for either factor: 4 halflives over 100 slots
    // make 400 and pass, while 200 over 100 make 20000 and are refused. check_outputs later
    // multiplies the same two counts and relies on this bound.
    if (auto msg = product_refusal("halflife values × grid slots", {decays(s).size(), grid_slot_count(s)},
                                   kMostGridSlots, "the instances and their outputs cannot be held in memory"))
        refuse(s.name, "{}", *msg);
}

// The values are matched to targets by count, so 3 targets need 3 entries once min_periods has
// resolved the option.
void check_min_periods(const Spec& s) {
    const std::vector<double> mp = min_periods(s);
    if (mp.size() != s.targets.size())
        refuse(s.name, "min_periods list has {} entries but there are {} targets", mp.size(),
               s.targets.size());
    // Negating the comparison makes NaN fail too, which v < 0.0 would let through.
    for (double v : mp)
        if (!(v >= 0.0)) refuse(s.name, "min_periods must be >= 0");
}

// ---- Readiness gates, diagnostics, emitted outputs ---------------------

// The rules of the window group, for every kind that has one: a budget
// bounds a window's snapshots, so it needs a window, and a positive bound.
void check_window_group(const Spec& s, const options::WindowOptions& w) {
    // A window without a budget needs nothing more here. The budget's own value is looked at only
    // once a window is known to exist, so a bad budget without a window gets the missing-window
    // message.
    if (!w.window_budget) return;
    if (!w.window) refuse(s.name, "window_budget needs `window`");
    const double mib = budget_mib(*w.window_budget);
    if (!(mib > 0.0))
        refuse(s.name, "window_budget must be > 0 MiB (\"inf\" is no bound), got {}", format_plain_number(mib));
}

// Runs rule on the spec's options when their type derives from Group, and does nothing for other
// kinds. The choice is made at compile time from the base class, so a kind joins a group's rules
// by inheriting its options, with no list to update here.
template <class Group, class F>
void for_group(const ModelKind& m, F&& rule) {
    std::visit(
        [&]<class K>(const K& o) {
            if constexpr (std::is_base_of_v<Group, K>) rule(static_cast<const Group&>(o));
        },
        m.options);
}

bool has_ridge_system(const Spec& s) { return kinds::has_ridge_system(s.model.kind()); }

// The words of the kinds that have a ridge system, joined by ", ".
std::string kinds_with_ridge_system() {
    std::string out;
    // The index is cast straight to a Kind and also picks the word, so the enumerators must run
    // from 0 without gaps and in the same order as kKindWords. Otherwise the message would name
    // the wrong kinds.
    for (std::size_t k = 0; k < kinds::kKindCount; ++k)
        if (kinds::has_ridge_system(static_cast<kinds::Kind>(k)))
            out += (out.empty() ? "" : ", ") + std::string(kinds::kKindWords[k]);
    return out;
}

// The prediction gates: each bound in range and a model it can act on.
void check_prediction_gates(const Spec& s) {
    const std::string_view kind = s.model.type_name();
    if (s.min_settled_frac) {
        const double v = *s.min_settled_frac;
        // Written as a negated range so that NaN fails; 1 itself is refused while 0 passes.
        if (!(v >= 0.0 && v < 1.0))
            refuse(s.name,
                   "min_settled_frac must be a finite fraction of steady state in [0, 1) (0 is "
                   "off; 0.5 is one halflife, 0.75 two), got {}",
                   format_plain_number(v));
        // A fraction of 0 means the gate is off, so it is accepted even when no decay forgets.
        if (v > 0.0 && !any_decay_forgets(s))
            refuse(s.name,
                   "min_settled_frac needs a decay to settle toward (a finite halflife, or lam < "
                   "1); without one every row is settled and the gate would do nothing");
    }
    if (s.max_error_inflation) {
        const double v = *s.max_error_inflation;
        // Infinity passes, as the value that switches the gate off, while 1 and NaN are refused.
        // The ridge-system test that follows applies to infinity too, so a model without one
        // cannot carry the option at all.
        if (!(v > 1.0))
            refuse(s.name,
                   "max_error_inflation must be a ratio above 1 -- how much estimation error may "
                   "inflate a prediction's error over the noise floor (sqrt(2) is the default; "
                   "inf switches the gate off), got {}",
                   format_plain_number(v));
        if (!has_ridge_system(s))
            refuse(s.name,
                   "max_error_inflation needs a model with a ridge system to gate on ({}); "
                   "this model is held by min_periods alone",
                   kinds_with_ridge_system());
    }
    if (s.emit_error_inflation && !has_ridge_system(s))
        refuse(s.name,
               "emit_error_inflation needs a model with a ridge system to read the leverage from "
               "({}); {} has none",
               kinds_with_ridge_system(), kind);
}

// The residual options' own values, each alone.
void check_residual_values(const Spec& s) {
    if (s.drift_action && !s.drift_action->known())
        refuse(s.name, "drift_action must be \"flag\" or \"reset\"");
    if (s.drift_delta && !finite_nonneg(*s.drift_delta))
        refuse(s.name, "drift_delta must be finite and >= 0");
    if (s.drift_threshold && !finite_pos(*s.drift_threshold))
        refuse(s.name, "drift_threshold must be finite and > 0");
    // An absent list is fine, but an empty one is refused, since it would ask for quantiles and
    // name none. One bad level, such as 0 or 1, refuses the whole list.
    if (s.resid_quantiles) {
        if (s.resid_quantiles->empty()) refuse(s.name, "resid_quantiles must be non-empty");
        for (double q : *s.resid_quantiles)
            if (!in_unit_open(q)) refuse(s.name, "resid_quantiles must be strictly between 0 and 1");
    }
    if (s.conformal && !in_unit_open(*s.conformal))
        refuse(s.name, "conformal must be a coverage level strictly between 0 and 1");
    if (s.conformal_rate) {
        // The rate's range is tested before its dependence on conformal, so a bad rate given alone
        // is reported as a bad rate.
        if (!finite_pos(*s.conformal_rate)) refuse(s.name, "conformal_rate must be finite and > 0");
        if (!s.conformal)
            refuse(s.name, "conformal_rate needs conformal (the coverage level) to be set");
    }
    // Zero is caught here with its own message, before the size limit below adds 1 to the lag: a
    // lag of 5 keeps 6 values for each residual.
    if (s.resid_autocorr_lag && *s.resid_autocorr_lag == 0)
        refuse(s.name, "resid_autocorr_lag must be >= 1");
    // Each residual's autocorrelation keeps its last lag + 1 values.
    if (s.resid_autocorr_lag)
        if (auto msg = count_refusal("resid_autocorr_lag", *s.resid_autocorr_lag, 1, {},
                                     "each residual's history of that many rows cannot be held in memory"))
            refuse(s.name, "{}", *msg);
    if (s.average_eta && !(*s.average_eta > 0.0))
        refuse(s.name, "average_eta must be > 0 (\"inf\" is emit_selected's argmin)");
}

// An option that tunes an output or a clock needs that output or clock on.
void check_options_need_their_switch(const Spec& s) {
    if (!s.emit_drift) {
        // Only "reset" is refused without emit_drift; an explicit "flag" passes. The two tuning
        // values below are refused whenever they are set, even to their defaults.
        if (s.drift_action == DriftAction::reset)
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
    // Only reset_state needs a clock here, so the other settings of on_clock_reset pass without
    // one.
    if (s.on_clock_reset == OnClockReset::reset_state && !s.clock)
        refuse(s.name, "on_clock_reset needs clock");
    if (s.min_backwards_jump && !s.clock) refuse(s.name, "min_backwards_jump needs clock");
}

// Outputs the model cannot give: coefficients it does not report, residuals
// it has no predictions for.
void check_outputs_the_model_gives(const Spec& s) {
    const std::string_view kind = s.model.type_name();
    // A coef_every of 0 asks for no coefficients, so it is accepted for every kind.
    if (s.coef_every > 0 && !s.model.info().reports_coefficients)
        refuse(s.name, "coef_every does not apply to {} (it reports no coefficients)", kind);
    if (!s.model.info().predicts) {
        // The table's order decides which option is named when several are set: emit_sigma with
        // emit_drift reports emit_sigma. A new option that reads residuals needs a row here, or a
        // model without predictions would accept it.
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
}

void check_outputs(const Spec& s) {
    // The first refusal is the one reported, so the order is part of the result.
    check_prediction_gates(s);
    check_residual_values(s);
    // Runs after the value rules, so a negative drift_delta without emit_drift is reported for its
    // value and not for the missing switch.
    check_options_need_their_switch(s);
    for_group<options::WindowOptions>(s.model, [&](const auto& w) { check_window_group(s, w); });
    check_outputs_the_model_gives(s);
    // Selection needs a choice: one halflife with one slot gives 1 and is refused, while two
    // halflives with one slot give 2 and pass. The slots are listed in full here, which is
    // affordable because check_grid_size has already bounded their number.
    if (s.emit_selected && decays(s).size() * grid_slots(s).size() <= 1)
        refuse(s.name,
               "emit_selected needs more than one slot per target; add a ridge/feature_set/"
               "halflife grid or a lasso path");
}

}  // namespace

// Reads the spec without changing it and expects the defaults to be filled in already. Rules that
// lean on earlier ones must stay behind them, notably the grid bound ahead of check_outputs.
void validate(const Spec& s) {
    check_durations(s);
    check_name(s);
    check_targets_present(s);
    check_group_close(s);
    check_features_by_kind(s);
    // Duplicate features are looked for only where the kind takes features; seqtest, for one,
    // takes none and has its own refusal for them.
    if (takes_features(s))
        check_duplicates(s, "features", s.features);
    check_duplicates(s, "targets", s.targets.names);
    check_target_is_feature(s);
    // Comes before check_kind_options, so a kind's relative refusal can meet option words not yet
    // tested and has to let unknown ones through.
    check_relative_targets(s);
    check_grid_size(s);
    check_clock(s);
    check_min_periods(s);
    check_outputs(s);
    check_kind_options(s);
    // The load estimate comes last, from a spec that has passed the other rules, so its message
    // appears only when nothing else is wrong.
    rules::check_load(s, fmt::format("{} features", s.model.type_name()), "feature", s.features.size(),
                      feature_load(s));
}

// The way in for a spec as given. fill changes the caller's spec in place and must run first,
// since rules such as the one on empty targets judge the filled form; a refused spec stays filled.
// The instances are built and dropped so that refusals raised only at the build, such as rcov's
// unknown kernel, come out here too.
void check_spec(Spec& s) {
    fill(s);
    validate(s);
    (void)build_instances(s);
}

}  // namespace tamsel::grelt::kinds
