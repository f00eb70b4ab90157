// The spec rules in their order: one table of (spec, message) cases, where a
// spec breaking two rules shows the earlier one; and the check's fill and
// trial build.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/base/error.hpp"
#include "core/marginal.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/model_build.hpp"

namespace tamsel::grelt {
namespace {

// A spec of kind `model` (the JSON of its model object), with `rest`
// appended to a name, targets and features that pass every rule.
std::string spec(const std::string& model, const std::string& rest = "",
                 const std::string& head = R"("name":"s","targets":["y"],"features":["x"])") {
    // With the defaults, spec(R, kHl) gives
    // {"name":"s","targets":["y"],"features":["x"],"model":{"type":"ew_ridge"},"halflife":10}. The
    // comma is added only for a non-empty rest, since a trailing one would not be valid JSON. A
    // head passed by the caller replaces the default whole, so it has to bring its own name and
    // features.
    return "{" + head + R"(,"model":)" + model + (rest.empty() ? "" : "," + rest) + "}";
}

// Runs the two steps a spec goes through, reading the JSON and then checking it, and returns the
// text of the first Refusal from either, or "" when both pass. The spec is not const because the
// check writes defaults into it. Exceptions of another type are not caught, so they fail the test
// and are not taken for a refusal.
std::string check_error(const std::string& json) {
    try {
        Spec s = Spec::from_json(json);
        kinds::check_spec(s);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "";
}

// Both fields are plain strings, so a whole table can be run by one loop through check_error.
struct Case {
    std::string json;
    std::string message;  // "" when the spec passes
};

const std::string R = R"({"type":"ew_ridge"})";
// A fragment without braces, so further members can be joined to it, as in kHl +
// R"(,"session":"q")". The ridge kind is refused without halflife or lam, so a row about a later
// rule needs this to get that far.
const std::string kHl = R"("halflife":10)";

// The rows that break two rules fix the order. Targets ["y","y"] with features ["x","x"] name the
// features, because those are searched for duplicates first. halflife [10,-1,10] is reported for
// the -1 and not for the repeated 10. group_close with label_delay 0 gives the conflict between
// the two, ahead of the range of label_delay. Moving a rule changes which message such a spec
// shows, so these rows can fail although each rule still works.
TEST(SpecRules, CommonRulesInOrder) {
    // Rows at the edge of a range come in pairs. label_delay 5e-324, the smallest positive double,
    // passes while 0 and -0.0 are refused, and lam 1 passes while 0 does not. The reserved names
    // match exactly, so "Spec" and "groups" are allowed. ["60s","1m"] is a duplicate because both
    // are 60 seconds, and the message quotes the later text. A min_periods list needs one entry
    // per target, so [1,2] is refused for three targets, and NaN is refused by the same rule as
    // -1.
    const Case cases[] = {
        // Duration forms come before everything, the name included.
        {spec(R, R"("halflife":"1h")", R"("name":"","targets":["y"],"features":["x"])"),
         "spec \"\": halflife is a duration, which needs a clock column to measure it; with no "
         "clock a row is one unit, so give it as a number of rows"},
        {spec(R, kHl, R"("name":"","targets":[],"features":[])"),
         "spec \"\": the name must be non-empty and neither \"spec\" nor \"group\", which the "
         "bank's tables use for their own columns"},
        {spec(R, kHl, R"("name":"spec","targets":["y"],"features":["x"])"),
         "spec \"spec\": the name must be non-empty and neither \"spec\" nor \"group\", which "
         "the bank's tables use for their own columns"},
        {spec(R, kHl, R"("name":"Spec","targets":["y"],"features":["x"])"), ""},
        {spec(R, kHl, R"("name":"groups","targets":["y"],"features":["x"])"), ""},
        // Quoted names: control characters and non-ASCII text.
        {spec(R, "", R"("name":"a\"b\\c\td\u0000e\u200bf\u00e9","targets":[],"features":["x"])"),
         "spec \"a\\\"b\\\\c\\td\\0e\\u{200b}f\u00e9\": targets must be non-empty"},
        {spec(R"({"type":"ew_cov"})", kHl, R"("name":"s","features":[])"),
         "spec \"s\": features must be non-empty (ew_cov learns from no target, so its targets "
         "are filled from features[0])"},
        {spec(R, kHl, R"("name":"s","features":["x"])"), "spec \"s\": targets must be non-empty"},
        // Group closing and label delay.
        {spec(R, kHl + R"(,"group_close":"Monotone","group":"g")"),
         "spec \"s\": group_close must be \"monotone\" or \"session\" (got \"Monotone\")"},
        {spec(R, kHl + R"(,"group_close":"monotone")"),
         "spec \"s\": group_close needs a group column; without one the bank keeps a single "
         "stream, which is never finished"},
        {spec(R, kHl + R"(,"group_close":"monotone","group":"g","label_delay":0)"),
         "spec \"s\": group_close does not work with label_delay; a closed group cannot release "
         "the rows it is still holding, so its row would not equal the gram() read at the same "
         "point"},
        {spec(R, kHl + R"(,"group_close":"session","group":"g")"),
         "spec \"s\": group_close = \"session\" needs a session column to close on"},
        {spec(R, kHl + R"(,"group_close":"session","group":"g","session":"q","session_gap":1)"),
         "spec \"s\": group_close = \"session\" and session_gap are two prescriptions for one "
         "event; the close is the reset, with an emission"},
        {spec(R, kHl + R"(,"label_delay":0)"),
         "spec \"s\": label_delay must be finite and > 0 (got 0); 0 is no delay, which is the "
         "default"},
        {spec(R, kHl + R"(,"label_delay":-0.0)"),
         "spec \"s\": label_delay must be finite and > 0 (got -0); 0 is no delay, which is the "
         "default"},
        {spec(R, kHl + R"(,"label_delay":"inf")"),
         "spec \"s\": label_delay must be finite and > 0 (got inf); 0 is no delay, which is the "
         "default"},
        {spec(R, kHl + R"(,"label_delay":5e-324)"), ""},
        // Features by kind and the seqtest links.
        {spec(R"({"type":"holt"})", kHl),
         "spec \"s\": holt takes no features (got 1); it extrapolates the target's own level and "
         "trend. Use a regression model to use features."},
        {spec(R"({"type":"seqtest","b":"o"})", "", R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": seqtest a and b go together (got b only); name both specs to compare them, "
         "or neither to test the sign of the targets"},
        {spec(R"({"type":"seqtest","b":"s"})", "", R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": seqtest a and b go together (got b only); name both specs to compare them, "
         "or neither to test the sign of the targets"},
        {spec(R"({"type":"seqtest","a_suffix":"@h1"})", "",
              R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": seqtest a_suffix/b_suffix pick a side's grid instance; they need a and b"},
        {spec(R"({"type":"seqtest","a":"o","b":"o"})", "",
              R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": seqtest a and b are both \"o\" with the same suffix; a spec against itself "
         "is a tie on every row (a_suffix/b_suffix compare two instances of its grid)"},
        {spec(R"({"type":"seqtest","a":"o","b":"o","a_suffix":"@h1"})", "",
              R"("name":"s","targets":["y"],"features":[])"),
         ""},
        {spec(R"({"type":"seqtest","a":"o","b":"s"})", "",
              R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": seqtest a/b name the spec itself; it has no residuals"},
        {spec(R"({"type":"seqtest"})", R"("weight":"w")",
              R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": weight does not apply to seqtest (every learned row is one trial; null the "
         "target to skip a row)"},
        {spec(R"({"type":"seqtest"})", kHl, R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": halflife/lam do not apply to seqtest (an e-process does not forget; use "
         "session or on_clock_reset = \"reset_state\" to restart it)"},
        {spec(R, kHl, R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": features must be non-empty"},
        // Duplicates, then targets that are features, then relative targets.
        {spec(R, kHl, R"("name":"s","targets":["y","y"],"features":["x","x"])"),
         "spec \"s\": features lists \"x\" more than once"},
        {spec(R, kHl,
              R"("name":"s","targets":["y",{"column":"z","name":"y"}],"features":["x"])"),
         "spec \"s\": targets lists \"y\" more than once"},
        {spec(R, kHl, R"("name":"s","targets":["a","x"],"features":["b","x"])"),
         "spec \"s\": \"x\" is both a target and a feature; a feature is read from the current "
         "row, so this would predict the target with itself (use a lagged copy of the column if "
         "you mean its past values)"},
        {spec(R"({"type":"ew_cov"})", kHl, R"("name":"s","features":["x","z"])"), ""},
        {spec(R"({"type":"ftrl"})", kHl,
              R"("name":"s","targets":[{"column":"y","relative_to":"y"}],"features":["x"])"),
         "spec \"s\": a relative target (relative_to) does not apply: this model fits a "
         "probability to a 0/1 target (loss = \"logistic\")"},
        {spec(R"({"type":"sgd","loss":"poisson"})", kHl,
              R"("name":"s","targets":[{"column":"y","relative_to":"z"}],"features":["x"])"),
         "spec \"s\": a relative target (relative_to) does not apply: this model fits a log rate "
         "to a count (loss = \"poisson\")"},
        {spec(R"({"type":"ew_class","classes":["a","b"],"precision_prior":1})", kHl,
              R"("name":"s","targets":[{"column":"y","relative_to":"z"}],"features":["x"])"),
         "spec \"s\": a relative target (relative_to) does not apply: this model classifies its "
         "target as a label"},
        {spec(R"({"type":"lasso","lasso_path":[1]})", kHl,
              R"("name":"s","targets":[{"column":"y","relative_to":"z"}],"features":["x"])"),
         ""},
        {spec(R"({"type":"lasso","lasso_path":[1]})", kHl,
              R"("name":"s","targets":[{"column":"y","relative_to":"y"}],"features":["x"])"),
         "spec \"s\": target \"y\" is taken against its own column, which is 0 on every row"},
        {spec(R"({"type":"lasso","lasso_path":[1]})", kHl,
              R"("name":"s","targets":[{"column":"y","relative_to":"y","relative":"ratio",)"
              R"("name":"r"}],"features":["x"])"),
         "spec \"s\": target \"r\" is taken against its own column, which is the same on every "
         "row"},
        // Decay slots.
        {spec(R), "spec \"s\": one of halflife/lam is required"},
        {spec(R, R"("halflife":10,"lam":0.5)"),
         "spec \"s\": halflife and lam are mutually exclusive"},
        {spec(R, R"("lam":0)"), "spec \"s\": lam must be in (0, 1]"},
        {spec(R, R"("lam":1)"), ""},
        {spec(R, R"("halflife":[10,-1,10])"),
         "spec \"s\": halflife must be > 0 (\"inf\" for no decay)"},
        {spec(R, R"("halflife":[10,20,10])"),
         "spec \"s\": halflife lists 10 more than once; each value is one model instance and the "
         "two would be the same model"},
        {spec(R, R"("halflife":["60s","1m"],"clock":"t","max_dclock":"1h")"),
         "spec \"s\": halflife lists 1m more than once; each value is one model instance and the "
         "two would be the same model"},
        {spec(R, R"("halflife":[])"),
         "spec \"s\": halflife is an empty list, which makes no model instance; give at least "
         "one value (or leave it out and give lam)"},
        {spec(R"({"type":"holt","level_halflife":0})", "",
              R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": level_halflife must be > 0"},
        // Clock rules.
        {spec(R, kHl + R"(,"clock":"t")"), "spec \"s\": max_dclock is required when clock is given"},
        {spec(R, kHl + R"(,"max_dclock":0)"),
         "spec \"s\": max_dclock must be > 0; a cap of 0 froze the clock. For no decay set "
         "halflife = \"inf\", or leave out the clock to count rows"},
        {spec(R, kHl + R"(,"max_dclock":"inf")"),
         "spec \"s\": max_dclock must be finite; it is the longest step a model decays across, "
         "and a longer gap is a break. Give a cap longer than any gap the stream should decay "
         "across in full"},
        {spec(R, kHl + R"(,"max_dclock":-1)"), "spec \"s\": max_dclock must be a finite number > 0"},
        {spec(R, kHl + R"(,"session":"q")"),
         "spec \"s\": session_gap is required when session is given (or group_close = "
         "\"session\", which closes the group at the change instead)"},
        {spec(R, kHl + R"(,"session":"q","session_gap":"inf")"),
         "spec \"s\": session_gap must be finite; to start over at a session change set "
         "session_gap = \"reset\""},
        {spec(R, kHl + R"(,"session":"q","session_gap":-1)"),
         "spec \"s\": session_gap must be >= 0 or \"reset\""},
        {spec(R, kHl + R"(,"session":"q","session_gap":"reset")"), ""},
        {spec(R, kHl + R"(,"clock":"t","max_dclock":5,"on_clock_reset":"reset_state")"),
         "spec \"s\": min_backwards_jump is required with on_clock_reset = \"reset_state\": a "
         "step back no larger than it is a late row and is refused, a larger one starts the "
         "model over (0 starts over at every step back)"},
        {spec(R, kHl + R"(,"clock":"t","max_dclock":5,"min_backwards_jump":1)"),
         "spec \"s\": min_backwards_jump applies only under on_clock_reset = \"reset_state\"; "
         "under \"error\", the default, every step back is refused"},
        {spec(R, kHl + R"(,"clock":"t","max_dclock":5,"on_clock_reset":"reset_state",)"
                       R"("min_backwards_jump":0)"),
         ""},
        // Unit forms.
        {spec(R, R"("halflife":[10,"1m"],"clock":"t","max_dclock":"1h")"),
         "spec \"s\": halflife mixes durations and plain numbers, and a number says nothing "
         "about its unit; give every value the same way -- durations for a Datetime, Date or "
         "Duration clock, numbers for a numeric one"},
        {spec(R"({"type":"ew_cov","window":100})", R"("halflife":"1h","clock":"t","max_dclock":"1d")",
              R"("name":"s","features":["x"])"),
         "spec \"s\": halflife is a duration but window is a plain number, and a number says "
         "nothing about its unit; give every clock parameter the same way -- durations for a "
         "Datetime, Date or Duration clock, numbers for a numeric one"},
        {spec(R, R"("lam":0.9,"clock":"t","max_dclock":"10m")"),
         "spec \"s\": max_dclock is a duration, and lam is a decay per clock unit, which has no "
         "duration form; give halflife as a duration instead"},
        {spec(R, R"("lam":1,"clock":"t","max_dclock":"10m")"), ""},
        {spec(R, R"("halflife":"inf","clock":"t","max_dclock":"10m")"), ""},
        {spec(R"({"type":"kalman","coef_halflife":"1h","q":[0,0]})",
              R"("lam":1,"clock":"t","max_dclock":"1d")"),
         ""},
        {spec(R"({"type":"kalman","coef_halflife":"1h","q":[0.01,0]})", R"("lam":1)"),
         "spec \"s\": coef_halflife is a duration, and q is a variance per clock unit, which has "
         "no duration form; leave q out and give coef_halflife as a duration, which derives it"},
        // min_periods.
        {spec(R, kHl + R"(,"min_periods":[1,2])", R"("name":"s","targets":["a","b","c"],"features":["x"])"),
         "spec \"s\": min_periods list has 2 entries but there are 3 targets"},
        {spec(R, kHl + R"(,"min_periods":-1)"), "spec \"s\": min_periods must be >= 0"},
        {spec(R, kHl + R"(,"min_periods":"nan")"), "spec \"s\": min_periods must be >= 0"},
    };
    // The JSON is printed on a mismatch because the rows share this one source line, and EXPECT
    // lets the remaining rows run.
    for (const Case& c : cases) EXPECT_EQ(check_error(c.json), c.message) << c.json;
}

// Rules on what a spec emits and on the gates before it. A value out of range is reported ahead of
// a missing partner: conformal_rate 0 gives the range message, while 0.1 is in range and is then
// refused because conformal is absent. resid_autocorr_lag behaves the same way, with 0 and with 2.
// A row for a missing partner therefore needs a value that is valid by itself.
TEST(SpecRules, OutputRulesInOrder) {
    // This kind reports coefficients but makes no predictions. So coef_every is accepted for it
    // and conformal is not, while ew_cov, which has no coefficients, refuses coef_every.
    const std::string K = R"({"type":"kmeans","k":2})";
    // min_settled_frac 0 is off and passes even with an infinite halflife; 0.5 needs a decay, and
    // in ["inf",10] the second value is enough. The lag limit is 2^20 = 1048576, which passes, and
    // one more does not. The row with 2^64 - 1 is a lag for which lag + 1 would wrap to 0 in
    // 64-bit unsigned arithmetic. emit_selected needs something to choose from: two halflives or
    // two ridge values give two slots per target.
    const Case cases[] = {
        {spec(R, R"("halflife":"inf","min_settled_frac":0)"), ""},
        {spec(R, R"("halflife":"inf","min_settled_frac":0.5)"),
         "spec \"s\": min_settled_frac needs a decay to settle toward (a finite halflife, or lam "
         "< 1); without one every row is settled and the gate would do nothing"},
        {spec(R, R"("halflife":["inf",10],"min_settled_frac":0.5)"), ""},
        {spec(R, kHl + R"(,"min_settled_frac":1)"),
         "spec \"s\": min_settled_frac must be a finite fraction of steady state in [0, 1) (0 is "
         "off; 0.5 is one halflife, 0.75 two), got 1"},
        {spec(R, kHl + R"(,"max_error_inflation":1)"),
         "spec \"s\": max_error_inflation must be a ratio above 1 -- how much estimation error "
         "may inflate a prediction's error over the noise floor (sqrt(2) is the default; inf "
         "switches the gate off), got 1"},
        {spec(R, kHl + R"(,"max_error_inflation":"inf")"), ""},
        {spec(R"({"type":"lasso","lasso_path":[1]})", kHl + R"(,"max_error_inflation":2)"),
         "spec \"s\": max_error_inflation needs a model with a ridge system to gate on "
         "(ew_ridge); this model is held by min_periods alone"},
        {spec(R"({"type":"kalman","coef_halflife":10})", kHl + R"(,"emit_error_inflation":true)"),
         "spec \"s\": emit_error_inflation needs a model with a ridge system to read the "
         "leverage from (ew_ridge); kalman has none"},
        {spec(R, kHl + R"(,"drift_action":"Reset")"),
         "spec \"s\": drift_action must be \"flag\" or \"reset\""},
        {spec(R, kHl + R"(,"emit_drift":true,"drift_delta":-0.0,"drift_threshold":0)"),
         "spec \"s\": drift_threshold must be finite and > 0"},
        {spec(R, kHl + R"(,"resid_quantiles":[])"), "spec \"s\": resid_quantiles must be non-empty"},
        {spec(R, kHl + R"(,"resid_quantiles":[0.5,1])"),
         "spec \"s\": resid_quantiles must be strictly between 0 and 1"},
        {spec(R, kHl + R"(,"conformal":1)"),
         "spec \"s\": conformal must be a coverage level strictly between 0 and 1"},
        {spec(R, kHl + R"(,"conformal_rate":0)"), "spec \"s\": conformal_rate must be finite and > 0"},
        {spec(R, kHl + R"(,"conformal_rate":0.1)"),
         "spec \"s\": conformal_rate needs conformal (the coverage level) to be set"},
        {spec(R, kHl + R"(,"resid_autocorr_lag":0)"), "spec \"s\": resid_autocorr_lag must be >= 1"},
        // Each residual keeps lag + 1 values: bounded even when emit_autocorr is off.
        {spec(R, kHl + R"(,"resid_autocorr_lag":18446744073709551615)"),
         "spec \"s\": resid_autocorr_lag must be <= 1048576 (got 18446744073709551615); each "
         "residual's history of that many rows cannot be held in memory"},
        {spec(R, kHl + R"(,"resid_autocorr_lag":1048577,"emit_autocorr":true)"),
         "spec \"s\": resid_autocorr_lag must be <= 1048576 (got 1048577); each residual's history "
         "of that many rows cannot be held in memory"},
        {spec(R, kHl + R"(,"resid_autocorr_lag":1048576,"emit_autocorr":true)"), ""},
        {spec(R, kHl + R"(,"average_eta":0)"),
         "spec \"s\": average_eta must be > 0 (\"inf\" is emit_selected's argmin)"},
        {spec(R, kHl + R"(,"drift_action":"reset","drift_delta":1)"),
         "spec \"s\": drift_action = \"reset\" needs emit_drift; the detector is built only "
         "under that flag"},
        {spec(R, kHl + R"(,"drift_threshold":1)"), "spec \"s\": drift_threshold needs emit_drift"},
        {spec(R, kHl + R"(,"average_eta":1)"), "spec \"s\": average_eta needs emit_averaged"},
        {spec(R, kHl + R"(,"resid_autocorr_lag":2)"),
         "spec \"s\": resid_autocorr_lag needs emit_autocorr"},
        {spec(R, kHl + R"(,"session_gap":1)"), "spec \"s\": session_gap needs session"},
        {spec(R, kHl + R"(,"on_clock_reset":"reset_state")"), "spec \"s\": on_clock_reset needs clock"},
        {spec(R, kHl + R"(,"min_backwards_jump":1)"), "spec \"s\": min_backwards_jump needs clock"},
        {spec(R"({"type":"ew_ridge","window_budget":{"thin":64}})", kHl),
         "spec \"s\": window_budget needs `window`"},
        {spec(R"({"type":"ew_ridge","window":5,"window_budget":{"refuse":0}})", kHl),
         "spec \"s\": window_budget must be > 0 MiB (\"inf\" is no bound), got 0"},
        {spec(R"({"type":"ew_ridge","window":5,"window_budget":{"refuse":"inf"}})", kHl), ""},
        {spec(K, kHl + R"(,"coef_every":5)", R"("name":"s","features":["x"])"), ""},
        {spec(R"({"type":"ew_cov"})", kHl + R"(,"coef_every":1,"emit_sigma":true)",
              R"("name":"s","features":["x"])"),
         "spec \"s\": coef_every does not apply to ew_cov (it reports no coefficients)"},
        {spec(K, kHl + R"(,"emit_drift":true,"conformal":0.9)", R"("name":"s","features":["x"])"),
         "spec \"s\": conformal does not apply to kmeans (it has no predictions, so no "
         "residuals)"},
        {spec(R, kHl + R"(,"emit_selected":true)"),
         "spec \"s\": emit_selected needs more than one slot per target; add a "
         "ridge/feature_set/halflife grid or a lasso path"},
        {spec(R, R"("halflife":[10,20],"emit_selected":true)"), ""},
        {spec(R"({"type":"ew_ridge","ridge":[1,2]})", kHl + R"(,"emit_selected":true)"), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(check_error(c.json), c.message) << c.json;
}

// Rules on the options of a single kind. A message that starts with the spec's name comes from the
// rules; one without that prefix, such as those starting with bocpd: or hmm:, comes from the
// model's constructor, which runs after the rules have passed. The empty ridge grid shows the
// step: alone it reaches the constructor, but together with session_shrink 1.5 the rule on that
// option is what gets reported.
TEST(SpecRules, KindOptionsInOrder) {
    const std::string hs = R"("name":"s","targets":["y"],"features":["x"])";
    // No targets are given, so the kinds that use it have theirs filled in. Two features are
    // enough for corr, which needs a pair, and too few for a pca of 3 components.
    const std::string nf = R"("name":"s","features":["x","z"])";  // kinds without targets
    // Several expected lengths follow from the columns. Two targets and two features plus the
    // intercept make coef_prior 2 vectors of length 3; three features make coef_halflife a scalar
    // or length 4; one feature makes q length 2. ridge [0,-0.0] passes the duplicate rule although
    // the two compare equal as doubles. Option words are matched by case, so "Huber" and "Lloyd"
    // are unknown. Where two options are wrong, the table fixes which is named: k 0 comes before
    // an unknown seed_rule, and quantile 1 before ridge -1.
    const Case cases[] = {
        // ew_ridge
        {spec(R"({"type":"ew_ridge","ridge":[1,0.1,1]})", kHl),
         "spec \"s\": ridge lists 1 more than once; each value is one grid slot and the two "
         "would produce the same field names"},
        {spec(R"({"type":"ew_ridge","ridge":[0,-0.0]})", kHl), ""},
        {spec(R"({"type":"ew_ridge","ridge":-1})", kHl), "spec \"s\": ridge must be finite and >= 0"},
        // An empty grid is the constructor's to refuse, after every rule.
        {spec(R"({"type":"ew_ridge","ridge":[]})", kHl), "ridge grid must have at least one value"},
        {spec(R"({"type":"ew_ridge","ridge":[],"session_shrink":1.5})", kHl),
         "spec \"s\": session_shrink must be in [0, 1]"},
        {spec(R"({"type":"ew_ridge","solve_every":"inf"})", kHl),
         "spec \"s\": solve_every must be finite and >= 0 (0 solves every row)"},
        {spec(R"({"type":"ew_ridge","solve_every":0})", kHl), ""},
        {spec(R"({"type":"ew_ridge","long_halflife":100,"session_shrink":0.5})", kHl),
         "spec \"s\": session_shrink needs a `session` column to react to"},
        {spec(R"({"type":"ew_ridge","session_shrink":1.5})", kHl),
         "spec \"s\": session_shrink must be in [0, 1]"},
        {spec(R"({"type":"ew_ridge","session_shrink":0.5})", kHl),
         "spec \"s\": session_shrink needs long_halflife"},
        {spec(R"({"type":"ew_ridge","long_halflife":100})", kHl),
         "spec \"s\": long_halflife needs session_shrink; it is the halflife of the twin a "
         "session boundary blends toward"},
        {spec(R"({"type":"ew_ridge","coef_prior":[[0,0,0],[0,0]]})", kHl,
              R"("name":"s","targets":["a","b"],"features":["x","z"])"),
         "spec \"s\": coef_prior must be 2 vectors of length 3"},
        {spec(R"({"type":"ew_ridge","feature_sets":[]})", kHl),
         "spec \"s\": feature_sets names no set; leave it out to fit every feature"},
        {spec(R"({"type":"ew_ridge","feature_sets":[["a",["q"]],["a",["x"]]]})", kHl),
         "spec \"s\": feature set \"a\" references unknown feature \"q\""},
        {spec(R"({"type":"ew_ridge","feature_sets":[["a",["x"]],["a",["x"]]]})", kHl),
         "spec \"s\": feature_sets names \"a\" more than once"},
        {spec(R"({"type":"ew_ridge","feature_sets":[["a",[]]]})", kHl),
         "spec \"s\": feature set \"a\" is empty"},
        {spec(R"({"type":"ew_ridge","feature_sets":[["a",["x","x"]]]})", kHl),
         "spec \"s\": feature set \"a\" lists \"x\" more than once"},
        // lasso
        {spec(R"({"type":"lasso","lasso_path":[]})", kHl), "spec \"s\": lasso_path must be non-empty"},
        {spec(R"({"type":"lasso","lasso_path":[1,1]})", kHl),
         "spec \"s\": lasso_path must be strictly decreasing"},
        {spec(R"({"type":"lasso","lasso_path":[1,-1]})", kHl),
         "spec \"s\": lasso_path values must be finite and >= 0"},
        {spec(R"({"type":"lasso","lasso_path":[0.5],"l1_ratio":2})", kHl),
         "spec \"s\": l1_ratio must be in [0, 1]"},
        {spec(R"({"type":"lasso","lasso_path":[0.5],"cd_tol":0})", kHl),
         "spec \"s\": cd_tol must be finite and > 0"},
        // kalman
        {spec(R"({"type":"kalman","coef_halflife":[10,20]})", kHl,
              R"("name":"s","targets":["y"],"features":["a","b","c"])"),
         "spec \"s\": coef_halflife must be scalar or length 4"},
        {spec(R"({"type":"kalman","coef_halflife":"inf"})", kHl), ""},
        {spec(R"({"type":"kalman","coef_halflife":0})", kHl),
         "spec \"s\": coef_halflife must be > 0 (\"inf\" pins a coefficient)"},
        {spec(R"({"type":"kalman","coef_halflife":5,"revert_halflife":[1,2,3]})", kHl),
         "spec \"s\": revert_halflife must be scalar or length 2"},
        {spec(R"({"type":"kalman","coef_halflife":5,"q":[1]})", kHl),
         "spec \"s\": q must have length 2"},
        {spec(R"({"type":"kalman","coef_halflife":5,"p0":0})", kHl),
         "spec \"s\": p0 must be finite and > 0"},
        // huber, quantile, ftrl, sgd, pa, rls
        {spec(R"({"type":"huber","huber_delta":"inf"})", kHl), ""},
        {spec(R"({"type":"huber","huber_delta":0})", kHl),
         "spec \"s\": huber_delta must be > 0 (\"inf\" is least squares)"},
        {spec(R"({"type":"quantile","quantile":1,"ridge":-1})", kHl),
         "spec \"s\": quantile must be in (0, 1)"},
        {spec(R"({"type":"ftrl","l1":0,"l2":-1})", kHl), "spec \"s\": ftrl l2 must be finite and >= 0"},
        {spec(R"({"type":"sgd","loss":"quantile"})", kHl),
         "spec \"s\": sgd loss \"quantile\" needs a `quantile` level"},
        {spec(R"({"type":"sgd","loss":"Huber"})", kHl),
         "spec \"s\": unknown sgd loss \"Huber\"; expected one of squared, huber, quantile, "
         "epsilon_insensitive, poisson, logistic"},
        {spec(R"({"type":"sgd","schedule":"ada"})", kHl),
         "spec \"s\": unknown sgd schedule \"ada\"; expected constant, inv_scaling or adagrad"},
        {spec(R"({"type":"pa","mode":"PA"})", kHl),
         "spec \"s\": unknown pa mode \"PA\"; expected pa, pa1 or pa2"},
        {spec(R"({"type":"rls","ridge":0})", kHl), "spec \"s\": rls ridge must be finite and > 0"},
        {spec(R"({"type":"rls","coef_prior":[[1]]})", kHl),
         "spec \"s\": coef_prior must be n_targets x (n_features + intercept)"},
        // ew_cov
        {spec(R"({"type":"ew_cov","stats":["mean","lag_corr"]})", kHl, nf),
         "spec \"s\": unknown ew_cov statistic \"lag_corr\"; expected one of mean, var, std, "
         "cov, corr, partial_corr, mahal, lagcorr"},
        {spec(R"({"type":"ew_cov","stats":["corr"]})", kHl, R"("name":"s","features":["x"])"),
         "spec \"s\": ew_cov cov/corr/partial_corr need at least two features"},
        {spec(R"({"type":"ew_cov","stats":["mahal"]})", kHl, nf),
         "spec \"s\": ew_cov mahal needs `precision_prior`"},
        {spec(R"({"type":"ew_cov","mahal_quantiles":[]})", kHl, nf), ""},
        {spec(R"({"type":"ew_cov","mahal_quantiles":[0.9]})", kHl, nf),
         "spec \"s\": ew_cov mahal_quantiles needs \"mahal\" in `stats`"},
        {spec(R"({"type":"ew_cov","pca":0,"pca_every":5})", kHl, nf),
         "spec \"s\": ew_cov pca_every needs `pca` (the number of components)"},
        {spec(R"({"type":"ew_cov","pca":3})", kHl, nf),
         "spec \"s\": ew_cov pca asks for 3 components of 2 features"},
        {spec(R"({"type":"ew_cov","window":0})", kHl, nf),
         "spec \"s\": window must be finite and > 0 (got 0); it is clock units of history to "
         "keep"},
        {spec(R"({"type":"ew_cov","window":"0s"})", R"("halflife":"1h","clock":"t","max_dclock":"1d")", nf),
         "spec \"s\": window must be finite and > 0 (got 0s); it is clock units of history to "
         "keep"},
        {spec(R"({"type":"ew_cov","lags":[3,1]})", kHl, nf),
         "spec \"s\": ew_cov lags must be strictly increasing (got [3, 1]); the list order is "
         "the output order, so it is not sorted for you"},
        {spec(R"({"type":"ew_cov","stats":["lagcorr"],"lags":[]})", kHl, nf),
         "spec \"s\": ew_cov lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, "
         "5])"},
        // holt, kmeans, micro, ew_class
        {spec(R"({"type":"holt","level_halflife":5})", kHl, R"("name":"s","targets":["y"],"features":[])"),
         "spec \"s\": holt takes halflife and level_halflife as one knob; give one (or lam)"},
        {spec(R"({"type":"holt","trend_halflife":"inf"})", kHl,
              R"("name":"s","targets":["y"],"features":[])"),
         ""},
        {spec(R"({"type":"kmeans","k":0,"seed_rule":"x"})", kHl, nf), "spec \"s\": kmeans k must be >= 1"},
        {spec(R"({"type":"kmeans","k":2,"seed_rule":"Lloyd"})", kHl, nf),
         "spec \"s\": unknown kmeans seed_rule \"Lloyd\"; expected one of first, farthest, "
         "kmeanspp, lloyd"},
        {spec(R"({"type":"micro","eps":0})", kHl, nf),
         "spec \"s\": micro eps must be finite and > 0"},
        {spec(R"({"type":"ew_class","classes":["a","b"],"precision_prior":1})", kHl,
              R"("name":"s","targets":["y","z"],"features":["x"])"),
         "spec \"s\": ew_class takes exactly one target, the label column (got 2)"},
        {spec(R"({"type":"ew_class","classes":["a","a",""],"precision_prior":1})", kHl),
         "spec \"s\": ew_class classes lists \"a\" more than once"},
        {spec(R"({"type":"ew_class","classes":["a","b"],"covariance":"Full","precision_prior":1})", kHl),
         "spec \"s\": unknown ew_class covariance \"Full\" (expected full, shared or diagonal)"},
        // marginal, deco, rcov, hmm, corrchange, bocpd
        {spec(R"({"type":"marginal","bin_edges":[[1]],"bins":3,"bin_budget":1})", kHl),
         "spec \"s\": marginal bin_edges fixes the bins outright; bins, bin_rule and "
         "bin_warm_rows describe learning them and do not apply with it"},
        {spec(R"({"type":"marginal","bin_budget":1})", kHl),
         "spec \"s\": marginal bin_budget bounds the bins' memory and needs bins or bin_edges"},
        {spec(R"({"type":"deco","blocks":[["b",["x","q"]]]})", kHl, nf),
         "spec \"s\": deco block \"b\" names \"q\", which is not a feature of this spec"},
        // The blocks texts hold a run of 18 blanks.
        {spec(R"({"type":"deco","blocks":[]})", kHl, nf),
         "spec \"s\": deco blocks is empty; leave it out for the unblocked equicorrelation, or "
         "name" + std::string(18, ' ') + "at least one block"},
        {spec(R"({"type":"deco","blocks":[["b",["x"]],["c",["z"]],["b",["z"]]]})", kHl, nf),
         "spec \"s\": deco block \"b\" is named twice; block names are the output labels, so "
         "they" + std::string(18, ' ') + "have to be distinct"},
        {spec(R"({"type":"deco","dynamics":"EW"})", kHl, nf),
         "spec \"s\": unknown deco dynamics \"EW\"; expected \"ew\" or \"linear\""},
        {spec(R"({"type":"rcov"})", kHl, nf),
         "spec \"s\": rcov needs `group` and `group_close`; its value is the block it emits when "
         "the group closes, and a stream with no close never emits one"},
        {spec(R"({"type":"rcov","kind":"Kernel"})", R"("group":"g","group_close":"monotone")", nf),
         "spec \"s\": unknown rcov kind \"Kernel\"; expected \"kernel\", \"preavg\" or \"plain\""},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"exog_tvtp":"x"})", kHl,
              R"("name":"s","targets":["x","y"],"features":["a"])"),
         "spec \"s\": hmm reads exog_tvtp \"x\" from the targets slot, so targets must be "
         "[\"x\"], the column itself (got [\"x\", \"y\"])"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"exog_tvtp":"x"})", kHl,
              R"("name":"s","targets":[{"column":"x","name":"level"}],"features":["a"])"),
         "spec \"s\": hmm reads exog_tvtp \"x\" from the targets slot, so targets must be "
         "[\"x\"], the column itself (got [\"level\"])"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"seed_rule":"x"})", kHl, nf),
         "spec \"s\": unknown hmm seed_rule \"x\"; expected first, farthest, kmeanspp or lloyd"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"tvtp_coef":[[1],[2]],"seed_rule":"x"})", kHl, nf),
         "spec \"s\": hmm tvtp_coef needs exog_tvtp (the column it reads)"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"covariance":"Shared"})", kHl, nf),
         "spec \"s\": unknown hmm covariance \"Shared\"; expected full, shared or diagonal"},
        {spec(R"({"type":"corrchange","span_rows":5})", kHl, nf),
         "spec \"s\": halflife/lam apply to corrchange only with scalar = true (they parametrise "
         "the standardiser); neither kind decays anything else"},
        {spec(R"({"type":"corrchange","scalar":true})", kHl, nf),
         "spec \"s\": corrchange: kind = \"monitor\" needs `span_rows`, the rows per comparison "
         "block"},
        {spec(R"({"type":"corrchange","kind":"Window","span_rows":8})", "", nf),
         "spec \"s\": unknown corrchange kind \"Window\"; expected \"monitor\" or \"window\""},
        {spec(R"({"type":"corrchange","span_rows":8,"norm":"l_inf"})", "", nf),
         "spec \"s\": unknown corrchange norm \"l_inf\"; expected \"l1\" or \"linf\""},
        {spec(R"({"type":"corrchange","span_rows":8,"norm":"linf"})", "", nf), ""},
        {spec(R"({"type":"bocpd","hazard_col":"h"})", kHl, nf),
         "spec \"s\": halflife/lam do not apply to bocpd; the run-length posterior is what "
         "forgets, and `hazard` is how fast"},
        {spec(R"({"type":"bocpd","emission":"normal"})", "", nf),
         "spec \"s\": unknown bocpd emission \"normal\"; expected \"gaussian\", \"diag\" or "
         "\"robust\""},
        {spec(R"({"type":"bocpd","hazard_col":"h"})", "", nf), ""},
        // The model's own rules, from its trial build: its text as it is.
        {spec(R"({"type":"bocpd","hazard":1})", "", nf),
         "bocpd: hazard is the expected rows between changepoints and must be finite and > 1"},
        {spec(R"({"type":"bocpd","emission":"gaussian","prior_nu":2})", "", nf),
         "bocpd: prior_nu must be finite and > 3 for this emission (got 2); below it the predictive "
         "has no finite variance"},
        {spec(R"({"type":"bocpd","robust_beta":0.5})", "", nf),
         "bocpd: robust_beta applies to emission = \"robust\", not Diag"},
        {spec(R"({"type":"bocpd","max_run":1})", "", nf), "bocpd: max_run must be >= 2"},
        {spec(R"({"type":"hmm","k":1,"precision_prior":1})", kHl, nf),
         "hmm: k must be >= 2 (one state is not a Markov chain)"},
        {spec(R"({"type":"hmm","k":3,"precision_prior":1,"warm_rows":2})", kHl, nf),
         "hmm: warm_rows must be at least k (3) to seed that many states"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"transition":[0.5,0.5,0.2]})", kHl, nf),
         "hmm: transition must be 2x2, got 3"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"means":[0,0,1,1]})", kHl, nf),
         "hmm: means and covs go together"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"exog_tvtp":"y","tvtp_coef":[[0],[0]]})", kHl,
              R"("name":"s","targets":["y"],"features":["x"])"),
         "hmm: tvtp_coef A and B must each be 2x2"},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1,"warm_rows":2})", kHl, nf), ""},
        {spec(R"({"type":"bocpd","emission":"robust","prior_mean":[1]})", "", nf),
         "bocpd: prior_mean must be 2 values, got 1"},
    };
    // An expected "" claims more than that the rules accept the options. The check also builds the
    // model, so hmm with k 2 and warm_rows 2 passes the constructor too, while k 3 with the same 2
    // rows is refused there.
    for (const Case& c : cases) EXPECT_EQ(check_error(c.json), c.message) << c.json;
}

