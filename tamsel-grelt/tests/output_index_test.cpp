// A spec's output index: the field names of every kind in column order, the
// kinds, tags and dtypes of the entries, where each reads its values, the
// JSON form, and the refusal of two fields with one name.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "checked_spec.hpp"
#include "core/base/error.hpp"
#include "grelt/bank/output/index_json.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {
namespace {

using Names = std::vector<std::string>;

using tamsel::testing::checked_spec;

// A spec of model `model` named s, with `rest` (targets, features, decay ...).
std::string spec(const std::string& model, const std::string& rest) {
    // Plain concatenation: model must be a complete JSON object, and rest must be bare key-value
    // pairs without a leading comma or a closing brace. The fixed name s is what the refusal
    // messages further down quote.
    return R"({"name":"s","model":)" + model + "," + rest + "}";
}

// Cases extend this tail by appending a comma and more keys. It holds a single half-life, so the
// field names built from it carry no @h label.
const std::string kYab = R"("targets":["y"],"features":["a","b"],"halflife":10)";
// The same tail without targets, for kinds that describe the features themselves.
const std::string kAb = R"("features":["a","b"],"halflife":10)";

// The bookkeeping fields of one instance with label L.
Names kept(const std::string& l, bool coef, bool support = false) {
    // These three lead the block in this order and the label goes at the end of each name:
    // kept("@h10", true) gives n_eff@h10, settled_frac@h10, withheld_reason@h10, coef@h10.
    Names out{"n_eff" + l, "settled_frac" + l, "withheld_reason" + l};
    // The ew_cov, corrchange and bocpd cases pass false here, as their expected lists have no
    // coefficient column.
    if (coef) out.push_back("coef" + l);
    // Only the ew_ridge cases ask for this field, and it comes after coef.
    if (support) out.push_back("support_coef" + l);
    return out;
}

// Joins the parts in the order given, without sorting or dropping repeats, because the comparison
// with the real field list depends on both order and count.
Names cat(std::initializer_list<Names> parts) {
    Names out;
    for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One spec and its complete, ordered list of output names; a missing, extra or moved field fails
// the case.
struct NamesCase {
    std::string json;
    Names fields;
};

// Each case obtains the names by two routes, output_fields and the entries of output_index, and
// holds both to the same literal list. A change to the order or naming in one route alone
// therefore shows up here.
TEST(OutputIndex, FieldNamesOfEveryKind) {
    // A grid label appears where an axis has several values. With ridges 0.1 and 1, feature sets p
    // and q and targets y and z, there are 2 targets x 4 slots = 8 positions, each giving a pred
    // and a resid name, so 16 names precede the single bookkeeping block. Two half-lives instead
    // repeat the whole block, once with @h10 and once with @h20.
    const NamesCase cases[] = {
        // ew_ridge: a halflife grid repeats the instance block with its label.
        {spec(R"({"type":"ew_ridge"})", R"("targets":["y"],"features":["a","b"],"halflife":[10,20])"),
         cat({{"pred_y@h10", "resid_y@h10"}, kept("@h10", true, true), {"pred_y@h20", "resid_y@h20"},
              kept("@h20", true, true)})},
        // Duration halflives label with their text.
        {spec(R"({"type":"ew_ridge"})",
              R"("targets":["y"],"features":["a"],"clock":"t","max_dclock":"1d","halflife":["1h","90m"])"),
         cat({{"pred_y@h1h", "resid_y@h1h"}, kept("@h1h", true, true), {"pred_y@h90m", "resid_y@h90m"},
              kept("@h90m", true, true)})},
        // pred and resid alternate per (target, slot); slots set-major.
        {spec(R"({"type":"ew_ridge","ridge":[0.1,1],"feature_sets":[["p",["a"]],["q",["b"]]]})",
              R"("targets":["y","z"],"features":["a","b"],"lam":0.99)"),
         cat({{"pred_y__p_r0.1", "resid_y__p_r0.1", "pred_y__p_r1", "resid_y__p_r1", "pred_y__q_r0.1",
               "resid_y__q_r0.1", "pred_y__q_r1", "resid_y__q_r1", "pred_z__p_r0.1", "resid_z__p_r0.1",
               "pred_z__p_r1", "resid_z__p_r1", "pred_z__q_r0.1", "resid_z__q_r0.1", "pred_z__q_r1",
               "resid_z__q_r1"},
              kept("", true, true)})},
        // Every diagnostic, in its fixed order; selected and averaged after all instances.
        {spec(R"({"type":"ew_ridge","ridge":[1,2]})",
              R"("targets":["y"],"features":["a"],"halflife":5,"emit_error_inflation":true,)"
              R"("emit_sigma":true,"emit_resid_z":true,"conformal":0.9,"emit_metrics":true,)"
              R"("resid_quantiles":[0.5,1e-7],"emit_autocorr":true,"emit_drift":true,"emit_selected":true,)"
              R"("emit_averaged":true)"),
         cat({{"pred_y__r1", "resid_y__r1", "pred_y__r2", "resid_y__r2", "error_inflation_y__r1",
               "error_inflation_y__r2", "sigma_y__r1", "sigma_y__r2", "resid_z_y__r1", "resid_z_y__r2",
               "lo_y__r1", "lo_y__r2", "hi_y__r1", "hi_y__r2", "coverage_y__r1", "coverage_y__r2", "ic_y__r1",
               "ic_y__r2", "r2_y__r1", "r2_y__r2", "hit_rate_y__r1", "hit_rate_y__r2", "absresid_q0.5_y__r1",
               "absresid_q0.5_y__r2", "absresid_q1e-7_y__r1", "absresid_q1e-7_y__r2", "autocorr_y__r1",
               "autocorr_y__r2", "drift_y__r1", "drift_y__r2"},
              kept("", true, true),
              {"pred_y__selected", "selected_y", "pred_y__averaged"}})},
        // lasso: every path value labelled, lam_selected after each instance's coef, no support_coef.
        {spec(R"({"type":"lasso","lasso_path":[0.5,1e-8]})",
              R"("targets":["y","z"],"features":["a"],"halflife":[3,4])"),
         cat({{"pred_y__l0.5@h3", "resid_y__l0.5@h3", "pred_y__l1e-8@h3", "resid_y__l1e-8@h3",
               "pred_z__l0.5@h3", "resid_z__l0.5@h3", "pred_z__l1e-8@h3", "resid_z__l1e-8@h3"},
              kept("@h3", true),
              {"lam_selected_y@h3", "lam_selected_z@h3"},
              {"pred_y__l0.5@h4", "resid_y__l0.5@h4", "pred_y__l1e-8@h4", "resid_y__l1e-8@h4",
               "pred_z__l0.5@h4", "resid_z__l0.5@h4", "pred_z__l1e-8@h4", "resid_z__l1e-8@h4"},
              kept("@h4", true),
              {"lam_selected_y@h4", "lam_selected_z@h4"}})},
        {spec(R"({"type":"kalman","coef_halflife":50})", kYab), cat({{"pred_y", "resid_y"}, kept("", true)})},
        {spec(R"({"type":"huber"})", kYab + R"(,"emit_drift":true)"),
         cat({{"pred_y", "resid_y", "drift_y"}, kept("", true)})},
        {spec(R"({"type":"quantile","quantile":0.3})", kYab), cat({{"pred_y", "resid_y"}, kept("", true)})},
        {spec(R"({"type":"ftrl"})", kYab), cat({{"pred_y", "resid_y"}, kept("", true)})},
        {spec(R"({"type":"sgd"})", kYab), cat({{"pred_y", "resid_y"}, kept("", true)})},
        {spec(R"({"type":"pa"})", kYab), cat({{"pred_y", "resid_y"}, kept("", true)})},
        {spec(R"({"type":"rls"})", kYab + R"(,"emit_averaged":true)"),
         cat({{"pred_y", "resid_y"}, kept("", true), {"pred_y__averaged"}})},
        {spec(R"({"type":"holt"})", R"("targets":["p","q"],"features":[],"halflife":20)"),
         cat({{"pred_p", "resid_p", "pred_q", "resid_q"}, kept("", true)})},
        {spec(R"({"type":"ew_cov"})", kAb),
         cat({{"mean_a", "mean_b", "std_a", "std_b", "corr_a_b"}, kept("", false)})},
        {spec(R"({"type":"ew_cov","stats":["partial_corr","lagcorr","mahal"],"lags":[2],"mahal_quantiles":[0.9],)"
              R"("pca":1,"precision_prior":1})",
              kAb),
         cat({{"pcorr_a_b", "lagcorr_a_a_l2", "lagcorr_a_b_l2", "lagcorr_b_a_l2", "lagcorr_b_b_l2", "mahal",
               "mahal_q0.9", "pc0_var", "pc0_share", "pc0_a", "pc0_b", "pc0_score"},
              kept("", false)})},
        {spec(R"({"type":"deco"})", R"("features":["a","b"],"halflife":[5,6])"),
         cat({{"u@h5", "rho@h5", "logl@h5"}, kept("@h5", true), {"u@h6", "rho@h6", "logl@h6"}, kept("@h6", true)})},
        {spec(R"({"type":"deco","blocks":[["x",["a","b"]],["w",["c","d"]]]})",
              R"("features":["a","b","c","d"],"halflife":5)"),
         cat({{"u_x", "u_w", "u_x_w", "rho_x", "rho_w", "rho_x_w", "logl"}, kept("", true)})},
        {spec(R"({"type":"corrchange","span_rows":20})", R"("features":["a","b"])"),
         cat({{"stat", "crit", "flag", "since_flag"}, kept("", false)})},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1})", kAb),
         cat({{"p_0", "p_1", "p1_0", "p1_1", "state", "loglik"}, kept("", true)})},
        {spec(R"({"type":"bocpd"})", R"("features":["a","b"])"),
         cat({{"p_change", "run_mode", "run_mean", "pred_a", "pred_b", "logscore"}, kept("", false)})},
        // seqtest: per target, no decay and no bookkeeping.
        {spec(R"({"type":"seqtest","a":"m1","b":"m2"})", R"("targets":["y","z"],"features":[])"),
         {"log_e_a_y", "log_e_b_y", "wins_a_y", "wins_b_y", "log_e_a_z", "log_e_b_z", "wins_a_z", "wins_b_z"}},
        {spec(R"({"type":"seqtest"})", R"("targets":["y"],"features":[])"), {"log_e_pos_y", "log_e_neg_y", "n_pos_y", "n_neg_y"}},
        {spec(R"({"type":"kmeans","k":2})", kAb), cat({{"cluster", "dist", "dist2"}, kept("", true)})},
        {spec(R"({"type":"micro","eps":0.5})", R"("features":["a","b"],"lam":0.9)"),
         cat({{"cluster", "dist", "micro", "outlier", "n_clusters", "n_micro"}, kept("", true)})},
        {spec(R"({"type":"ew_class","classes":["up","down"],"precision_prior":1})", kYab),
         cat({{"class", "p_up", "p_down"}, kept("", true)})},
        // marginal and rcov: one n_eff per instance and nothing else.
        {spec(R"({"type":"marginal"})", R"("targets":["y"],"features":["a"],"halflife":[1,2])"),
         {"n_eff@h1", "n_eff@h2"}},
        {spec(R"({"type":"rcov","block_rows":50})", R"("features":["a","b"],"group":"g","group_close":"monotone")"), {"n_eff"}},
    };
    // Keyed by the kind's type name, so several cases of one kind fill one key; just the number of
    // keys is read at the end.
    std::map<std::string, int> kinds_seen;
    for (const NamesCase& c : cases) {
        const Spec s = checked_spec(c.json);
        ++kinds_seen[std::string(s.model.type_name())];
        // A mismatch does not stop the loop, and the JSON text printed with it tells which case
        // failed.
        EXPECT_EQ(output_fields(s), c.fields) << c.json;
        // Collected in index order, so this checks the position of each entry as well as its name.
        Names from_index;
        for (const kinds::OutputEntry& e : output_index(s)) from_index.push_back(e.field);
        EXPECT_EQ(from_index, c.fields) << c.json;
    }
    // Ties the table to the set of model kinds: the cases name 21 distinct ones, and a kind added
    // to ModelKind without a case here makes the sizes differ.
    EXPECT_EQ(kinds_seen.size(), ModelKind::count);
}

