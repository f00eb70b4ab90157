// The solved linear learners and the class model built from a spec: absent
// options at their defaults, given options carried through, and the few
// values construction derives from the spec itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/ewclass.hpp"
#include "core/ewridge.hpp"
#include "core/lasso.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kInf;

// Expected when a spec sets no max_rows_between_solves: the largest 32-bit unsigned value,
// 4294967295, rather than 0.
constexpr std::uint32_t kNoCap = std::numeric_limits<std::uint32_t>::max();

// The one instance of a checked spec over features a, b, c, halflife 10.
template <class K>
K built(const std::string& model, const std::string& rest = "", const std::string& targets = R"(["y","z"])") {
    // rest holds further fields of the spec itself, written without a leading comma; options of
    // the model go inside the model argument. An empty rest adds no comma, which keeps the JSON
    // valid.
    Spec s = Spec::from_json(R"({"name":"s","targets":)" + targets + R"(,"features":["a","b","c"],"halflife":10,)" +
                             R"("model":)" + model + (rest.empty() ? "" : "," + rest) + "}");
    kinds::check_spec(s);
    // One instance is expected even with two targets or several ridges, since those sit together
    // in one configuration.
    auto inst = kinds::build_instances(s);
    EXPECT_EQ(inst.size(), 1u);
    return kinds::get<K>(inst.front());
}

TEST(LinearBuild, EwRidgeDefaultsAndOptions) {
    const EwRidge m = built<EwRidge>(R"({"type":"ew_ridge"})");
    const EwRidgeCfg& d = *m.cfg;
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.n_targets, 2u);
    EXPECT_TRUE(d.add_intercept);
    EXPECT_EQ(d.ridge, std::vector<double>{1e-6});
    EXPECT_TRUE(d.feature_sets.empty());
    // Three features and the intercept make 4 coefficients, and the halflife of 10 gives 10 / 50 =
    // 0.2 for solve_every.
    EXPECT_EQ(d.min_periods, 4.0);  // without min_periods: one row per coefficient
    EXPECT_EQ(d.solve_every, 0.2);  // a fiftieth of the halflife
    EXPECT_EQ(d.max_rows_between_solves, kNoCap);
    EXPECT_EQ(d.gram_block_rows, 0u);
    EXPECT_FALSE(d.long_halflife.has_value());
    EXPECT_FALSE(d.window.has_value());
    EXPECT_FALSE(m.keep_factor);

    const EwRidge g = built<EwRidge>(
        R"({"type":"ew_ridge","ridge":[0.5,2],"feature_sets":[["p",["c","a"]],["q",["b"]]],"solve_every":3,)"
        R"("max_rows_between_solves":7,"gram_block_rows":5})",
        R"("min_periods":[6,9],"add_intercept":false,"emit_error_inflation":true)");
    const EwRidgeCfg& o = *g.cfg;
    EXPECT_EQ(o.ridge, (std::vector<double>{0.5, 2.0}));
    // Feature names become positions in the spec's features (a = 0, b = 1, c = 2), and a set keeps
    // its written order: "c","a" gives {2, 0}, not {0, 2}.
    EXPECT_EQ(o.feature_sets, (std::vector<FeatureSet>{{"p", {2, 0}}, {"q", {1}}}));
    EXPECT_FALSE(o.add_intercept);
    EXPECT_EQ(o.min_periods, 6.0);  // the smallest of the targets'
    EXPECT_EQ(o.solve_every, 3.0);
    EXPECT_EQ(o.max_rows_between_solves, 7u);
    EXPECT_EQ(o.gram_block_rows, 5u);
    // keep_factor sits on the model, not in its configuration; it was false above, where the spec
    // did not ask for emit_error_inflation.
    EXPECT_TRUE(g.keep_factor);
    // A bare number is taken as a list of one ridge.
    EXPECT_EQ(built<EwRidge>(R"({"type":"ew_ridge","ridge":0.25})").cfg->ridge, std::vector<double>{0.25});
}