// The halflife values times the grid slots of one spec, refused past 2^14
// before the later rules, and before any instance is built.
TEST(SpecRules, TheGridIsBounded) {
    // Writes a JSON array of n evenly spaced numbers: list(3, 1, 1) gives
    // [1.000000,2.000000,3.000000]. With whole-number steps the values stay distinct in the six
    // decimals to_string prints, so the rule against repeated values does not get in the way.
    const auto list = [](std::size_t n, double first, double step) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(first + step * static_cast<double>(i));
        return out + "]";
    };
    // Takes the two factors and not their product, because the message shows both. The slots are
    // already multiplied out within one instance: 128 ridge values for each of 129 feature sets
    // are 128 * 129 = 16512.
    const auto refusal = [](std::size_t halflives, std::size_t slots) {
        return "spec \"s\": halflife values × grid slots must be <= 16384 (got " + std::to_string(halflives) +
               " × " + std::to_string(slots) +
               "); the instances and their outputs cannot be held in memory";
    };
    // Builds 129 feature sets named s0 to s128, each holding just "x". The names have to differ,
    // as a repeated set name is refused by a rule of its own.
    std::string sets = "[";
    // The conditional yields a plain character pointer, and two of those cannot be added, so it is
    // wrapped in a std::string first.
    for (int i = 0; i < 129; ++i) sets += std::string(i ? "," : "") + R"(["s)" + std::to_string(i) + R"(",["x"]])";
    sets += "]";
    // 128 * 128 is exactly 16384 and passes, so that row also goes on to be built; 128 * 129 =
    // 16512 does not. A single halflife counts as 1, and so does a model without a grid. The lasso
    // path falls from 20000 by 1 over 16385 values and ends at 3616, so it is strictly decreasing
    // and positive, and its length is the one thing wrong. The last row has 100 * 200 = 20000 and
    // a ridge list that starts at -1, which the ridge rule would refuse.
    const Case cases[] = {
        {spec(R"({"type":"ew_ridge","ridge":)" + list(128, 1, 1) + "}", R"("halflife":)" + list(128, 1, 1)), ""},
        {spec(R"({"type":"ew_ridge","ridge":)" + list(129, 1, 1) + "}", R"("halflife":)" + list(128, 1, 1)),
         refusal(128, 129)},
        {spec(R"({"type":"ew_ridge","ridge":)" + list(128, 1, 1) + R"(,"feature_sets":)" + sets + "}", kHl),
         refusal(1, 16512)},
        {spec(R"({"type":"lasso","lasso_path":)" + list(16385, 20000, -1) + "}", kHl), refusal(1, 16385)},
        {spec(R, R"("halflife":)" + list(16385, 1, 1)), refusal(16385, 1)},
        // Before the rules on the clock and the model's options.
        {spec(R"({"type":"ew_ridge","ridge":)" + list(200, -1, 1) + "}",
              R"("halflife":)" + list(100, 1, 1) + R"(,"max_dclock":1)"),
         refusal(100, 200)},
    };
    // The text is cut because some of these specs hold more than 16,000 numbers; the first 120
    // characters still show the kind.
    for (const Case& c : cases) EXPECT_EQ(check_error(c.json), c.message) << c.json.substr(0, 120);
}

