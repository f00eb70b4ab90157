// The option words of every kind: the accepted words and the variants they
// name, the defaults of absent options, and each refusal's exact text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/wire_names.hpp"
#include "core/base/error.hpp"
#include "core/bocpd.hpp"
#include "core/kmeans.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov_model.hpp"
#include "core/ftrl.hpp"
#include "core/hmm.hpp"
#include "core/margbins.hpp"
#include "core/marglag.hpp"
#include "core/pa.hpp"
#include "core/rcov.hpp"
#include "core/sgd.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "testing/numbers.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt {
namespace {

using namespace spec;
using kinds::Adapter;
using kinds::Kind;

using KMeansKind = kinds::Adapter<kinds::Kind::KMeans>;
using MarginalKind = kinds::Adapter<kinds::Kind::Marginal>;
using EwCovKind = kinds::Adapter<kinds::Kind::EwCov>;

using tamsel::testing::kInf;

using FtrlAdapter = kinds::Adapter<kinds::Kind::Ftrl>;
using SgdAdapter = kinds::Adapter<kinds::Kind::Sgd>;
using PaAdapter = kinds::Adapter<kinds::Kind::Pa>;

// A spec with the given model object over features a, b, c and target y.
Spec checked_spec(const std::string& model, const std::string& rest = "") {
    // Parses the text without calling check_spec, so a word that no reader knows still reaches the
    // reader under test. The comma is added only when rest has content, because JSON allows none
    // before the closing brace.
    return Spec::from_json(R"({"name":"s","targets":["y"],"features":["a","b","c"],"model":)" + model +
                           (rest.empty() ? "" : "," + rest) + "}");
}

// Parses a model and returns its options record by value, so the record outlives the temporary
// spec it was read from.
template <class K>
K options_of(const std::string& model) {
    return checked_spec(model).model.as<K>();
}

// Runs f and turns its outcome into text that can be compared. Only Refusal is caught; an
// exception of another type passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const Refusal& e) {
        return e.message();
    }
    // This marker differs from the messages in the tables, so an input that is accepted by mistake
    // shows up as a mismatch.
    return "<accepted>";
}

// One row of the refusal table: the model to parse, the reader to run on it, and the exact text
// expected.
struct Refused {
    std::string model;
    // The readers are lambdas of different types, and std::function lets them share one field.
    std::function<void(const Spec&)> read;
    std::string message;
};