// Gives lookup by name to tests that examine single entries. The map sorts by name, so column
// order is lost, and tests that care about order use the index vector directly.
std::map<std::string, kinds::OutputEntry> by_field(const Spec& s) {
    std::map<std::string, kinds::OutputEntry> out;
    // emplace keeps the first entry of a name and ignores a later one, so this helper would not
    // reveal a duplicate; the last test in the file covers that.
    for (const kinds::OutputEntry& e : output_index(s)) out.emplace(e.field, e);
    return out;
}

// The fields listed per case are a sample, not the full output. For each, the entry's kind and
// dtype are compared with literals, and the dtype also with what its source implies.
TEST(OutputIndex, KindsAndDtypes) {
    // The kind names a family and need not match the start of the field name: p_0 and p_1 share
    // the kind p, while pcorr_a_b has the kind partial_corr.
    struct Field {
        std::string field;
        std::string kind;
        std::string dtype;
    };
    struct Case {
        std::string json;
        std::vector<Field> fields;
    };
    // The samples show that a dtype cannot be derived from the kind alone. For bocpd, run_mode and
    // run_mean share the kind run, yet one is i64 and the other f64; cluster is i32 for kmeans and
    // i64 for micro.
    const Case cases[] = {
        {spec(R"({"type":"ew_ridge","ridge":[1,2]})",
              kYab + R"(,"emit_drift":true,"emit_selected":true,"emit_averaged":true,"resid_quantiles":[0.5])"),
         {{"pred_y__r1", "pred", "f64"},
          {"drift_y__r2", "drift", "bool"},
          {"absresid_q0.5_y__r1", "absresid_q", "f64"},
          {"n_eff", "n_eff", "f64"},
          {"settled_frac", "settled_frac", "f64"},
          {"withheld_reason", "withheld_reason", "enum"},
          {"coef", "coef", "list[f64]"},
          {"support_coef", "support_coef", "list[f64]"},
          {"pred_y__selected", "pred_selected", "f64"},
          {"selected_y", "selected", "str"},
          {"pred_y__averaged", "pred_averaged", "f64"}}},
        {spec(R"({"type":"lasso","lasso_path":[1]})", kYab), {{"lam_selected_y", "lam_selected", "f64"}}},
        {spec(R"({"type":"hmm","k":2,"precision_prior":1})", kAb),
         {{"p_0", "p", "f64"}, {"p_1", "p", "f64"}, {"p1_0", "p1", "f64"}, {"p1_1", "p1", "f64"},
          {"state", "state", "i32"}, {"loglik", "loglik", "f64"}}},
        {spec(R"({"type":"bocpd"})", R"("features":["a","b"])"),
         {{"p_change", "p", "f64"}, {"run_mode", "run", "i64"}, {"run_mean", "run", "f64"},
          {"pred_a", "pred", "f64"}, {"logscore", "logscore", "f64"}}},
        {spec(R"({"type":"corrchange","span_rows":20})", R"("features":["a","b"])"),
         {{"stat", "stat", "f64"}, {"crit", "crit", "f64"}, {"flag", "flag", "bool"},
          {"since_flag", "since_flag", "i64"}}},
        {spec(R"({"type":"deco","blocks":[["x",["a","c"]],["w",["b","d"]]]})", R"("features":["a","b","c","d"],"halflife":10)"),
         {{"u_x_w", "u", "f64"}, {"rho_w", "rho", "f64"}, {"logl", "logl", "f64"}}},
        {spec(R"({"type":"kmeans","k":2})", kAb), {{"cluster", "cluster", "i32"}, {"dist2", "dist2", "f64"}}},
        {spec(R"({"type":"micro","eps":1})", kAb),
         {{"cluster", "cluster", "i64"}, {"micro", "micro", "i64"}, {"outlier", "outlier", "bool"},
          {"n_clusters", "n_clusters", "i32"}, {"n_micro", "n_micro", "i32"}}},
        {spec(R"({"type":"ew_class","classes":["up","down"],"precision_prior":1})", kYab),
         {{"class", "class", "str"}, {"p_down", "p", "f64"}}},
        {spec(R"({"type":"ew_cov","stats":["partial_corr","lagcorr","std"],"lags":[1],"precision_prior":1})",
              kAb),
         {{"pcorr_a_b", "partial_corr", "f64"}, {"lagcorr_b_a_l1", "lagcorr", "f64"}, {"std_b", "std", "f64"}}},
        {spec(R"({"type":"seqtest"})", R"("targets":["y"],"features":[])"), {{"n_neg_y", "n_neg", "f64"}}},
        {spec(R"({"type":"marginal"})", kYab), {{"n_eff", "n_eff", "f64"}}},
    };
    for (const Case& c : cases) {
        // Built once per case and then used for all of its sampled fields.
        const auto index = by_field(checked_spec(c.json));
        for (const Field& f : c.fields) {
            // This must end the test on a missing name, because the at call below would throw
            // without saying which spec was involved.
            ASSERT_TRUE(index.contains(f.field)) << c.json << " " << f.field;
            const kinds::OutputEntry& e = index.at(f.field);
            EXPECT_EQ(e.kind, f.kind) << f.field;
            EXPECT_EQ(kinds::dtype_name(e.dtype), f.dtype) << f.field;
            // The entry stores its dtype beside its source, and the two must agree: this catches
            // an entry whose declared type differs from the type its source delivers, even if the
            // literal above were adjusted to match.
            EXPECT_EQ(e.dtype, kinds::field_dtype(e.source)) << f.field;
        }
    }
}