// Checking a spec also completes it in place. The caller's object is changed, and later steps such
// as building the instances read the filled values from it.
TEST(SpecCheck, FillsDefaultsAndIsIdempotent) {
    Spec s = Spec::from_json(spec(R"({"type":"ew_cov"})", kHl, R"("name":"s","features":["a","b"])"));
    kinds::check_spec(s);
    // ew_cov learns from no target, so the first feature, "a", is put in the empty slot.
    EXPECT_EQ(s.targets.names, std::vector<std::string>{"a"});
    EXPECT_EQ(s.drift_action, DriftAction::flag);
    // A copy taken after the first check. The second check must find nothing left to fill; a fill
    // that added "a" again, for instance, would break the comparison and then the rule against
    // repeated targets.
    const Spec once = s;
    kinds::check_spec(s);
    EXPECT_EQ(s, once);

    // hazard_col goes ahead of the first feature: the target slot carries the column the model
    // reads, so it becomes "h" and not "a". Calling fill alone looks at this step without the
    // rules or the trial build.
    Spec b = Spec::from_json(spec(R"({"type":"bocpd","hazard_col":"h"})", "", R"("name":"s","features":["a"])"));
    spec::fill(b);
    EXPECT_EQ(b.targets.names, std::vector<std::string>{"h"});
    // A kind that needs a real target is left with none. The fill does not refuse anything here;
    // the rules do that afterwards with "targets must be non-empty".
    Spec r = Spec::from_json(spec(R, kHl, R"("name":"s","features":["a"])"));
    spec::fill(r);
    EXPECT_TRUE(r.targets.empty());
}