TEST(OptionWords, EveryUnknownWordIsRefusedWithItsKindsText) {
    // The readers drop the value they get, because these rows test only the refusal.
    const auto ftrl = [](const Spec& s) { FtrlAdapter::loss(s.model.as<options::Ftrl>()); };
    // The loss is read before the schedule, so a model with both words wrong would report the
    // loss. Each sgd row below therefore has a single fault.
    const auto sgd = [](const Spec& s) {
        SgdAdapter::loss(s.model.as<options::Sgd>());
        SgdAdapter::schedule(s.model.as<options::Sgd>());
    };
    const auto pa = [](const Spec& s) { PaAdapter::mode(s.model.as<options::Pa>()); };
    const auto kmeans = [](const Spec& s) { KMeansKind::seed_rule(s.model.as<options::KMeans>()); };
    // Both rules are read in turn, serial_rule first, so one reader serves the rows for either
    // word.
    const auto marginal = [](const Spec& s) {
        MarginalKind::serial_rule(s.model.as<options::Marginal>());
        MarginalKind::bin_rule(s.model.as<options::Marginal>());
    };
    const auto ew_cov = [](const Spec& s) { EwCovKind::stats(s.model.as<options::EwCov>()); };
    // From here on the readers build the whole configuration. Which message appears then depends
    // on the order in which config reads the options, and some rows pin that order.
    const auto corr = [](const Spec& s) { Adapter<Kind::CorrChange>::config(s); };
    const auto hmm = [](const Spec& s) { Adapter<Kind::Hmm>::config(s); };
    const auto deco = [](const Spec& s) { Adapter<Kind::Deco>::config(s); };
    const auto rcov = [](const Spec& s) { Adapter<Kind::Rcov>::config(s); };
    const auto bocpd = [](const Spec& s) { Adapter<Kind::Bocpd>::config(s); };
    // Two deco messages contain a run of 18 spaces between two words, as in "or name" and "at
    // least one block". Building the run here keeps the count exact, since the comparison covers
    // every character.
    const std::string blanks(18, ' ');
    // Where a model has several faults, the expected message shows which is found first. In the
    // ew_cov row mean is accepted and lag_corr is reported before bad, so the list is read from
    // the front and stops at the first unknown word. An empty tvtp_coef still counts as given and
    // asks for exog_tvtp, and three matrices get the same text as none, since exactly two are
    // needed.
    const Refused cases[] = {
        // Words are compared byte for byte: case counts, and the saved
        // names that differ from the spec words are not accepted.
        {R"({"type":"ftrl","loss":"Squared"})", ftrl,
         "unknown ftrl loss \"Squared\"; expected \"logistic\" or \"squared\""},
        {R"({"type":"sgd","loss":"Huber"})", sgd, "unknown sgd loss \"Huber\""},
        {R"({"type":"sgd","loss":"quantile"})", sgd, "sgd: loss \"quantile\" needs a `quantile` level"},
        {R"({"type":"sgd","schedule":"ada_grad"})", sgd, "unknown sgd schedule \"ada_grad\""},
        {R"({"type":"pa","mode":"PA1"})", pa, "unknown pa mode \"PA1\""},
        {R"({"type":"kmeans","k":2,"seed_rule":"KMeansPP"})", kmeans,
         "unknown kmeans seed_rule \"KMeansPP\""},
        {R"({"type":"marginal","serial_rule":"Geometric"})", marginal,
         "marginal: unknown serial_rule \"Geometric\"; expected \"truncated\" or \"geometric\""},
        {R"({"type":"marginal","bin_rule":"even"})", marginal,
         "marginal: unknown bin_rule \"even\"; expected \"quantile\" or \"fixed\""},
        {R"({"type":"ew_cov","stats":["mean","lag_corr","bad"]})", ew_cov,
         "unknown ew_cov statistic \"lag_corr\""},
        // The word is shown quoted, escapes and all.
        {R"({"type":"ew_cov","stats":["a\"b\tc"]})", ew_cov, "unknown ew_cov statistic \"a\\\"b\\tc\""},
        {R"({"type":"corrchange","kind":"Window"})", corr,
         "unknown corrchange kind \"Window\"; expected \"monitor\" or \"window\""},
        {R"({"type":"corrchange","kind":"window"})", corr,
         "corrchange: kind = \"window\" needs `span_rows`, the rows per comparison block"},
        {R"({"type":"corrchange"})", corr,
         "corrchange: kind = \"monitor\" needs `span_rows`, the rows per comparison block"},
        {R"({"type":"corrchange","span_rows":10,"norm":"l_inf"})", corr,
         "unknown corrchange norm \"l_inf\"; expected \"l1\" or \"linf\""},
        // kind, then span_rows, then norm.
        {R"({"type":"corrchange","kind":"x","norm":"y"})", corr,
         "unknown corrchange kind \"x\"; expected \"monitor\" or \"window\""},
        {R"({"type":"corrchange","norm":"y"})", corr,
         "corrchange: kind = \"monitor\" needs `span_rows`, the rows per comparison block"},
        {R"({"type":"hmm","k":2,"precision_prior":1,"tvtp_coef":[[1],[2]]})", hmm,
         "hmm tvtp_coef needs exog_tvtp (the column it reads)"},
        {R"({"type":"hmm","k":2,"precision_prior":1,"exog_tvtp":"y"})", hmm,
         "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major"},
        {R"({"type":"hmm","k":2,"precision_prior":1,"exog_tvtp":"y","tvtp_coef":[[1],[2],[3]]})", hmm,
         "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major"},
        // tvtp before covariance before seed_rule.
        {R"({"type":"hmm","k":2,"precision_prior":1,"tvtp_coef":[],"covariance":"x","seed_rule":"y"})",
         hmm, "hmm tvtp_coef needs exog_tvtp (the column it reads)"},
        {R"({"type":"hmm","k":2,"precision_prior":1,"covariance":"Full","seed_rule":"y"})", hmm,
         "unknown hmm covariance \"Full\"; expected full, shared or diagonal"},
        {R"({"type":"hmm","k":2,"precision_prior":1,"seed_rule":"kmeans++"})", hmm,
         "unknown hmm seed_rule \"kmeans++\"; expected first, farthest, kmeanspp or lloyd"},
        {R"({"type":"deco","dynamics":"EW","blocks":[]})", deco,
         "unknown deco dynamics \"EW\"; expected \"ew\" or \"linear\""},
        {R"({"type":"deco","blocks":[]})", deco,
         "deco blocks is empty; leave it out for the unblocked equicorrelation, or name" + blanks +
             "at least one block"},
        {R"({"type":"deco","blocks":[["p",["a"]],["q",["z"]]]})", deco,
         "deco block \"q\" names \"z\", which is not a feature"},
        // Named twice even when the columns differ; the columns are resolved first.
        {R"({"type":"deco","blocks":[["p",["a"]],["q",["b"]],["p",["c"]]]})", deco,
         "deco block \"p\" is named twice; block names are the output labels, so they" + blanks +
             "have to be distinct"},
        {R"({"type":"deco","blocks":[["p",["a"]],["p",["z"]]]})", deco,
         "deco block \"p\" names \"z\", which is not a feature"},
        {R"({"type":"rcov","kind":"Kernel"})", rcov,
         "unknown rcov kind \"Kernel\"; expected \"kernel\", \"preavg\" or \"plain\""},
        {R"({"type":"bocpd","emission":"normal","robust_beta":0.5})", bocpd,
         "unknown bocpd emission \"normal\"; expected \"gaussian\", \"diag\" or \"robust\""},
        // A reader handed a spec of another kind.
        {R"({"type":"ew_ridge"})", corr, "not a corrchange spec"},
        {R"({"type":"ew_ridge"})", hmm, "not an hmm spec"},
        {R"({"type":"ew_ridge"})", deco, "not a deco spec"},
        {R"({"type":"ew_ridge"})", rcov, "not an rcov spec"},
        {R"({"type":"ew_ridge"})", bocpd, "not a bocpd spec"},
    };
    for (const Refused& c : cases) {
        // The spec is parsed outside the refusal helper, so an error from parsing cannot pass for
        // the reader's own refusal.
        const Spec s = checked_spec(c.model);
        // The model is printed on a mismatch because the rows share this line, and the loop goes
        // on to the next row.
        EXPECT_EQ(refusal([&] { c.read(s); }), c.message) << c.model;
    }
}