// Tags are optional values, and nullopt means that the tag does not apply to the field. The checks
// on absent tags matter as much as the others, since they stop a tag from spreading to fields it
// does not describe.
TEST(OutputIndex, TagsOfTheEntries) {
    // Stands for no decay at all, which is distinct from an absent half-life tag.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto ridge = by_field(checked_spec(spec(
        R"({"type":"ew_ridge","ridge":[0.1,1],"feature_sets":[["p",["a"]],["q",["b"]]]})",
        R"("targets":["y"],"features":["a","b"],"halflife":[10,20],"emit_selected":true,"resid_quantiles":[0.25])")));
    // This field takes the second value on each grid axis: set q, ridge 1 and half-life 20. A tag
    // that stayed at the first value of its axis would fail here.
    const kinds::OutputEntry& pred = ridge.at("pred_y__q_r1@h20");
    EXPECT_EQ(pred.target, "y");
    EXPECT_EQ(pred.ridge, 1.0);
    EXPECT_EQ(pred.feature_set, "q");
    EXPECT_EQ(pred.halflife, 20.0);
    // The decay was given as a half-life, so lam stays empty; the two are not converted into one
    // another.
    EXPECT_EQ(pred.lam, std::nullopt);
    // Despite the similar names, lam is the decay factor and lambda a value of the lasso path, so
    // a ridge field has no lambda.
    EXPECT_EQ(pred.lambda, std::nullopt);
    EXPECT_EQ(pred.columns, std::nullopt);
    // A residual quantile carries its own level in addition to the tags of the grid position it
    // belongs to.
    EXPECT_EQ(ridge.at("absresid_q0.25_y__p_r0.1@h10").quantile, 0.25);
    EXPECT_EQ(ridge.at("absresid_q0.25_y__p_r0.1@h10").feature_set, "p");
    // settled_frac and withheld_reason carry the decay, support_coef nothing.
    EXPECT_EQ(ridge.at("settled_frac@h20").halflife, 20.0);
    EXPECT_EQ(ridge.at("withheld_reason@h10").halflife, 10.0);
    EXPECT_EQ(ridge.at("coef@h10").halflife, 10.0);
    // The entry has no decay tag although its name ends in @h10. The instance is still recorded in
    // the last member of the source: 0 for half-life 10 and 1 for half-life 20.
    const kinds::OutputEntry& support = ridge.at("support_coef@h10");
    EXPECT_EQ(support.halflife, std::nullopt);
    EXPECT_EQ(support.target, std::nullopt);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments; the comparisons with Names of several columns need them too.
    EXPECT_EQ(support.source, (kinds::OutputSource{kinds::Source::SupportCoef, 0, 0}));
    EXPECT_EQ(ridge.at("support_coef@h20").source, (kinds::OutputSource{kinds::Source::SupportCoef, 0, 1}));
    // The selected fields carry the target and nothing else.
    const kinds::OutputEntry& selected = ridge.at("selected_y");
    EXPECT_EQ(selected.target, "y");
    // One selected field covers the whole grid of a target, so no single half-life or ridge
    // describes it.
    EXPECT_EQ(selected.halflife, std::nullopt);
    EXPECT_EQ(selected.ridge, std::nullopt);

    const auto lasso = by_field(checked_spec(spec(R"({"type":"lasso","lasso_path":[0.5,0.25]})",
                                             R"("targets":["y"],"features":["a"],"lam":0.97)")));
    // Here the decay is given as lam, the reverse of the ridge spec above: lam holds 0.97, the
    // half-life is empty, and lambda holds the path value from the label.
    EXPECT_EQ(lasso.at("pred_y__l0.25").lambda, 0.25);
    EXPECT_EQ(lasso.at("pred_y__l0.25").lam, 0.97);
    EXPECT_EQ(lasso.at("pred_y__l0.25").halflife, std::nullopt);
    EXPECT_EQ(lasso.at("lam_selected_y").lam, 0.97);
    // There is one such field per target for the whole path of 0.5 and 0.25, so it keeps the decay
    // but has no lambda of its own.
    EXPECT_EQ(lasso.at("lam_selected_y").lambda, std::nullopt);

    // Kinds without a decay setting carry an infinite half-life.
    const auto rcov = by_field(checked_spec(spec(R"({"type":"rcov","block_rows":50})",
                                            R"("features":["a"],"group":"g","group_close":"monotone")")));
    EXPECT_EQ(rcov.at("n_eff").halflife, kInf);

    const auto cov = by_field(checked_spec(spec(
        R"({"type":"ew_cov","stats":["mahal","lagcorr"],"lags":[4],"mahal_quantiles":[0.5],"precision_prior":1,"pca":1})",
        kAb)));
    // The number after l in the name is the lag, here 4.
    EXPECT_EQ(cov.at("lagcorr_b_a_l4").lag, 4u);
    // The columns follow the order in the name. The pair is directed: lagcorr_a_b and lagcorr_b_a
    // are separate outputs, so swapping the two would describe the wrong one.
    EXPECT_EQ(cov.at("lagcorr_b_a_l4").columns, (Names{"b", "a"}));
    // A statistic over the whole feature vector lists each feature.
    EXPECT_EQ(cov.at("mahal").columns, (Names{"a", "b"}));
    EXPECT_EQ(cov.at("mahal_q0.5").quantile, 0.5);
    EXPECT_EQ(cov.at("mahal_q0.5").kind, "mahal_q");
    // A loading belongs to one feature and lists just that one, whereas the score of the same
    // component, checked below, lists both.
    EXPECT_EQ(cov.at("pc0_b").columns, Names{"b"});
    EXPECT_EQ(cov.at("pc0_b").kind, "pc_loading");
    EXPECT_EQ(cov.at("pc0_score").columns, (Names{"a", "b"}));
    EXPECT_EQ(cov.at("mahal").lag, std::nullopt);
    EXPECT_EQ(cov.at("mahal").halflife, 10.0);

    // deco: a block's fields describe its features, a pair's both blocks', logl every feature.
    const auto deco = by_field(checked_spec(spec(R"({"type":"deco","blocks":[["x",["c","a"]],["w",["b","d"]]]})",
                                            R"("features":["a","b","c","d"],"halflife":5)")));
    // Block x is declared as c, a while the features run a, b, c, d. The tag keeps the order of
    // the block, which this deliberately unsorted spec makes visible.
    EXPECT_EQ(deco.at("u_x").columns, (Names{"c", "a"}));
    EXPECT_EQ(deco.at("rho_w").columns, (Names{"b", "d"}));
    // The pair appends the second block to the first, giving c, a and then b, d, without sorting.
    EXPECT_EQ(deco.at("u_x_w").columns, (Names{"c", "a", "b", "d"}));
    EXPECT_EQ(deco.at("rho_x_w").columns, (Names{"c", "a", "b", "d"}));
    // This one follows the feature list of the spec and not the order of the blocks.
    EXPECT_EQ(deco.at("logl").columns, (Names{"a", "b", "c", "d"}));
    EXPECT_EQ(deco.at("coef").columns, std::nullopt);

    const auto classes =
        by_field(checked_spec(spec(R"({"type":"ew_class","classes":["up","down"],"precision_prior":1})",
                                   R"("targets":["lbl"],"features":["a","b"],"halflife":3)")));
    // The label column and the features are tagged on each class output. The instance's
    // bookkeeping field n_eff, checked after the loop, has no target.
    for (const char* f : {"class", "p_up", "p_down"}) {
        EXPECT_EQ(classes.at(f).target, "lbl") << f;
        EXPECT_EQ(classes.at(f).columns, (Names{"a", "b"})) << f;
    }
    EXPECT_EQ(classes.at("n_eff").target, std::nullopt);

    const auto seq = by_field(checked_spec(spec(R"({"type":"seqtest"})", R"("targets":["y"],"features":[])")));
    EXPECT_EQ(seq.at("log_e_pos_y").target, "y");
    // A seqtest entry has no half-life tag at all, unlike the rcov entry above, whose tag is
    // present and infinite.
    EXPECT_EQ(seq.at("log_e_pos_y").halflife, std::nullopt);
    EXPECT_EQ(seq.at("log_e_pos_y").columns, std::nullopt);
}