// Covers values computed from a spec and not stored in it: the decay slots with their labels,
// whether any of them forgets, and the rows needed before a target is reported. Most specs here
// are read but not checked, so the functions see what the JSON said.
TEST(SpecCheck, DerivedValues) {
    // Each slot as "label=h<halflife>" or "label=l<lam>".
    auto slots = [](const std::string& rest) {
        std::vector<std::string> out;
        // One entry per model instance, in the order of the halflife list. The label is the suffix
        // that tells the instances apart.
        for (const DecaySlot& d : spec::decays(Spec::from_json(spec(R, rest)))) {
            // A decay holds either a Halflife or a Lam, so when this lookup gives null the
            // get<Lam> in the other branch is valid.
            if (const auto* h = std::get_if<Halflife>(&d.decay))
                out.push_back(d.label + "=h" + std::to_string(h->value));
            else
                out.push_back(d.label + "=l" + std::to_string(std::get<Lam>(d.decay).value));
        }
        return out;
    };
    using V = std::vector<std::string>;
    // With one decay there is nothing to tell apart, so the label is empty. A list holding a
    // single value is treated the same, as the next line shows.
    EXPECT_EQ(slots(kHl), V{"=h10.000000"});
    EXPECT_EQ(slots(R"("halflife":[10])"), V{"=h10.000000"});
    EXPECT_EQ(slots(R"("lam":0.5)"), V{"=l0.500000"});
    // Two values bring the labels in: "@h" followed by the halflife as it is displayed, so 100
    // becomes "@h100".
    EXPECT_EQ(slots(R"("halflife":[10,100])"), (V{"@h10=h10.000000", "@h100=h100.000000"}));
    // The label keeps the text of the spec, while the value is in clock units, which are seconds
    // for durations: 1h is 3600 and 1d is 86400.
    EXPECT_EQ(slots(R"("halflife":["1h","1d"],"clock":"t","max_dclock":"1d")"),
              (V{"@h1h=h3600.000000", "@h1d=h86400.000000"}));
    // The label uses the short display form, 1e7, and not the 10000000.000000 that to_string
    // prints for the value. Labels end up in output names, so a change to the display form would
    // rename outputs.
    EXPECT_EQ(slots(R"("halflife":[1e7,2])")[0], "@h1e7=h10000000.000000");
    EXPECT_EQ(slots(R"("halflife":"inf")"), V{"=hinf"});
    // An infinite halflife and lam 1 both multiply old weight by exactly 1, so nothing is
    // forgotten.
    EXPECT_FALSE(spec::any_decay_forgets(Spec::from_json(spec(R, R"("halflife":"inf")"))));
    EXPECT_FALSE(spec::any_decay_forgets(Spec::from_json(spec(R, R"("lam":1)"))));
    // One finite halflife in the list is enough for a yes. The lam of 2 below is outside (0, 1],
    // so its slots cannot be formed; the answer is then false, and no Refusal reaches the caller.
    EXPECT_TRUE(spec::any_decay_forgets(Spec::from_json(spec(R, R"("halflife":["inf",10])"))));
    // A failing decays() forgets nothing.
    EXPECT_FALSE(spec::any_decay_forgets(Spec::from_json(spec(R, R"("lam":2)"))));

    // Fills the spec before asking, because the result has one entry per target and some kinds get
    // their target from the fill. The rules are not run, so a model can be paired with any head.
    auto mp = [](const std::string& model, const std::string& rest, const std::string& head) {
        Spec s = Spec::from_json(spec(model, rest, head));
        spec::fill(s);
        return spec::min_periods(s);
    };
    // Four features and an intercept make 5 coefficients per target, the number behind the
    // defaults below.
    const std::string three = R"("name":"s","targets":["a","b","c"],"features":["p","q","r","t"])";
    // A single number in the spec is repeated for each of the three targets.
    EXPECT_EQ(mp(R, R"("min_periods":5)", three), (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(mp(R"({"type":"lasso","lasso_path":[1]})", "", three), (std::vector<double>{5, 5, 5}));
    // Without the intercept the lasso default drops from 4 + 1 to 4.
    EXPECT_EQ(mp(R"({"type":"lasso","lasso_path":[1]})", R"("add_intercept":false)", three),
              (std::vector<double>{4, 4, 4}));
    // kmeans keeps 5 with the intercept switched off, so its default is the features plus one
    // whatever add_intercept says. One formula shared with the lasso would give 4 here.
    EXPECT_EQ(mp(R"({"type":"kmeans","k":1})", R"("add_intercept":false)", three),
              (std::vector<double>{5, 5, 5}));
    // This spec is not filled, so it has no targets, and the floor is infinity, as for a minimum
    // taken over no values. A caller that compares a row count with it stays below the floor.
    EXPECT_EQ(spec::min_periods_floor(Spec::from_json(spec(R, "", R"("name":"s","features":["x"])"))),
              std::numeric_limits<double>::infinity());
}

// Every kind's defaults, written out from the kinds' documented behaviour
// rather than from the registry rows they are derived from.
TEST(SpecDerive, KindDefaultsForEveryKind) {
    // The expected defaults of one kind. They are typed in by hand, so a wrong entry in the
    // registry cannot also change what it is compared with.
    struct KindDefaults {
        std::string model;
        double min_periods;      // with 4 features and an intercept
        bool filled_target;      // takes its target from the first feature
        bool predicts;
        bool coefficients;
        bool decays_unset;       // neither halflife nor lam: no decay instead of a refusal
    };
    // The order of the rows matters: the loop requires row i to be the kind with index i. The
    // min_periods column falls into groups: 5 is four features plus the intercept, marginal and
    // deco have a flat 3, bocpd has 1, and the kinds with 0 report from the start. A model that
    // needs an option to be readable, such as k or eps, gets a plain valid value.
    const KindDefaults kinds[] = {
        {R"({"type":"ew_ridge"})", 0, false, true, true, false},
        {R"({"type":"lasso","lasso_path":[1]})", 5, false, true, true, false},
        {R"({"type":"kalman","coef_halflife":5})", 5, false, true, true, false},
        {R"({"type":"huber"})", 5, false, true, true, false},
        {R"({"type":"quantile","quantile":0.5})", 5, false, true, true, false},
        {R"({"type":"ftrl"})", 5, false, true, true, false},
        {R"({"type":"ew_cov"})", 5, true, false, false, false},
        {R"({"type":"sgd"})", 5, false, true, true, false},
        {R"({"type":"pa"})", 5, false, true, true, false},
        {R"({"type":"holt"})", 5, false, true, true, false},
        {R"({"type":"rls"})", 5, false, true, true, false},
        {R"({"type":"kmeans","k":3})", 5, true, false, true, false},
        {R"({"type":"micro","eps":0.5})", 5, true, false, true, false},
        {R"({"type":"ew_class","classes":["a"],"precision_prior":1})", 5, false, false, true, false},
        {R"({"type":"seqtest"})", 0, false, false, false, true},
        {R"({"type":"marginal"})", 3, false, false, false, false},
        {R"({"type":"deco"})", 3, true, false, true, false},
        {R"({"type":"rcov"})", 0, true, false, false, true},
        {R"({"type":"hmm","k":2,"precision_prior":1})", 0, true, false, true, false},
        {R"({"type":"corrchange"})", 0, true, false, false, true},
        {R"({"type":"bocpd"})", 1, true, false, false, true},
    };
    // Fails when a kind is added without a row here, and stops the test before rows are matched to
    // kinds by position.
    ASSERT_EQ(std::size(kinds), ModelKind::count);
    // Targets are left out so that the fill alone decides what is in the slot.
    const std::string head = R"("name":"s","features":["p","q","r","t"])";
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const KindDefaults& k = kinds[i];
        SCOPED_TRACE(k.model);
        Spec s = Spec::from_json(spec(k.model, "", head));
        EXPECT_EQ(s.model.index(), i);
        spec::fill(s);
        // Either the first feature, "p", or nothing. This has to be compared before the next line
        // adds a target.
        EXPECT_EQ(s.targets.names, k.filled_target ? std::vector<std::string>{"p"} : std::vector<std::string>{});
        // min_periods gives one entry per target, and front() on an empty vector is undefined, so
        // the kinds that were not filled need a target first. For a filled kind "y" is the second
        // target and front() still reads the first.
        s.targets.push(TargetSpec::bare("y"));
        EXPECT_EQ(spec::min_periods(s).front(), k.min_periods);
        EXPECT_EQ(s.model.info().predicts, k.predicts);
        EXPECT_EQ(s.model.info().reports_coefficients, k.coefficients);
        // Two outcomes are told apart. A kind that can run without a decay returns a slot with an
        // empty label, and the flag stays true. A kind that needs one throws, and the handler sets
        // the flag to false after comparing the message, so a Refusal for another reason does not
        // pass as the expected one.
        bool unset_decays = true;
        try {
            unset_decays = spec::decays(s).front().label.empty();
        } catch (const Refusal& e) {
            EXPECT_EQ(std::string(e.what()), "spec \"s\": one of halflife/lam is required");
            unset_decays = false;
        }
        EXPECT_EQ(unset_decays, k.decays_unset);
    }
}

// The check builds every instance once, so what only a model's constructor
// refuses is refused with the constructor's own text, after the rules.
TEST(SpecCheck, TrialBuildRefusesWhatOnlyAConstructorRefuses) {
    // The texts here start with the model's name, since they come from its constructor. An option
    // is judged when it is used: marginal accepts the unknown bin_rule "equal" without bins and
    // refuses it with bins 4. Blocks and columns are counted from 0, so "column 2" in the deco row
    // is the third feature, "c". For corrchange, alpha, crit and the minimum of two columns are
    // reported ahead of the alpha_adjust word, and that word ahead of n_perm 3, which is below the
    // 20 draws needed.
    const Case cases[] = {
        {spec(R"({"type":"ew_ridge","window":0})", kHl),
         "ewridge: window must be finite and > 0 (got 0); it is clock units of history to keep"},
        {spec(R"({"type":"ew_ridge","window":10,"ridge_decay":true})", kHl),
         "ewridge: window and ridge_decay do not combine; the decaying prior's scale is the "
         "product of every decay factor the stream has applied, which a window truncates the data "
         "of but not the prior"},
        {spec(R"({"type":"ew_ridge","window_every":3})", kHl), "ewridge: window_every needs `window`"},
        // A word the rules know to refuse is refused by the rules first.
        {spec(R"({"type":"ew_cov","stats":["mean","lag_corr"]})", kHl, R"("name":"s","features":["a","b"])"),
         "spec \"s\": unknown ew_cov statistic \"lag_corr\"; expected one of mean, var, std, cov, corr, "
         "partial_corr, mahal, lagcorr"},
        {spec(R"({"type":"ew_cov","stats":["mean"]})", kHl, R"("name":"s","features":["a","b"])"), ""},
        // Each instance of a grid is built.
        {spec(R"({"type":"ew_ridge","window":0})", R"("halflife":[10,20])"),
         "ewridge: window must be finite and > 0 (got 0); it is clock units of history to keep"},
        // marginal: the option words, then the model's rules in order.
        {spec(R"({"type":"marginal","serial_rule":"Geometric"})", kHl),
         "marginal: unknown serial_rule \"Geometric\"; expected \"truncated\" or \"geometric\""},
        {spec(R"({"type":"marginal","bins":4,"bin_rule":"equal"})", kHl),
         "marginal: unknown bin_rule \"equal\"; expected \"quantile\" or \"fixed\""},
        {spec(R"({"type":"marginal","bin_rule":"equal"})", kHl), ""},
        {spec(R"({"type":"marginal","serial_rule":"truncated"})", kHl),
         "marginal: serial_rule needs `lags`; the correction is built from the autocorrelations at those lags"},
        {spec(R"({"type":"marginal","lags":[1],"window":5})", kHl),
         "marginal: window and lags cannot be combined. The lag ring keeps no snapshot, so a windowed lagcorr "
         "would divide the whole history's lagged co-moment by the window's variances. Use one or the other."},
        {spec(R"({"type":"marginal","bins":1})", kHl), "marginal: bins must be at least 2, got 1"},
        {spec(R"({"type":"marginal","bins":4,"bin_warm_rows":100000,"bin_budget":1})", kHl),
         "marginal: the bin warm-up hold would need 0.01 GiB (bin_warm_rows 100000 of 1 features and 1 "
         "targets), over the 1 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
         "targets or features"},
        {spec(R"({"type":"marginal","bin_edges":[[1]],"window":5})", kHl),
         "marginal: bins and window cannot be combined. A window subtracts an old snapshot of the accumulators, "
         "and a snapshot of the histogram is bins times the size of one -- too large to keep per snapshot. Use "
         "one or the other."},
        {spec(R"({"type":"marginal","bin_edges":[[2,1]]})", kHl),
         "marginal: feature 0's bin edges must be finite and strictly increasing"},
        {spec(R"({"type":"marginal","lags":[0,2]})", kHl), "marginal: lags must be >= 1 (lag 0 is the pair itself)"},
        {spec(R"({"type":"marginal","lags":[3,2]})", kHl), "marginal: lags must be strictly increasing"},
        {spec(R"({"type":"marginal","lags":[1,3],"cross_lags":[2]})", kHl),
         "marginal: cross_lags must each be one of lags, and 2 is not: a cross term reads the ring `lags` keeps"},
        {spec(R"({"type":"marginal","lags":[1,3],"cross_lags":[3,1]})", kHl),
         "marginal: cross_lags must be strictly increasing"},
        {spec(R"({"type":"marginal","lags":[1,3],"cross_lags":[],"serial_rule":"geometric","shards":4})", kHl), ""},
        // The covariance family's own rules.
        {spec(R"({"type":"deco","alpha":0.1})", kHl, R"("name":"s","features":["a","b"])"),
         "deco: alpha/beta belong to dynamics = \"linear\"; the \"ew\" recursion takes its weights from the "
         "decay"},
        {spec(R"({"type":"deco","blocks":[["p",["a"]],["q",["b","c"]]]})", kHl, R"("name":"s","features":["a","b","c"])"),
         "deco: block 0 has 1 column(s); a block has a within-block correlation, which needs at least two"},
        {spec(R"({"type":"deco","blocks":[["p",["a","b"]]]})", kHl, R"("name":"s","features":["a","b","c"])"),
         "deco: column 2 is in no block; every column must be in exactly one"},
        {spec(R"({"type":"deco","dynamics":"linear","alpha":0.1,"beta":0.2})", kHl,
              R"("name":"s","features":["a","b"])"),
         ""},
        {spec(R"({"type":"rcov"})", R"("group":"g","group_close":"monotone")", R"("name":"s","features":["a"])"),
         "rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the ring has to be "
         "sized before the first row, and `n` is known only at the close"},
        {spec(R"({"type":"rcov","kind":"plain","bandwidth":3})", R"("group":"g","group_close":"monotone")",
              R"("name":"s","features":["a"])"),
         "rcov: bandwidth applies to kind = \"kernel\", not \"plain\""},
        {spec(R"({"type":"rcov","kernel":"bartlett","block_rows":10})", R"("group":"g","group_close":"monotone")",
              R"("name":"s","features":["a"])"),
         "rcov: unknown kernel \"bartlett\"; only \"parzen\" is offered -- the Bartlett kernel is not consistent "
         "for this estimator, and Parzen beats the quadratic spectral on efficiency (BNHLS 2011)"},
        // Ahead of the model's other rules.
        {spec(R"({"type":"rcov","kernel":"Parzen","jitter":0,"theta":0})", R"("group":"g","group_close":"monotone")",
              R"("name":"s","features":["a"])"),
         "rcov: unknown kernel \"Parzen\"; only \"parzen\" is offered -- the Bartlett kernel is not consistent "
         "for this estimator, and Parzen beats the quadratic spectral on efficiency (BNHLS 2011)"},
        {spec(R"({"type":"rcov","kind":"plain"})", R"("group":"g","group_close":"monotone")",
              R"("name":"s","features":["a"])"),
         ""},
        {spec(R"({"type":"corrchange","span_rows":5})", "", R"("name":"s","features":["a","b"])"),
         "corrchange: kind = \"monitor\" needs span_rows of at least 8; the statistic is a maximum over the span"},
        {spec(R"({"type":"corrchange","kind":"window","span_rows":5,"n_perm":10})", "",
              R"("name":"s","features":["a","b"])"),
         "corrchange: a permutation critical value needs n_perm >= 20 draws"},
        {spec(R"({"type":"corrchange","span_rows":8,"alpha_adjust":"holm"})", "", R"("name":"s","features":["a","b"])"),
         "corrchange: unknown alpha_adjust \"holm\"; expected \"bonferroni\" or \"none\""},
        // The adjustment word is refused behind the rules of the level, and
        // ahead of every other.
        {spec(R"({"type":"corrchange","span_rows":8,"alpha_adjust":"None","alpha":2})", "",
              R"("name":"s","features":["a","b"])"),
         "corrchange: alpha must be strictly between 0 and 1"},
        {spec(R"({"type":"corrchange","span_rows":8,"alpha_adjust":"None","crit":-1})", "",
              R"("name":"s","features":["a","b"])"),
         "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 (got -1); "
         "leave it out for the tabulated one"},
        {spec(R"({"type":"corrchange","span_rows":8,"alpha_adjust":"None"})", "", R"("name":"s","features":["a"])"),
         "corrchange: at least two columns are needed; a correlation is between two things"},
        {spec(R"({"type":"corrchange","kind":"window","span_rows":2,"n_perm":3,"alpha_adjust":"None"})", "",
              R"("name":"s","features":["a","b"])"),
         "corrchange: unknown alpha_adjust \"None\"; expected \"bonferroni\" or \"none\""},
        {spec(R"({"type":"corrchange","span_rows":8})", "", R"("name":"s","features":["a"])"),
         "corrchange: at least two columns are needed; a correlation is between two things"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The extra case after this loop pairs window 0, which only the constructor refuses, with
        // halflife -1. The halflife is named, so the decay slots are worked out before a model is
        // built.
        EXPECT_EQ(check_error(c.json), c.message);
    }
    // The decays come before any construction.
    EXPECT_EQ(check_error(spec(R"({"type":"ew_ridge","window":0})", R"("halflife":-1)")),
              "spec \"s\": halflife must be > 0 (\"inf\" for no decay)");
}

// What a marginal spec's options give its model: the defaults of absent
// options, the bins only when `bins` or `bin_edges` asks, a duration window
// in seconds, and the window's budget.
TEST(SpecCheck, MarginalConfigurationFromTheOptions) {
    // Takes a spec the whole way to a model: read, check, build, then pick out the first instance.
    // Two targets and three features make the two counts in the configuration differ, so a swap
    // would show.
    const auto cfg_of = [](const std::string& model, const std::string& rest = kHl) {
        Spec s = Spec::from_json(spec(model, rest, R"("name":"s","targets":["y","z"],"features":["a","b","c"])"));
        // The check has to come first because it fills the spec the build reads. An option it
        // refuses ends the test with that Refusal and not with a misleading configuration.
        kinds::check_spec(s);
        // One halflife makes one instance, so index 0 is the whole list, and at() throws if there
        // were none. The model is returned by value, as the list it came from is gone once the
        // lambda ends.
        return kinds::get<Marginal>(kinds::build_instances(s).at(0));
    };
    // No options at all, so this shows the defaults. min_periods is 3 for both targets; that is
    // not the number of features, as the table of kinds expects the same 3 with four of them.
    const Marginal none = cfg_of(R"({"type":"marginal"})");
    EXPECT_EQ(none.cfg->n_features, 3u);
    EXPECT_EQ(none.cfg->n_targets, 2u);
    EXPECT_EQ(none.cfg->min_periods, (std::vector<double>{3.0, 3.0}));
    EXPECT_TRUE(none.cfg->lags.empty());
    // Absent options stay unset and are not replaced by a value, so the model can tell "not asked
    // for" from a setting.
    EXPECT_FALSE(none.cfg->serial_rule || none.cfg->bins || none.cfg->cross_lags || none.cfg->window || none.cfg->window_every);
    EXPECT_FALSE(none.window_account().budget.has_value());
    // Asking for bins brings in the other defaults: edges at quantiles, learned from 1000 warm-up
    // rows.
    const Marginal eight = cfg_of(R"({"type":"marginal","bins":8})");
    ASSERT_TRUE(eight.cfg->bins.has_value());
    EXPECT_EQ(eight.cfg->bins->n_bins, 8u);
    EXPECT_EQ(eight.cfg->bins->rule, BinRule::Quantile);
    EXPECT_EQ(eight.cfg->bins->warm_rows, 1000u);
    EXPECT_FALSE(eight.cfg->bins->edges || eight.cfg->bins->budget_mib);
    // One edge list per feature, in feature order; the middle one is empty and is kept as such.
    // "inf" is stored as an infinite budget, which differs from leaving the budget unset.
    const Marginal edges = cfg_of(R"({"type":"marginal","bin_edges":[[0],[],[1,2]],"bin_budget":"inf"})");
    // n_bins holds 16 although the spec does not give bins; the bins themselves come from the
    // edges below.
    EXPECT_EQ(edges.cfg->bins->n_bins, 16u);
    EXPECT_EQ(edges.cfg->bins->edges, (std::vector<std::vector<double>>{{0.0}, {}, {1.0, 2.0}}));
    EXPECT_EQ(edges.cfg->bins->budget_mib, std::numeric_limits<double>::infinity());
    // With the edges given there is nothing to learn, so the histogram exists before the first row
    // arrives.
    EXPECT_TRUE(edges.bins && edges.bins->hist);
    // Sets the options that were left at their defaults above, and gives min_periods as a list to
    // show that each target keeps its own entry.
    const Marginal lagged = cfg_of(R"({"type":"marginal","lags":[1,4],"cross_lags":[],"serial_rule":"geometric",)"
                                   R"("bins":4,"bin_rule":"fixed","bin_warm_rows":9})",
                                   kHl + R"(,"min_periods":[2,5])");
    EXPECT_EQ(lagged.cfg->min_periods, (std::vector<double>{2.0, 5.0}));
    EXPECT_EQ(lagged.cfg->lags, (std::vector<std::uint64_t>{1, 4}));
    // An empty cross_lags list is kept as an empty list. In the spec without options the same
    // field was unset, and the two must not be merged.
    EXPECT_EQ(lagged.cfg->cross_lags, std::vector<std::uint64_t>{});
    EXPECT_EQ(lagged.cfg->serial_rule, SerialRule::Geometric);
    EXPECT_EQ(lagged.cfg->bins->rule, BinRule::Fixed);
    EXPECT_EQ(lagged.cfg->bins->warm_rows, 9u);
    // The window is given as a duration, so the halflife and max_dclock are durations too; mixing
    // the forms would be refused. In clock units it is 3600 seconds.
    const Marginal hour = cfg_of(R"({"type":"marginal","window":"1h"})",
                                 R"("halflife":"1h","clock":"t","max_dclock":"1d")");
    EXPECT_EQ(hour.cfg->window, 3600.0);
    // A window brings a budget even when the spec names none: 256 MiB, past which it refuses. The
    // variant is read with get, which throws if the other kind of budget is held.
    ASSERT_TRUE(hour.window_account().budget.has_value());
    EXPECT_EQ(std::get<WindowRefuse>(*hour.window_account().budget).mib, 256.0);
    // Naming "thin" selects the other alternative, with its own 64 MiB in place of the default.
    // There is no clock here, so the window of 50 counts rows.
    const Marginal thin = cfg_of(R"({"type":"marginal","window":50,"window_every":4,"window_budget":{"thin":64}})");
    EXPECT_EQ(thin.cfg->window_every, 4u);
    EXPECT_EQ(std::get<WindowThin>(*thin.window_account().budget).mib, 64.0);
}

}  // namespace
}  // namespace tamsel::grelt