TEST(OptionWords, CovarianceWords) {
    // The parser is called directly, without a spec around the word.
    EXPECT_EQ(parse_covariance("full"), Covariance::Full);
    EXPECT_EQ(parse_covariance("shared"), Covariance::Shared);
    EXPECT_EQ(parse_covariance("diagonal"), Covariance::Diagonal);
    // A change of case, a shortened word and a trailing space are all refused, so the word is
    // neither trimmed nor folded. The text names ew_class and puts the accepted words in
    // parentheses, while the hmm refusal above uses a semicolon for the same three words; the two
    // have to stay distinct.
    for (const char* w : {"Full", "diag", "", "full "})
        EXPECT_EQ(refusal([&] { parse_covariance(w); }),
                  "unknown ew_class covariance \"" + std::string(w) +
                      "\" (expected full, shared or diagonal)");
}

TEST(OptionWords, WordsNameTheirVariantsAndAbsentWordsTheirDefaults) {
    using Sgd = options::Sgd;
    // The first check leaves the word out and the second names the other variant, so a reader that
    // returned a constant would fail one of them.
    EXPECT_EQ(FtrlAdapter::loss(options_of<options::Ftrl>(R"({"type":"ftrl"})")), FtrlLoss::Logistic);
    EXPECT_EQ(FtrlAdapter::loss(options_of<options::Ftrl>(R"({"type":"ftrl","loss":"squared"})")), FtrlLoss::Squared);

    // Pairs a model with the complete loss it should give, parameters included, so the comparison
    // covers the variant and its number together.
    struct LossCase {
        std::string model;
        SgdLoss loss;
    };
    // A parameter is taken only by the loss that uses it: poisson with a huber_delta of 3 gives
    // plain Poisson, with no refusal. Without eps the epsilon_insensitive loss gets 0.1, and huber
    // accepts an infinite delta.
    const LossCase losses[] = {
        {R"({"type":"sgd"})", {SgdLoss::Squared{}}},
        {R"({"type":"sgd","loss":"huber"})", {SgdLoss::Huber{1.0}}},  // not the huber kind's 1.5
        {R"({"type":"sgd","loss":"huber","huber_delta":"inf"})", {SgdLoss::Huber{kInf}}},
        {R"({"type":"sgd","loss":"quantile","quantile":0.9})", {SgdLoss::Quantile{0.9}}},
        {R"({"type":"sgd","loss":"epsilon_insensitive"})", {SgdLoss::EpsilonInsensitive{0.1}}},
        {R"({"type":"sgd","loss":"epsilon_insensitive","eps":0.25})", {SgdLoss::EpsilonInsensitive{0.25}}},
        {R"({"type":"sgd","loss":"poisson","huber_delta":3})", {SgdLoss::Poisson{}}},
        {R"({"type":"sgd","loss":"logistic"})", {SgdLoss::Logistic{}}},
    };
    for (const LossCase& c : losses) EXPECT_EQ(SgdAdapter::loss(options_of<Sgd>(c.model)), c.loss) << c.model;

    // The schedule follows the same pattern: no word means constant, and the power matters for
    // inv_scaling alone, 0.5 when absent and 0.75 when given.
    EXPECT_EQ(SgdAdapter::schedule(options_of<Sgd>(R"({"type":"sgd"})")), LearningRate{LearningRate::Constant{}});
    EXPECT_EQ(SgdAdapter::schedule(options_of<Sgd>(R"({"type":"sgd","schedule":"inv_scaling"})")),
              LearningRate{LearningRate::InvScaling{0.5}});
    EXPECT_EQ(SgdAdapter::schedule(options_of<Sgd>(R"({"type":"sgd","schedule":"inv_scaling","power":0.75})")),
              LearningRate{LearningRate::InvScaling{0.75}});
    EXPECT_EQ(SgdAdapter::schedule(options_of<Sgd>(R"({"type":"sgd","schedule":"adagrad"})")),
              LearningRate{LearningRate::AdaGrad{}});

    // The default is pa1 and not pa, although pa is also the name of the kind; the word pa selects
    // a variant of its own.
    EXPECT_EQ(PaAdapter::mode(options_of<options::Pa>(R"({"type":"pa"})")), PaMode::Pa1);
    EXPECT_EQ(PaAdapter::mode(options_of<options::Pa>(R"({"type":"pa","mode":"pa"})")), PaMode::Pa);
    EXPECT_EQ(PaAdapter::mode(options_of<options::Pa>(R"({"type":"pa","mode":"pa2"})")), PaMode::Pa2);

    using KM = options::KMeans;
    // Only k is given here, so Lloyd is the default; the three checks after it name the other
    // rules.
    EXPECT_EQ(KMeansKind::seed_rule(options_of<KM>(R"({"type":"kmeans","k":2})")), SeedRule::Lloyd);
    EXPECT_EQ(KMeansKind::seed_rule(options_of<KM>(R"({"type":"kmeans","k":2,"seed_rule":"first"})")), SeedRule::First);
    EXPECT_EQ(KMeansKind::seed_rule(options_of<KM>(R"({"type":"kmeans","k":2,"seed_rule":"farthest"})")),
              SeedRule::Farthest);
    EXPECT_EQ(KMeansKind::seed_rule(options_of<KM>(R"({"type":"kmeans","k":2,"seed_rule":"kmeanspp"})")),
              SeedRule::KMeansPP);

    using Mg = options::Marginal;
    // An absent serial_rule stays empty and no default is chosen for it, so later code can tell
    // that it was not given. bin_rule below differs: it falls back to quantile.
    EXPECT_EQ(MarginalKind::serial_rule(options_of<Mg>(R"({"type":"marginal"})")), std::nullopt);
    EXPECT_EQ(MarginalKind::serial_rule(options_of<Mg>(R"({"type":"marginal","serial_rule":"geometric"})")),
              SerialRule::Geometric);
    EXPECT_EQ(MarginalKind::bin_rule(options_of<Mg>(R"({"type":"marginal"})")), BinRule::Quantile);
    EXPECT_EQ(MarginalKind::bin_rule(options_of<Mg>(R"({"type":"marginal","bin_rule":"fixed"})")), BinRule::Fixed);

    using C = options::EwCov;
    using S = EwCovStat;
    // Absent and empty are different inputs: without the option there are three statistics, while
    // an empty list gives none.
    EXPECT_EQ(EwCovKind::stats(options_of<C>(R"({"type":"ew_cov"})")), (std::vector{S::Mean, S::Std, S::Corr}));
    EXPECT_EQ(EwCovKind::stats(options_of<C>(R"({"type":"ew_cov","stats":[]})")), std::vector<S>{});
    // The result keeps the order written in the spec, with corr first here, and not the order of
    // the word list tested below. All eight words appear, so each mapping is covered.
    EXPECT_EQ(EwCovKind::stats(options_of<C>(
                  R"({"type":"ew_cov","stats":["corr","mean","var","std","cov","partial_corr","mahal","lagcorr"]})")),
              (std::vector{S::Corr, S::Mean, S::Var, S::Std, S::Cov, S::PartialCorr, S::Mahal, S::LagCorr}));
}