// The values of one source kind, in index order.
std::vector<kinds::OutputSource> sources(const std::vector<kinds::OutputEntry>& index, kinds::Source kind) {
    // Filtering keeps the index order, so element k of the result is the k-th field of that kind
    // among the output columns. The numbering checks below rest on this.
    std::vector<kinds::OutputSource> out;
    for (const kinds::OutputEntry& e : index)
        if (e.source.kind == kind) out.push_back(e.source);
    return out;
}

// A source tells where in the row's buffers a field finds its value. These checks pin that
// numbering family by family, since a wrong index would show a correct name over another field's
// number.
TEST(OutputIndex, SourcesNumberTheRowBuffers) {
    // 2 decays x 2 targets x 3 slots: the grid fields come decay-major,
    // target, then slot, so the k-th of a family reads position k.
    const auto index = output_index(checked_spec(spec(
        R"({"type":"lasso","lasso_path":[3,2,1]})",
        R"("targets":["y","z"],"features":["a"],"halflife":[4,8],"emit_metrics":true,"conformal":0.8,)"
        R"("resid_quantiles":[0.5,0.75,0.9],"emit_sigma":true)")));
    // Decays, targets and slots, so 12 positions per family. A position is (decay x 2 + target) x
    // 3 + slot: the second decay, first target and third slot give (1 x 2 + 0) x 3 + 2 = 8.
    const std::size_t d = 2, t = 2, n = 3;
    for (kinds::Source kind : {kinds::Source::Pred, kinds::Source::Resid, kinds::Source::Sigma}) {
        const auto got = sources(index, kind);
        // The size has to be asserted first, because the loop runs over what was found and would
        // pass on an empty result.
        ASSERT_EQ(got.size(), d * t * n);
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].index, k);
    }
    // Metric and conformal fields: every which of one instance before the next instance.
    for (kinds::Source kind : {kinds::Source::Metric, kinds::Source::ConformalBound}) {
        const auto got = sources(index, kind);
        ASSERT_EQ(got.size(), 3 * d * t * n);
        for (std::size_t k = 0; k < got.size(); ++k) {
            // Six cells form one which, and three of those form an instance of 18. For k = 25 the
            // instance is 25 / 18 = 1, which is (25 / 6) % 3 = 1 and the cell is 25 % 6 = 1, so
            // the expected index is 1 x 6 + 1 = 7.
            const std::size_t instance = k / (3 * t * n), which = (k / (t * n)) % 3, cell = k % (t * n);
            EXPECT_EQ(got[k], (kinds::OutputSource{kind, which, instance * t * n + cell})) << k;
        }
    }
    // Quantile q of position i reads q x D x T x S + i.
    const auto quantiles = sources(index, kinds::Source::ResidQuantile);
    ASSERT_EQ(quantiles.size(), 3 * d * t * n);
    for (std::size_t k = 0; k < quantiles.size(); ++k) {
        // Column order and buffer order differ here: fields go through the quantiles within an
        // instance, while the buffer holds all positions of one quantile before the next. For k =
        // 25 the instance, q and cell are each 1, so the index is 1 x 12 + 1 x 6 + 1 = 19.
        const std::size_t instance = k / (3 * t * n), q = (k / (t * n)) % 3, cell = k % (t * n);
        EXPECT_EQ(quantiles[k].index, q * d * t * n + instance * t * n + cell) << k;
    }
    const auto lam = sources(index, kinds::Source::LamSelected);
    // One value per decay and target with no slot axis, so four sources numbered 0 to 3.
    ASSERT_EQ(lam.size(), d * t);
    for (std::size_t k = 0; k < lam.size(); ++k) EXPECT_EQ(lam[k].index, k);
    // These exist once per decay, whatever the number of targets and slots, so the index is simply
    // the instance.
    for (kinds::Source kind : {kinds::Source::NEff, kinds::Source::Coef, kinds::Source::SettledFrac, kinds::Source::WithheldReason}) {
        const auto got = sources(index, kind);
        // Asserted, since the two lines below read elements 0 and 1 directly.
        ASSERT_EQ(got.size(), d);
        EXPECT_EQ(got[0].index, 0u);
        EXPECT_EQ(got[1].index, 1u);
    }

    // Model values: instance x N + position, N the row's width.
    const auto hmm = output_index(checked_spec(spec(R"({"type":"hmm","k":3,"precision_prior":1})",
                                                R"("features":["a"],"halflife":[4,8,16])")));
    // Both value kinds are gathered into one list because they share a single numbering: an
    // integer output takes a position among the doubles and does not start a count of its own.
    std::vector<std::uint64_t> values;
    for (const kinds::OutputEntry& e : hmm)
        if (e.source.kind == kinds::Source::Value || e.source.kind == kinds::Source::Int32Value) values.push_back(e.source.index);
    // With k = 3 a row has three p, three p1, the state and loglik, so N = 8, and the three
    // half-lives make 24 values. The state of the second instance is therefore at 1 x 8 + 6 = 14.
    ASSERT_EQ(values.size(), 3u * 8u);
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(values[k], k);

    const auto seq =
        output_index(checked_spec(spec(R"({"type":"seqtest"})", R"("targets":["y","z","w"],"features":[])")));
    // Without bookkeeping fields each entry is a model value, so the whole index can be checked
    // without filtering. With four fields per target, the first field of z has index 4.
    for (std::size_t k = 0; k < seq.size(); ++k) EXPECT_EQ(seq[k].source, (kinds::OutputSource{kinds::Source::Value, 0, k}));

    const auto chosen = output_index(checked_spec(spec(
        R"({"type":"ew_ridge","ridge":[1,2]})",
        R"("targets":["y","z"],"features":["a"],"halflife":5,"emit_selected":true,"emit_averaged":true)")));
    // The two ridge values do not enter these indices: there is one entry per target, and the last
    // member is the target's position.
    EXPECT_EQ(sources(chosen, kinds::Source::SelectedLabel),
              (std::vector<kinds::OutputSource>{{kinds::Source::SelectedLabel, 0, 0}, {kinds::Source::SelectedLabel, 0, 1}}));
    EXPECT_EQ(sources(chosen, kinds::Source::AveragedPred),
              (std::vector<kinds::OutputSource>{{kinds::Source::AveragedPred, 0, 0}, {kinds::Source::AveragedPred, 0, 1}}));
}

