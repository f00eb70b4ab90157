// The online learners built from a spec: every configuration field from its
// option, absent options at their defaults, the coefficient constraint from
// coef_min, coef_max and coef_sum, and the constructors' refusals surfacing
// when the spec is checked.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/ftrl.hpp"
#include "core/pa.hpp"
#include "core/sgd.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "testing/refusal.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kInf;

// Pastes the three arguments into the spec as raw JSON text, so each has to be a complete
// fragment. A comma is written before rest in every case, so rest needs at least one member; the
// default gives a halflife of 10. The two targets are fixed as y and z.
Spec checked(const std::string& model, const std::string& rest = R"("halflife":10)",
             const std::string& features = R"(["a","b","c"])") {
    Spec s = Spec::from_json(R"({"name":"s","targets":["y","z"],"features":)" + features + R"(,"model":)" + model +
                             "," + rest + "}");
    // The check runs before the spec is handed back, so a refused spec leaves as an exception and
    // a caller of this helper goes on only with an accepted one.
    kinds::check_spec(s);
    return s;
}

// Builds the instances of the spec, expects exactly one, and returns its K by value, so the result
// does not depend on the local list.
template <class K>
K only(const Spec& s) {
    auto inst = kinds::build_instances(s);
    EXPECT_EQ(inst.size(), 1u);
    return kinds::get<K>(inst.front());
}

// Gives the text of the refusal raised while the spec is parsed or checked. Only model and
// features vary, so a message in a test comes from one of those two. An accepted spec is compared
// with testing::kNoFailure instead.
std::string check_error(const std::string& model, const std::string& features = R"(["a","b","c"])") {
    return testing::refusal_of([&] { checked(model, R"("halflife":10)", features); });
}

TEST(OnlineBuild, SgdDefaultsAndOptions) {
    // The configuration is copied into a local value because the instance returned by only is a
    // temporary that ends with this statement.
    const SgdCfg d = only<Sgd>(checked(R"({"type":"sgd"})")).cfg.get();
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.n_targets, 2u);
    EXPECT_TRUE(d.add_intercept);
    // std::get throws when another alternative is held, so this line tests that the decay was
    // stored as a halflife as well as its value.
    EXPECT_EQ(std::get<Halflife>(d.decay.alternatives()).value, 10.0);
    EXPECT_EQ(d.loss, (SgdLoss{SgdLoss::Squared{}}));
    EXPECT_EQ(d.learning_rate, 0.01);
    EXPECT_EQ(d.schedule, (LearningRate{LearningRate::Constant{}}));
    EXPECT_EQ(d.l2, 0.0);
    EXPECT_EQ(d.min_periods, 4.0);  // the features and the intercept
    EXPECT_FALSE(d.scale_features);
    EXPECT_EQ(d.clip_gradient, 1000.0);
    EXPECT_FALSE(d.constraint.has_value());
    // The second spec replaces the whole rest argument, which drops the default halflife and lets
    // lam define the decay.
    const SgdCfg o = only<Sgd>(checked(R"({"type":"sgd","loss":"huber","learning_rate":0.5,"schedule":"inv_scaling",)"
                                       R"("l2":0.25,"scale_features":true,"clip_gradient":"inf"})",
                                       R"("lam":0.9,"add_intercept":false,"min_periods":[7,2])"))
                         .cfg.get();
    EXPECT_EQ(o.loss, (SgdLoss{SgdLoss::Huber{1.0}}));  // not the huber kind's 1.5
    EXPECT_EQ(o.learning_rate, 0.5);
    // No power is given here, so 0.5 is the default exponent; the last check of this test sets
    // 0.25.
    EXPECT_EQ(o.schedule, (LearningRate{LearningRate::InvScaling{0.5}}));
    EXPECT_EQ(o.l2, 0.25);
    EXPECT_EQ(o.min_periods, 2.0);  // the smallest of the targets'
    EXPECT_FALSE(o.add_intercept);
    EXPECT_TRUE(o.scale_features);
    // JSON has no number for infinity, so the option takes the string "inf" and the field holds
    // the real infinity.
    EXPECT_EQ(o.clip_gradient, kInf);
    EXPECT_EQ(std::get<Lam>(o.decay.alternatives()).value, 0.9);
    EXPECT_EQ(only<Sgd>(checked(R"({"type":"sgd","schedule":"adagrad"})")).cfg->schedule,
              (LearningRate{LearningRate::AdaGrad{}}));
    EXPECT_EQ(only<Sgd>(checked(R"({"type":"sgd","loss":"quantile","quantile":0.25})")).cfg->loss,
              (SgdLoss{SgdLoss::Quantile{0.25}}));
    EXPECT_EQ(only<Sgd>(checked(R"({"type":"sgd","loss":"epsilon_insensitive","eps":0.5})")).cfg->loss,
              (SgdLoss{SgdLoss::EpsilonInsensitive{0.5}}));
    EXPECT_EQ(only<Sgd>(checked(R"({"type":"sgd","schedule":"inv_scaling","power":0.25})")).cfg->schedule,
              (LearningRate{LearningRate::InvScaling{0.25}}));
}