TEST(LinearBuild, LassoDefaultsAndOptions) {
    // The configuration is copied out by value because the model holding it is a temporary that
    // ends with this statement.
    const LassoCfg d = built<Lasso>(R"({"type":"lasso","lasso_path":[1,0.5]})").cfg.get();
    EXPECT_EQ(d.lasso_path, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(d.l1_ratio, 1.0);
    EXPECT_EQ(d.max_cd_iters, 100u);
    EXPECT_EQ(d.cd_tol, 1e-10);
    EXPECT_EQ(d.max_rows_between_solves, kNoCap);
    EXPECT_FALSE(d.select_halflife.has_value());
    const LassoCfg o = built<Lasso>(R"({"type":"lasso","lasso_path":[1],"l1_ratio":0.5,"max_cd_iters":7,)"
                                    R"("cd_tol":1e-6,"max_rows_between_solves":9,"select_halflife":4})")
                           .cfg.get();
    EXPECT_EQ(o.l1_ratio, 0.5);
    EXPECT_EQ(o.max_cd_iters, 7u);
    EXPECT_EQ(o.cd_tol, 1e-6);
    EXPECT_EQ(o.max_rows_between_solves, 9u);
    // select_halflife is optional, so this comparison fails on an unset value as well as on a
    // wrong one.
    EXPECT_EQ(o.select_halflife, 4.0);
}

// The two robust kinds build one model; each has its own loss and band floor.
TEST(LinearBuild, HuberAndQuantileDefaultsAndOptions) {
    struct Case {
        std::string model;
        RobustLoss loss;
        double ridge, quantile_eps;
        std::uint32_t max_rows;
    };
    // An infinite huber_delta is written as the string "inf", since JSON has no number for it. The
    // floor quantile_eps is 0.001 for huber and 0.2 for quantile unless given. The last case sets
    // ridge to 0 and expects 0.0, so a given zero must not be mistaken for an absent option, which
    // would give 1e-6.
    const Case cases[] = {
        {R"({"type":"huber"})", {RobustLoss::Huber{1.5}}, 1e-6, 0.001, kNoCap},
        {R"({"type":"huber","huber_delta":"inf","ridge":0.5,"max_rows_between_solves":4})", {RobustLoss::Huber{kInf}},
         0.5, 0.001, 4},
        {R"({"type":"quantile","quantile":0.9})", {RobustLoss::Quantile{0.9}}, 1e-6, 0.2, kNoCap},
        {R"({"type":"quantile","quantile":0.1,"quantile_eps":0.05,"ridge":0})", {RobustLoss::Quantile{0.1}}, 0.0,
         0.05, kNoCap},
    };
    for (const Case& c : cases) {
        const RobustCfg r = built<Robust>(c.model).cfg.get();
        EXPECT_EQ(r.loss, c.loss) << c.model;
        EXPECT_EQ(r.ridge, c.ridge) << c.model;
        EXPECT_EQ(r.quantile_eps, c.quantile_eps) << c.model;
        EXPECT_EQ(r.max_rows_between_solves, c.max_rows) << c.model;
        EXPECT_EQ(r.min_periods, 4.0) << c.model;  // the features and the intercept
        EXPECT_EQ(r.solve_every, 0.2) << c.model;
    }
}

TEST(LinearBuild, RlsAndEwClassDefaultsAndOptions) {
    // The default ridge here is 1, where ew_ridge, huber and quantile take 1e-6, and it is one
    // number rather than a list.
    EXPECT_EQ(built<Rls>(R"({"type":"rls"})").cfg->ridge, 1.0);
    EXPECT_EQ(built<Rls>(R"({"type":"rls","ridge":3})").cfg->ridge, 3.0);

    // The class model is built on a single target, so this replaces the default pair; n_classes
    // counts the class names, 3 for u, v, w, and not the targets.
    const std::string label = R"(["y"])";
    const EwClassCfg d =
        built<EwClass>(R"({"type":"ew_class","classes":["u","v","w"],"precision_prior":0.5})", "", label).cfg.get();
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.n_classes, 3u);
    EXPECT_EQ(d.covariance, Covariance::Full);
    EXPECT_EQ(d.precision_prior, 0.5);
    EXPECT_FALSE(d.window.has_value());
    EXPECT_EQ(built<EwClass>(R"({"type":"ew_class","classes":["u","v"],"precision_prior":1,"covariance":"diagonal"})",
                             "", label)
                  .cfg->covariance,
              Covariance::Diagonal);
}

}  // namespace
}  // namespace tamsel::grelt