// Compares the text exactly, so the order of the keys, the absence of spaces and the formatting of
// numbers are all part of what is fixed here.
TEST(OutputIndex, JsonForm) {
    // Compact; a lag key only with a lag; absent and infinite values null.
    const Spec cov = checked_spec(spec(R"({"type":"ew_cov","stats":["lagcorr"],"lags":[1]})",
                                  R"("features":["a"],"halflife":"inf")"));
    // JSON has no literal for infinity, so this infinite half-life becomes null, and a reader of
    // the text cannot tell it from an absent one. The single feature gives one lagged pair, a with
    // itself, followed by the three bookkeeping entries.
    EXPECT_EQ(output_index_json(output_index(cov)),
              R"([{"field":"lagcorr_a_a_l1","kind":"lagcorr","target":null,"halflife":null,"lam":null,)"
              R"("ridge":null,"feature_set":null,"lambda":null,"quantile":null,"lag":1,"columns":["a","a"],)"
              R"("dtype":"f64"},)"
              R"({"field":"n_eff","kind":"n_eff","target":null,"halflife":null,"lam":null,"ridge":null,)"
              R"("feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
              R"({"field":"settled_frac","kind":"settled_frac","target":null,"halflife":null,"lam":null,)"
              R"("ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
              R"({"field":"withheld_reason","kind":"withheld_reason","target":null,"halflife":null,"lam":null,)"
              R"("ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"enum"}])");
    // The set name contains a double quote, written with a backslash in the spec's JSON. It has to
    // be escaped again on output, or the resulting text would not parse.
    const Spec ridge = checked_spec(spec(R"({"type":"ew_ridge","feature_sets":[["s\"1",["a"]]]})",
                                    R"("targets":["y"],"features":["a"],"lam":0.5)"));
    const std::string json = output_index_json(output_index(ridge));
    // Cuts after the first closing brace, which leaves the opening bracket and the first entry;
    // this works because no value in that entry contains a brace. The feature set is tagged
    // although a lone set adds no label to the name, and the ridge of 1e-6 appears although the
    // spec gives none.
    EXPECT_EQ(json.substr(0, json.find('}') + 1),
              R"([{"field":"pred_y","kind":"pred","target":"y","halflife":null,"lam":0.5,"ridge":1e-6,)"
              R"("feature_set":"s\"1","lambda":null,"quantile":null,"columns":null,"dtype":"f64"})");
    // An empty index still gives a valid JSON array.
    EXPECT_EQ(output_index_json({}), "[]");
}