namespace tamsel::grelt {
namespace {

// Follows the clock settings through three steps: listing what a spec sets, deciding whether it
// speaks in durations or plain numbers, and turning the result into the values used at run time.
TEST(SpecClock, SettingsFormsAndRules) {
    // Parses without checking, so a spec that the full check would refuse can still be handed to a
    // single function, such as a halflife of 0 or a group_close without a group column.
    auto read = [&](const std::string& rest, const std::string& model = R"({"type":"ew_ridge"})") {
        return Spec::from_json(spec(model, rest));
    };
    // Mixes two durations with a plain number on purpose. Listing the settings does not judge
    // their form, so there are three entries; refusing the mix is the job of check_durations.
    const Spec d = read(R"("clock":"t","halflife":"1h","max_dclock":"1d","label_delay":3)");
    const auto settings = spec::duration_settings(d);
    ASSERT_EQ(settings.size(), 3u);
    // The name is a C string, and STREQ compares its characters where EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(settings[0].name, "halflife");
    EXPECT_STREQ(settings[1].name, "max_dclock");
    EXPECT_STREQ(settings[2].name, "label_delay");
    EXPECT_TRUE(settings[1].value.is_duration());

    // Writes the outcome as "form:setting", where the setting is the one that decided the form.
    // That pointer is null when nothing decided, so it is tested before use.
    auto form = [&](const Spec& s) {
        const ClockForm f = spec::check_durations(s);
        // Indexed by the numeric value of the enum, so the three words must stay in its order:
        // unset, numbers, durations.
        const char* kinds[] = {"unset", "numbers", "durations"};
        return std::string(kinds[static_cast<int>(f.kind)]) + (f.setting ? std::string(":") + f.setting : "");
    };
    // Both settings are durations, and the first in the list is the one named.
    EXPECT_EQ(form(read(R"("clock":"t","halflife":"1h","max_dclock":"1d")")), "durations:halflife");
    // "inf" means the same in either form, so it decides nothing and max_dclock is named.
    EXPECT_EQ(form(read(R"("clock":"t","halflife":"inf","max_dclock":"10m")")), "durations:max_dclock");
    // Zero is passed over too, being the same length in any unit. Its range is not checked here.
    EXPECT_EQ(form(read(R"("clock":"t","halflife":0,"max_dclock":"10m")")), "durations:max_dclock");
    // The infinite halflife and the cap of 0 are both skipped, so the 7 decides, as a plain
    // number.
    EXPECT_EQ(form(read(R"("halflife":"inf","max_dclock":0,"label_delay":7)")), "numbers:label_delay");
    EXPECT_EQ(form(read(R"("halflife":"inf")")), "unset");
    // lam is a decay per clock unit, so it counts as a number; with lam 1 nothing decays and it
    // would decide nothing.
    EXPECT_EQ(form(read(R"("lam":0.5)")), "numbers:lam");
    // Neither lam 1 nor a q of zeros depends on the unit, so neither conflicts with the durations.
    // max_dclock is named ahead of coef_halflife because a spec's own settings come before those
    // of its model.
    EXPECT_EQ(form(read(R"("lam":1,"clock":"t","max_dclock":"1h")",
                        R"({"type":"kalman","coef_halflife":"1h","q":[0,0]})")),
              "durations:max_dclock");
    // The holt kind refuses halflife together with level_halflife, but that is a rule on its
    // options. Only the form is looked at here, and both are plain numbers.
    EXPECT_EQ(form(read(R"("halflife":10)", R"({"type":"holt","level_halflife":5,"trend_halflife":"inf"})")),
              "numbers:halflife");

    // Without a clock there is no cap on a step, which is expressed as infinity. An absent session
    // gap has a type of its own, so it cannot be mistaken for a gap of 0.
    const tamsel::ClockRules none = spec::check_clock(read(kHl));
    EXPECT_EQ(none.max_dclock, std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.min_backwards_jump, 0.0);
    EXPECT_TRUE(std::holds_alternative<SessionUnset>(none.session_gap));
    EXPECT_FALSE(none.reset_on_back);
    // The durations come out in seconds: 90s as 90 and 1m as 60. "-0s" parses to 0, so it passes
    // as a min_backwards_jump, which reset_state requires to be given.
    const tamsel::ClockRules gap = spec::check_clock(
        read(R"("clock":"t","halflife":"1h","max_dclock":"90s","session":"q","session_gap":"1m",)"
             R"("on_clock_reset":"reset_state","min_backwards_jump":"-0s")"));
    EXPECT_EQ(gap.max_dclock, 90.0);
    // An assertion that stops the test, because the get on the next line would throw on another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<tamsel::SessionGap>(gap.session_gap));
    EXPECT_EQ(std::get<tamsel::SessionGap>(gap.session_gap).value, 60.0);
    EXPECT_TRUE(gap.reset_on_back);
    EXPECT_TRUE(std::holds_alternative<SessionReset>(
        spec::check_clock(read(kHl + R"(,"session":"q","session_gap":"reset")")).session_gap));
    // A gap of 0 is still a gap that was given, so it is held as a span and not as unset.
    EXPECT_TRUE(std::holds_alternative<tamsel::SessionGap>(
        spec::check_clock(read(kHl + R"(,"session":"q","session_gap":0)")).session_gap));
    // A session column normally requires session_gap, but here the group is closed at the session
    // change, so the gap may be left out and stays unset.
    EXPECT_TRUE(std::holds_alternative<SessionUnset>(
        spec::check_clock(read(kHl + R"(,"session":"q","group_close":"session")")).session_gap));

    // The words are compared exactly. "Monotone" matches neither function, and both answer false
    // without refusing it; the message about an unknown word comes from the rules.
    EXPECT_TRUE(spec::closes_monotone(read(R"("group_close":"monotone")")));
    EXPECT_FALSE(spec::closes_monotone(read(R"("group_close":"Monotone")")));
    EXPECT_FALSE(spec::closes_by_session(read(R"("group_close":"Monotone")")));
    EXPECT_TRUE(spec::closes_by_session(read(R"("group_close":"session")")));
}

// The settings in clock units come from the declarations' span forms; the
// table is the one the clock rules and spec_clock_fields() have always used.
TEST(SpecClock, ClockUnitFieldsFromTheDeclarations) {
    using Names = std::vector<std::string_view>;
    // The "*" row holds the settings of the spec itself, and the others follow by kind, with the
    // names in declaration order. A kind without such a setting, for example sgd, has no row. A
    // new option in clock units has to be added here as well, or the comparison below fails.
    const std::vector<std::pair<std::string_view, Names>> want = {
        {"*", {"halflife", "max_dclock", "min_backwards_jump", "session_gap", "label_delay"}},
        {"ew_ridge", {"long_halflife", "solve_every", "window"}},
        {"lasso", {"select_halflife", "solve_every", "window"}},
        {"kalman", {"coef_halflife", "revert_halflife"}},
        {"huber", {"solve_every"}},
        {"quantile", {"solve_every"}},
        {"ew_cov", {"window"}},
        {"holt", {"level_halflife", "trend_halflife"}},
        {"ew_class", {"window"}},
        {"marginal", {"window"}},
    };
    const auto& got = spec::clock_unit_fields();
    // The sizes are compared first and stop the test on a difference, since the loop reads both
    // lists by the same index.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].first);
        EXPECT_EQ(got[i].names, want[i].second) << want[i].first;
    }
}

// Every clock-unit setting a spec gives, its own before its model's, each
// element of a list on its own, the session gap only when it is a span.
TEST(SpecClock, DurationSettingsInDeclarationOrder) {
    // Reduces the settings to their names, because this test is about which ones are listed and in
    // what order. A list gives its name once for each element.
    const auto names = [](const std::string& json) {
        std::vector<std::string> out;
        for (const ClockSetting& c : spec::duration_settings(Spec::from_json(json))) out.push_back(c.name);
        return out;
    };
    using V = std::vector<std::string>;
    // The JSON puts label_delay before halflife, yet halflife comes first, so the order is that of
    // the declarations and not of the input. Each two-element list appears twice. A session_gap of
    // "reset" is not a length of time and is left out, which makes six names from five settings
    // that are spans.
    EXPECT_EQ(names(spec(R"({"type":"kalman","coef_halflife":[1,"1h"],"revert_halflife":5})",
                         R"("label_delay":2,"halflife":[3,4],"session_gap":"reset")")),
              (V{"halflife", "halflife", "label_delay", "coef_halflife", "coef_halflife", "revert_halflife"}));
    // Here session_gap is 0, which is a span, so it is listed. The three model settings come back
    // in declaration order although the JSON starts with window.
    EXPECT_EQ(names(spec(R"({"type":"ew_ridge","window":9,"solve_every":1,"long_halflife":2})",
                         R"("session_gap":0)")),
              (V{"session_gap", "long_halflife", "solve_every", "window"}));
    // An infinite value is listed like any other; it is passed over later, when the form is
    // decided.
    EXPECT_EQ(names(spec(R"({"type":"holt","trend_halflife":"inf"})")), (V{"trend_halflife"}));
    // Nothing is set in clock units, so the list is empty and absent settings leave no
    // placeholder.
    EXPECT_EQ(names(spec(R"({"type":"sgd"})")), V{});
}

}  // namespace
}  // namespace tamsel::grelt