TEST(OptionWords, SpecRulesListTheSameWordsTheReadersAccept) {
    // These strings fix both the spelling and the order of each list. A word added, renamed or
    // moved has to be changed here too, and the readers tested above have to accept the same
    // words.
    EXPECT_EQ(joined_words(wire::names::sgd_loss), "squared, huber, quantile, epsilon_insensitive, poisson, logistic");
    // The spec word is lagcorr, without an underscore; lag_corr is refused in the table above.
    EXPECT_EQ(joined_words(options::ew_cov_stat_words), "mean, var, std, cov, corr, partial_corr, mahal, lagcorr");
    EXPECT_EQ(joined_words(wire::names::seed_rule), "first, farthest, kmeanspp, lloyd");
    // In the same way adagrad is the accepted spelling and ada_grad is refused.
    EXPECT_EQ(joined_words(options::sgd_schedule_words), "constant, inv_scaling, adagrad");
    EXPECT_EQ(joined_words(options::change_norm_words), "l1, linf");
}

TEST(KindConfig, CorrChangeDefaultsAndWords) {
    // span_rows is the one option given because it has no default: the refusal table shows that
    // either kind is refused without it.
    const CorrChangeCfg d =
        Adapter<Kind::CorrChange>::config(checked_spec(R"({"type":"corrchange","span_rows":50})"));
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.kind, CorrChangeKind::Monitor);
    EXPECT_EQ(d.span_rows, 50u);
    EXPECT_EQ(d.alpha, 0.05);
    EXPECT_EQ(d.alpha_adjust, AlphaAdjust::Bonferroni);
    EXPECT_EQ(d.bandwidth, std::nullopt);
    EXPECT_FALSE(d.scalar);
    // std::get also tests which alternative is held. A spec with no decay option gives a Lam of 1.
    EXPECT_EQ(std::get<Lam>(d.decay).value, 1.0);
    EXPECT_EQ(d.crit, std::nullopt);
    EXPECT_EQ(d.n_perm, 200u);
    EXPECT_EQ(d.permute_every, 50u);
    EXPECT_EQ(d.perm_block, 1u);
    EXPECT_EQ(d.norm, ChangeNorm::L1);
    EXPECT_EQ(d.seed, 0u);
    EXPECT_FALSE(d.reset);

    // The values given here differ from the defaults above, so an option that failed to reach its
    // field would leave the default and be noticed.
    const CorrChangeCfg g = Adapter<Kind::CorrChange>::config(checked_spec(
        R"({"type":"corrchange","kind":"window","span_rows":8,"alpha":0.01,"alpha_adjust":"none","bandwidth":3,)"
        R"("scalar":true,"crit":2.5,"n_perm":30,"permute_every":7,"perm_block":4,"norm":"linf",)"
        R"("seed":18446744073709551615,"reset":true})"));
    EXPECT_EQ(g.kind, CorrChangeKind::Window);
    EXPECT_EQ(g.alpha, 0.01);
    EXPECT_EQ(g.alpha_adjust, AlphaAdjust::None);
    EXPECT_EQ(g.bandwidth, 3u);
    EXPECT_TRUE(g.scalar);
    EXPECT_EQ(g.crit, 2.5);
    EXPECT_EQ(g.n_perm, 30u);
    EXPECT_EQ(g.permute_every, 7u);
    EXPECT_EQ(g.perm_block, 4u);
    EXPECT_EQ(g.norm, ChangeNorm::LInf);
    // This is the largest 64-bit unsigned value. A double cannot hold it exactly and would round
    // it up to 2 to the power 64, so the seed has to be read as an integer all the way.
    EXPECT_EQ(g.seed, 18446744073709551615u);
    EXPECT_TRUE(g.reset);
}