TEST(OnlineBuild, PaAndFtrlDefaultsAndOptions) {
    const PaCfg p = only<Pa>(checked(R"({"type":"pa"})")).cfg.get();
    EXPECT_EQ(p.mode, PaMode::Pa1);
    EXPECT_EQ(p.c, 1.0);
    EXPECT_EQ(p.eps, 0.1);
    EXPECT_EQ(p.min_periods, 4.0);  // the features and the intercept
    EXPECT_FALSE(p.constraint.has_value());
    // Infinity is accepted for c, and eps may be exactly 0: a given zero has to replace the
    // default of 0.1 and not count as absent.
    const PaCfg q = only<Pa>(checked(R"({"type":"pa","mode":"pa2","c":"inf","eps":0})")).cfg.get();
    EXPECT_EQ(q.mode, PaMode::Pa2);
    EXPECT_EQ(q.c, kInf);
    EXPECT_EQ(q.eps, 0.0);
    const FtrlCfg f = only<Ftrl>(checked(R"({"type":"ftrl"})")).cfg.get();
    EXPECT_EQ(f.alpha, 0.1);
    EXPECT_EQ(f.beta, 1.0);
    EXPECT_EQ(f.l1, 0.0);
    EXPECT_EQ(f.l2, 1.0);
    EXPECT_EQ(f.loss, FtrlLoss::Logistic);
    EXPECT_FALSE(f.strict_binary);
    // Passing rest replaces its default text entirely, so the halflife is written out again next
    // to add_intercept.
    EXPECT_EQ(only<Ftrl>(checked(R"({"type":"ftrl"})", R"("halflife":10,"add_intercept":false)")).cfg->min_periods,
              3.0);  // the features alone
    const FtrlCfg g =
        only<Ftrl>(checked(R"({"type":"ftrl","alpha":0.5,"beta":2,"l1":0.1,"l2":0,"loss":"squared"})")).cfg.get();
    EXPECT_EQ(g.alpha, 0.5);
    EXPECT_EQ(g.beta, 2.0);
    EXPECT_EQ(g.l1, 0.1);
    EXPECT_EQ(g.l2, 0.0);
    EXPECT_EQ(g.loss, FtrlLoss::Squared);
    EXPECT_TRUE(only<Ftrl>(checked(R"({"type":"ftrl","strict_binary":true})")).cfg->strict_binary);
}