// Names are joined from parts, so different outputs can meet in one name. The check must refuse
// such a spec and name the clashing field in its message.
TEST(OutputIndex, TwoFieldsWithOneNameAreRefused) {
    // An empty message means that the spec is expected to be accepted.
    struct Case {
        std::string json;
        std::string message;
    };
    // The second set in the first case is needed: with one set alone the prediction would be plain
    // pred_y and would not clash. In the second case the pairs (a, b_c) and (a_b, c) both join to
    // corr_a_b_c. The last case is an ordinary spec, which shows that the check does not refuse
    // everything.
    const Case cases[] = {
        // A feature set named "selected" meets the selected prediction.
        {spec(R"({"type":"ew_ridge","feature_sets":[["selected",["a"]],["all",["a"]]]})",
              R"("targets":["y"],"features":["a"],"halflife":5,"emit_selected":true)"),
         "spec \"s\": two outputs render to the same field name \"pred_y__selected\"; rename a target or grid "
         "label to disambiguate"},
        // Two feature pairs that join to one name.
        {spec(R"({"type":"ew_cov","stats":["corr"]})", R"("features":["a","b_c","a_b","c"],"halflife":5)"),
         "spec \"s\": two outputs render to the same field name \"corr_a_b_c\"; rename a target or grid "
         "label to disambiguate"},
        {spec(R"({"type":"ew_ridge"})", R"("targets":["y"],"features":["a"],"halflife":5)"), ""},
    };
    for (const Case& c : cases) {
        // The spec itself passes the check; only the bank refuses it.
        const Spec s = checked_spec(c.json);
        // Stays empty when nothing is thrown, so one comparison at the end serves both the refused
        // and the accepted cases.
        std::string got;
        try {
            check_distinct_fields(s);
        } catch (const Refusal& e) {
            // Only a Refusal is turned into text; an exception of an unrelated type leaves the
            // loop and fails the test.
            got = e.message();
        }
        // The whole message is compared, including the spec name and the advice at its end, so
        // rewording it means changing the cases too.
        EXPECT_EQ(got, c.message) << c.json;
    }
}

}  // namespace
}  // namespace tamsel::grelt::bank