TEST(KindConfig, HmmDefaultsAndTvtp) {
    // Both k and precision_prior are given in every hmm spec of these tests; the remaining fields
    // show their defaults.
    const HmmCfg d =
        Adapter<Kind::Hmm>::config(checked_spec(R"({"type":"hmm","k":3,"precision_prior":0.5})"));
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.k, 3u);
    EXPECT_EQ(d.precision_prior, 0.5);
    EXPECT_EQ(d.covariance, Covariance::Full);
    EXPECT_TRUE(d.learn);
    EXPECT_EQ(d.transition_prior, 1.0);
    EXPECT_EQ(d.warm_rows, 50u);
    EXPECT_EQ(d.seed_rule, SeedRule::Lloyd);
    EXPECT_EQ(d.seed, 0u);
    // Both the time-varying part and the fixed transition matrix stay empty when absent, which
    // keeps "not given" apart from a matrix of zeros.
    EXPECT_EQ(d.tvtp, std::nullopt);
    EXPECT_EQ(d.transition, std::nullopt);
    EXPECT_EQ(std::get<Lam>(d.decay).value, 1.0);
    EXPECT_EQ(d.min_periods, 0.0);  // the kind's default

    // With k = 2, the transition list and each tvtp_coef list have 2 x 2 = 4 numbers. exog_tvtp
    // has to accompany tvtp_coef, since either one alone is refused.
    const HmmCfg g = Adapter<Kind::Hmm>::config(checked_spec(
        R"({"type":"hmm","k":2,"precision_prior":1,"covariance":"diagonal","learn":false,"transition_prior":2,)"
        R"("transition":[0.9,0.1,0.2,0.8],"means":[0,1],"covs":[1,2],"warm_rows":9,"seed_rule":"first",)"
        R"("seed":4,"exog_tvtp":"y","tvtp_coef":[[1,2,3,4],[5,6,7,8]]})",
        R"("min_periods":[7,2])"));
    EXPECT_EQ(g.covariance, Covariance::Diagonal);
    EXPECT_FALSE(g.learn);
    EXPECT_EQ(g.transition_prior, 2.0);
    EXPECT_EQ(g.transition, (std::vector<double>{0.9, 0.1, 0.2, 0.8}));
    EXPECT_EQ(g.means, (std::vector<double>{0, 1}));
    EXPECT_EQ(g.covs, (std::vector<double>{1, 2}));
    EXPECT_EQ(g.warm_rows, 9u);
    EXPECT_EQ(g.seed_rule, SeedRule::First);
    EXPECT_EQ(g.seed, 4u);
    // ASSERT stops the test if the pair is absent, because the next two lines read through it.
    ASSERT_TRUE(g.tvtp);
    // The two lists of tvtp_coef become the two halves of the pair in the order written, A first
    // and then B; swapping them would fail here.
    EXPECT_EQ(g.tvtp->first, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(g.tvtp->second, (std::vector<double>{5, 6, 7, 8}));
    EXPECT_EQ(g.min_periods, 2.0);  // the smallest per-target value
}