TEST(OnlineBuild, ConstraintFromTheBoundOptions) {
    // The options text goes straight after the type member, so it has to start with its own comma;
    // an empty text leaves a model with the type alone.
    const auto bounds = [](const std::string& options) {
        return only<Sgd>(checked(R"({"type":"sgd")" + options + "}")).cfg->constraint;
    };
    EXPECT_FALSE(bounds("").has_value());
    // A single number for every feature; the other side unbounded.
    EXPECT_EQ(bounds(R"(,"coef_min":0)"), (Constraint{{0, 0, 0}, {kInf, kInf, kInf}, std::nullopt}));
    // The absent lower side becomes minus infinity for each of the three features. The expected
    // value stands in its own parentheses because the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(bounds(R"(,"coef_max":[1,2,3],"coef_sum":1.5)"),
              (Constraint{{-kInf, -kInf, -kInf}, {1, 2, 3}, 1.5}));
    // Unbounded everywhere and no sum: no constraint at all, so a list of any
    // length is never checked.
    EXPECT_FALSE(bounds(R"(,"coef_min":"-inf")").has_value());
    EXPECT_FALSE(bounds(R"(,"coef_min":["-inf","-inf"],"coef_max":"inf")").has_value());
    // A sum of 0 is still a sum: its presence creates the constraint even though all the bounds
    // are infinite.
    EXPECT_EQ(bounds(R"(,"coef_sum":0)"), (Constraint{{-kInf, -kInf, -kInf}, {kInf, kInf, kInf}, 0.0}));
    // The intercept is not among the bounded coefficients.
    const auto with_intercept = only<Pa>(checked(R"({"type":"pa","coef_min":[0,0,0],"coef_sum":1})")).cfg->constraint;
    // ASSERT ends the test here if the constraint is absent, which keeps the next line from
    // reading through an empty optional.
    ASSERT_TRUE(with_intercept.has_value());
    EXPECT_EQ(with_intercept->lo.size(), 3u);
    // The expansion itself.
    EXPECT_EQ(kinds::expand_bounds(2, std::nullopt, -kInf), (std::vector<double>{-kInf, -kInf}));
    // The last argument fills the list only when the option is absent; here 0.5 is given, so it is
    // repeated and the 0 goes unused.
    EXPECT_EQ(kinds::expand_bounds(2, FloatList{0.5}, 0), (std::vector<double>{0.5, 0.5}));
    // A list comes back unchanged even when its length differs from the count, here 3 values for
    // 2. The length is refused later, with the messages tested below.
    EXPECT_EQ(kinds::expand_bounds(2, FloatList{std::vector<double>{1, 2, 3}}, 0), (std::vector<double>{1, 2, 3}));
}

TEST(OnlineBuild, ConstructorRefusalsSurfaceWhenTheSpecIsChecked) {
    // Each row pairs a model with the whole message. Two minus infinities pass without a sum, as
    // tested above, but with coef_sum there is a constraint and the list length counts. Bounds of
    // 0 and 1 on three features allow sums from 0 to 3, both ends included: 3.0000000001 is
    // refused and 3 is accepted.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"sgd","coef_min":[0,0]})", "sgd: coef_min lists 2 bounds for 3 features"},
        {R"({"type":"sgd","coef_min":["-inf","-inf"],"coef_sum":0})", "sgd: coef_min lists 2 bounds for 3 features"},
        {R"({"type":"pa","coef_min":[0,"inf",0]})", "pa: coef_min[1] is inf (use -inf for no bound)"},
        {R"({"type":"sgd","coef_min":[1,0,0],"coef_max":[0.5,1,1]})", "sgd: coef_min[0] = 1 is above coef_max[0] = 0.5"},
        {R"({"type":"pa","coef_min":0,"coef_max":1,"coef_sum":3.0000000001})",
         "pa: coef_sum = 3.0000000001 is outside what the bounds allow, [0, 3]"},
        {R"({"type":"sgd","l2":-1})", "sgd: l2 must be >= 0"},
        {R"({"type":"sgd","clip_gradient":0})", "sgd: clip_gradient must be > 0 (use inf to disable)"},
        {R"({"type":"sgd","loss":"quantile","quantile":1})", "sgd: quantile must be in (0, 1)"},
        {R"({"type":"sgd","loss":"epsilon_insensitive","eps":-0.5})", "sgd: eps must be >= 0"},
        {R"({"type":"sgd","schedule":"inv_scaling","power":-1})", "sgd: inv_scaling power must be >= 0"},
        {R"({"type":"ftrl","loss":"squared","strict_binary":true})",
         "ftrl: strict_binary applies to the logistic loss only"},
        {R"({"type":"sgd","coef_min":0,"coef_max":1,"coef_sum":3})", testing::kNoFailure},
        {R"({"type":"pa","coef_min":["-inf",0,0,0,0]})", "pa: coef_min lists 5 bounds for 3 features"},
    };
    // The model is printed on a mismatch, since the rows share this one line, and EXPECT lets the
    // remaining rows run.
    for (const auto& [model, message] : cases) EXPECT_EQ(check_error(model), message) << model;
}

}  // namespace
}  // namespace tamsel::grelt