TEST(KindConfig, DecoBlocksResolveToFeaturePositions) {
    // No blocks option gives an empty list, which stands for the unblocked form. A spec that
    // writes an empty list is refused instead, as the table above shows.
    const DecoCfg d = Adapter<Kind::Deco>::config(checked_spec(R"({"type":"deco"})"));
    EXPECT_EQ(d.dynamics, DecoDynamics::Ew);
    EXPECT_TRUE(d.blocks.empty());
    // alpha and beta have no default number at this stage; they stay empty unless the spec gives
    // them.
    EXPECT_EQ(d.alpha, std::nullopt);
    EXPECT_EQ(d.beta, std::nullopt);
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.min_periods, 3.0);
    EXPECT_EQ(std::get<Lam>(d.decay).value, 1.0);

    const DecoCfg g = Adapter<Kind::Deco>::config(checked_spec(
        R"({"type":"deco","dynamics":"linear","alpha":0.1,"beta":0.8,"blocks":[["p",["c","a"]],["q",["b"]],["e",[]]]})",
        R"("min_periods":[5])"));
    EXPECT_EQ(g.dynamics, DecoDynamics::Linear);
    EXPECT_EQ(g.alpha, 0.1);
    EXPECT_EQ(g.beta, 0.8);
    // Names become positions in the feature list a, b, c, and the order inside a block is kept: p
    // lists c and then a, giving 2 and 0, not sorted. A block with no columns is accepted, unlike
    // an empty list of blocks.
    EXPECT_EQ(g.blocks, (std::vector<std::vector<std::uint64_t>>{{2, 0}, {1}, {}}));
    EXPECT_EQ(g.min_periods, 5.0);

    // A column listed twice in the features resolves to its first place.
    const Spec twice = Spec::from_json(
        R"({"name":"s","features":["a","b","a"],"model":{"type":"deco","blocks":[["p",["a","b"]]]}})");
    // With the features a, b, a, the name a gives 0 and not 2, and b gives 1. The spec is parsed
    // directly because checked_spec fixes the features as a, b, c.
    EXPECT_EQ(Adapter<Kind::Deco>::config(twice).blocks, (std::vector<std::vector<std::uint64_t>>{{0, 1}}));
}

TEST(KindConfig, RcovDefaultsAndWords) {
    const RcovCfg d = Adapter<Kind::Rcov>::config(checked_spec(R"({"type":"rcov"})"));
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.kind, RcovKind::Kernel);
    EXPECT_EQ(d.kernel, RcovKernel::Parzen);
    // The bandwidth and the three row limits below stay empty when absent, so "not given" differs
    // from any number. The strides and jitter have defaults of their own.
    EXPECT_EQ(d.bandwidth, std::nullopt);
    EXPECT_EQ(d.jitter, 2u);
    EXPECT_EQ(d.theta, 1.0);
    EXPECT_TRUE(d.psd);
    EXPECT_EQ(d.block_rows, std::nullopt);
    EXPECT_EQ(d.max_bandwidth, std::nullopt);
    EXPECT_EQ(d.preavg_rows, std::nullopt);
    EXPECT_EQ(d.noise_stride, 1u);
    EXPECT_EQ(d.iv_stride, 20u);

    // Every option is set at once. Here parzen is also the default kernel, so its line shows that
    // the word is accepted, while the other values differ from their defaults.
    const RcovCfg g = Adapter<Kind::Rcov>::config(checked_spec(
        R"({"type":"rcov","kind":"preavg","kernel":"parzen","bandwidth":4,"jitter":1,"theta":0.5,"psd":false,)"
        R"("block_rows":100,"max_bandwidth":9,"preavg_rows":6,"noise_stride":3,"iv_stride":5})"));
    EXPECT_EQ(g.kind, RcovKind::Preavg);
    EXPECT_EQ(g.kernel, RcovKernel::Parzen);
    EXPECT_EQ(g.bandwidth, 4u);
    EXPECT_EQ(g.jitter, 1u);
    EXPECT_EQ(g.theta, 0.5);
    EXPECT_FALSE(g.psd);
    EXPECT_EQ(g.block_rows, 100u);
    EXPECT_EQ(g.max_bandwidth, 9u);
    EXPECT_EQ(g.preavg_rows, 6u);
    EXPECT_EQ(g.noise_stride, 3u);
    EXPECT_EQ(g.iv_stride, 5u);
    // This covers plain, the last of the three kind words: kernel is the default and preavg was
    // read just above.
    EXPECT_EQ(Adapter<Kind::Rcov>::config(checked_spec(R"({"type":"rcov","kind":"plain"})")).kind,
              RcovKind::Plain);
}

// A configuration and an options record of the copy's fixtures: a field of
// each form the kinds copy onto (plain, optional, a word the caller reads).
struct CopyCfg {
    // The default is 7 and not 0, so a field that kept its default can be told from one that was
    // merely zeroed.
    std::uint64_t rows = 7;
    std::optional<double> level;
    std::string label = "plain";
    // The field is an enum while the option of the same name is a string, so a plain copy cannot
    // fill it and the caller has to read the word.
    CorrChangeKind kind = CorrChangeKind::Monitor;
};
// The strings passed to the visitor are the names that the copy matches, so they have to agree
// with those listed for CopyOptions below.
template <class V, codec::Self<CopyCfg> R>
void fields(V& v, R& r) {
    v("rows", r.rows, codec::count);
    v("level", r.level);
    v("label", r.label);
    v("kind", r.kind);
}
// Every member is optional, which lets the copy tell an absent option from a given one. Apart from
// kind, each holds the type of the configuration field with its name.
struct CopyOptions {
    std::optional<std::uint64_t> rows;
    std::optional<double> level;
    std::optional<std::string> label;
    std::optional<std::string> kind;
};
// Lists the same four names as the configuration. A name here without a matching field there would
// make the copy fail.
template <class V, codec::Self<CopyOptions> R>
void fields(V& v, R& o) {
    v("rows", o.rows, codec::count);
    v("level", o.level);
    v("label", o.label);
    v("kind", o.kind);
}

// Each given option lands on the field of its name, an absent one leaves the
// field's default, the caller's own words are left to it, and an option with
// no field of its name and type is a fault of the program, not a refusal.
TEST(KindConfig, OptionsCopyOntoTheFieldsOfTheirNames) {
    CopyCfg given;
    // The braces fill the record in member order: rows, level, label, kind. The last argument
    // names the options that the caller reads for itself.
    kinds::copy_options(given, CopyOptions{9, 0.5, "odd", "window"}, {"kind"});
    EXPECT_EQ(given.rows, 9u);
    EXPECT_EQ(given.level, 0.5);
    EXPECT_EQ(given.label, "odd");
    // The option said window but the field is still Monitor: a name on the caller's list is
    // skipped by the copy, neither converted nor refused.
    EXPECT_EQ(given.kind, CorrChangeKind::Monitor);

    CopyCfg absent;
    // level starts with a value so that the test can see an absent option leaving it alone; a copy
    // that assigned the empty option would clear it.
    absent.level = 2.0;
    kinds::copy_options(absent, CopyOptions{}, {"kind"});
    EXPECT_EQ(absent.rows, 7u);
    EXPECT_EQ(absent.level, 2.0);
    EXPECT_EQ(absent.label, "plain");

    // A word not named as the caller's has no field that takes a string.
    CopyCfg unread;
    // The options record is empty, yet the copy still fails, so the fault depends on the declared
    // fields and not on the values given. A mismatch between the two records therefore shows on
    // the first call, without waiting for a spec that sets the word. It is raised as Internal,
    // which the refusal helper above would not catch.
    EXPECT_EQ(testing::refusal_of<Internal>([&] { kinds::copy_options(unread, CopyOptions{}); }),
              "option `kind` has no configuration field of its name that takes it");
}

TEST(KindConfig, BocpdDefaultsAndRobustBeta) {
    // The type alone is enough for this kind, so every value below is a default.
    const BocpdCfg d = Adapter<Kind::Bocpd>::config(checked_spec(R"({"type":"bocpd"})"));
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.hazard, 250.0);
    EXPECT_FALSE(d.hazard_from_row);
    EXPECT_EQ(d.emission, BocpdEmission::Diag);
    EXPECT_EQ(d.prior_mean, std::nullopt);
    EXPECT_EQ(d.prior_kappa, 1.0);
    EXPECT_EQ(d.prior_nu, std::nullopt);
    EXPECT_EQ(d.prior_scale, std::nullopt);
    // This default belongs to the diag emission; the table below shows that it changes with the
    // emission.
    EXPECT_EQ(d.robust_beta, 0.0);
    EXPECT_EQ(d.prune_below, 1e-6);
    EXPECT_EQ(d.max_run, 10000u);
    EXPECT_EQ(d.min_periods, 1.0);

    // One row gives a model and the two fields that depend on each other, the emission and its
    // beta.
    struct BetaCase {
        std::string model;
        BocpdEmission emission;
        double beta;
    };
    // When robust_beta is absent it is 0.1 for robust and 0 for gaussian. A given value is kept
    // whatever the emission, so diag with 0.4 reads back as 0.4.
    const BetaCase betas[] = {
        {R"({"type":"bocpd","emission":"robust"})", BocpdEmission::Robust, 0.1},
        {R"({"type":"bocpd","emission":"gaussian"})", BocpdEmission::Gaussian, 0.0},
        {R"({"type":"bocpd","emission":"robust","robust_beta":0.4})", BocpdEmission::Robust, 0.4},
        {R"({"type":"bocpd","emission":"diag","robust_beta":0.4})", BocpdEmission::Diag, 0.4},
    };
    for (const BetaCase& c : betas) {
        const BocpdCfg cfg = Adapter<Kind::Bocpd>::config(checked_spec(c.model));
        EXPECT_EQ(cfg.emission, c.emission) << c.model;
        EXPECT_EQ(cfg.robust_beta, c.beta) << c.model;
    }

    const BocpdCfg g = Adapter<Kind::Bocpd>::config(checked_spec(
        R"({"type":"bocpd","hazard":50,"hazard_col":"h","prior_mean":[1,2,3],"prior_kappa":2,"prior_nu":7,)"
        R"("prior_scale":[3],"prune_below":0,"max_run":12})"));
    EXPECT_EQ(g.hazard, 50.0);
    // Naming a hazard column only turns this flag on; the constant hazard of 50 is kept beside it.
    EXPECT_TRUE(g.hazard_from_row);
    EXPECT_EQ(g.prior_mean, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(g.prior_kappa, 2.0);
    EXPECT_EQ(g.prior_nu, 7.0);
    // A single number stays a list of one and is not repeated for the three features, unlike the
    // coefficient bounds of the online learners.
    EXPECT_EQ(g.prior_scale, std::vector<double>{3});
    // A given 0 replaces the default of 1e-6 and is not taken for an absent option.
    EXPECT_EQ(g.prune_below, 0.0);
    EXPECT_EQ(g.max_run, 12u);
}

}  // namespace
}  // namespace tamsel::grelt
