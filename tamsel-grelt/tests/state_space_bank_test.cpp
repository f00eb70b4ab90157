// The Kalman, Holt and sequential-test kinds in a bank: their configurations
// as a spec builds them (absent options at their defaults), the refusals the
// spec check makes for them, whole runs over a grouped frame that any cut
// into chunks leaves bit for bit the same, each group's outputs against the
// model fed the group's rows by hand, and a sequential test linked to two
// specs against the signs of their residual gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bank_inputs.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/seqtest.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/kinds/model_build.hpp"
#include "output_cells.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using bank::Bank;
using bank_inputs::Col;
using bank_inputs::Inputs;
using bank_inputs::refusal_of;
using tamsel::testing::checked_spec;
using tamsel::testing::kInf;

// Parses and checks the JSON, builds the spec's instances and returns the configuration of one of
// them. K must be the kind the JSON names. The result is a copy, since the spec and the built
// instances are locals that end with the call. An instance past the end makes at() throw, which
// fails the test.
template <class K>
typename K::Cfg built_cfg(const std::string& json, std::size_t instance = 0) {
    const Spec s = checked_spec(json);
    const auto inst = kinds::build_instances(s);
    return kinds::get<K>(inst.at(instance)).cfg.get();
}

TEST(StateSpaceBuild, KalmanDefaults) {
    const KalmanCfg c = built_cfg<Kalman>(
        R"({"name":"k","model":{"type":"kalman","coef_halflife":50},"targets":["y"],"features":["a","b"],"halflife":30})");
    EXPECT_EQ(c.n_features, 2u);
    EXPECT_EQ(c.n_targets, 1u);
    // Two half-lives are in play and must not be mixed up: the model's coef_halflife of 50 lands
    // in this list, while the spec's own halflife of 30 becomes the decay checked further down.
    EXPECT_EQ(c.halflife, std::vector<double>{50.0});
    EXPECT_FALSE(c.q.has_value() || c.obs_var.has_value());
    EXPECT_EQ(c.p0, 1.0);
    EXPECT_FALSE(c.share_p);
    // Without revert_halflife the default is infinite, held as a list of one value like the
    // half-life above.
    EXPECT_EQ(c.revert_halflife, std::vector<double>{kInf});
    EXPECT_TRUE(c.standardize);
    EXPECT_EQ(std::get<Halflife>(c.decay.alternatives()).value, 30.0);
    // The kind's warm-up: the features, and the intercept when there is one.
    EXPECT_EQ(c.min_periods, c.add_intercept ? 3.0 : 2.0);

    const KalmanCfg given = built_cfg<Kalman>(
        R"({"name":"k","model":{"type":"kalman","coef_halflife":["10m","inf"],"obs_var":2,"p0":3,)"
        R"("share_p":true,"revert_halflife":["5s","inf"],"standardize":false},"targets":["y","z"],"features":["a"],)"
        R"("add_intercept":true,"clock":"t","max_dclock":"1d","halflife":"1h","min_periods":[4,2]})");
    // Durations given as text come out in seconds: 10m is 600, 5s is 5 and 1h is 3600, while inf
    // stays infinite. The lists hold two values here, matching one feature plus the intercept.
    EXPECT_EQ(given.halflife, (std::vector<double>{600.0, kInf}));
    EXPECT_EQ(given.obs_var, 2.0);
    EXPECT_EQ(given.p0, 3.0);
    EXPECT_TRUE(given.share_p);
    EXPECT_EQ(given.revert_halflife, (std::vector<double>{5.0, kInf}));
    EXPECT_FALSE(given.standardize);
    EXPECT_EQ(given.min_periods, 2.0);  // the smallest
    EXPECT_EQ(std::get<Halflife>(given.decay.alternatives()).value, 3600.0);
}

TEST(StateSpaceBuild, HoltHalfLivesFollowTheDecay) {
    struct Case {
        std::string decay;
        std::string options;
        double level, trend;
    };
    // The level follows the decay and the trend is four times the level, unless an option sets it:
    // halflife 20 gives 20 and 80. A lam of 0.5 halves a weight in one step, so the level is 1 and
    // the trend 4, and a lam of 1 never forgets, so both are infinite. In the clock case no decay
    // is given, so level_halflife stands alone and its 3600 seconds lead to 14400.
    const Case cases[] = {
        {R"("halflife":20)", "", 20.0, 80.0},
        {R"("lam":1)", "", kInf, kInf},
        {R"("lam":0.5)", "", 1.0, 4.0},
        {R"("clock":"t","max_dclock":"1d")", R"(,"level_halflife":"1h")", 3600.0, 14400.0},
        {R"("halflife":20)", R"(,"trend_halflife":"inf")", 20.0, kInf},
    };
    for (const Case& c : cases) {
        // The options are spliced inside the model object and the decay beside it, which is why
        // each non-empty options string starts with a comma and the decay strings do not.
        const HoltCfg h = built_cfg<Holt>(R"({"name":"h","model":{"type":"holt")" + c.options +
                                          R"(},"targets":["p","q"],"features":[],)" + c.decay + "}");
        EXPECT_EQ(h.level_halflife, c.level) << c.decay << c.options;
        EXPECT_EQ(h.trend_halflife, c.trend) << c.decay << c.options;
        EXPECT_EQ(h.n_targets, 2u);
        EXPECT_EQ(h.min_periods, 1.0);  // no features, plus one
    }
    // A grid of half-lives gives each instance its own.
    const std::string grid = R"({"name":"h","model":{"type":"holt"},"targets":["p"],"features":[],"halflife":[2,8]})";
    // Instance 1 is the one with half-life 8, so its trend is 4 * 8 = 32.
    EXPECT_EQ(built_cfg<Holt>(grid, 1).trend_halflife, 32.0);
}

TEST(StateSpaceBuild, SequentialTestTakesTheTargetsAndTheirWarmUp) {
    const SeqTestCfg c = built_cfg<SeqTest>(
        R"({"name":"s","model":{"type":"seqtest"},"targets":["u","v","w"],"features":[]})");
    EXPECT_EQ(c.n_targets, 3u);
    // With no features the default warm-up is zero, and a list such as [6,5] below resolves to its
    // smallest entry, 5.
    EXPECT_EQ(c.min_periods, 0.0);
    EXPECT_EQ(built_cfg<SeqTest>(
                  R"({"name":"s","model":{"type":"seqtest"},"targets":["u","v"],"features":[],"min_periods":[6,5]})")
                  .min_periods,
              5.0);
}

// ---- whole runs ----

// Two groups of rows: y a drifting line in a and b, z a trend in clock time;
// a clock with uneven steps, some targets missing, some rows weightless.
struct Frame {
    Col<std::string> g;
    Col<double> t, a, b, y, z, w;

    // The fixed seed makes the rows repeatable, and since they are drawn in order, a shorter frame
    // equals the first rows of a longer one.
    explicit Frame(std::size_t n) {
        std::mt19937_64 rng(5);
        std::normal_distribution<double> e;
        double clock = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The steps cycle through 0.5, 0.75 and 1.0, so a model that ignored the elapsed time
            // would give different numbers from one that uses it.
            clock += 0.5 + static_cast<double>(i % 3) * 0.25;
            g.push_back(i % 5 < 3 ? "AA" : "BB");
            t.push_back(clock);
            // Separate declarators are evaluated left to right, so a's draw comes before b's.
            // Putting both draws into the arguments of one call would leave their order to the
            // compiler.
            const double av = e(rng), bv = e(rng);
            a.push_back(av);
            b.push_back(bv);
            // A missing target draws no noise, because the branch with e(rng) is not evaluated.
            // Changing which rows are missing therefore shifts every later random value too.
            y.push_back(i % 11 == 4 ? std::nullopt : std::optional(1 + (2 + 0.002 * clock) * av - bv + 0.3 * e(rng)));
            z.push_back(i % 7 == 2 ? std::nullopt : std::optional(5 + 0.1 * clock + 0.5 * e(rng)));
            // Every thirteenth row has weight zero; the others alternate between 1.0 for even rows
            // and 1.5 for odd ones.
            w.push_back(i % 13 == 6 ? 0.0 : 1.0 + 0.5 * static_cast<double>(i % 2));
        }
    }
    // Copies the rows from `from` up to but not including `to`. The caller keeps `to` within the
    // frame, as nothing here checks it.
    Inputs chunk(std::size_t from, std::size_t to) const {
        // The decayed type of the column is its own vector type, so one lambda cuts both the text
        // and the number columns.
        auto cut = [&](const auto& col) { return std::decay_t<decltype(col)>(col.begin() + from, col.begin() + to); };
        Inputs in(to - from, from);
        in.text("g", cut(g)).number("t", cut(t)).number("a", cut(a)).number("b", cut(b)).number("y", cut(y));
        in.number("z", cut(z)).number("w", cut(w));
        return in;
    }
};

// The tests reach these specs by position: k is 0, h is 1, s is 2 and st is 3, so a new spec
// belongs at the end. The two half-lives of k make two instances, whose fields end in @h25 and
// @h100; st picks the first through a_suffix, while h has one instance and needs no suffix. The
// three coefficient half-lives match two features plus the intercept.
const char* kSpecs = R"([
 {"name":"k","model":{"type":"kalman","coef_halflife":[40,"inf",60],"revert_halflife":["inf","inf",500]},
  "targets":["y","z"],"features":["a","b"],"add_intercept":true,"halflife":[25,100],"clock":"t","max_dclock":100,
  "group":"g","weight":"w","coef_every":1},
 {"name":"h","model":{"type":"holt"},"targets":["y","z"],"features":[],"halflife":15,"clock":"t","max_dclock":100,"group":"g",
  "weight":"w","coef_every":1},
 {"name":"s","model":{"type":"seqtest"},"targets":["z"],"features":[],"group":"g","min_periods":2},
 {"name":"st","model":{"type":"seqtest","a":"k","b":"h","a_suffix":"@h25"},"targets":["y"],"features":[],
  "group":"g"}
])";

// Every field of every spec: its cells over the rows fed.
using Fields = std::map<std::string, std::vector<test::Cell>>;

// Feeds the frame to the bank `step` rows at a time and joins the outputs of the chunks, so the
// result has one cell per row whatever the step. The bank keeps its state between chunks, so each
// comparison needs a fresh one. The last chunk may be short: 300 rows at step 129 go in as 129,
// 129 and 42. A step of zero would never end.
std::vector<Fields> run(Bank& bank, const Frame& f, std::size_t step) {
    std::vector<Fields> out(bank.specs().size());
    for (std::size_t from = 0; from < f.t.size(); from += step) {
        Inputs in = f.chunk(from, std::min(f.t.size(), from + step));
        const auto outs = bank.fit_chunk(in.in);
        for (std::size_t s = 0; s < outs.size(); ++s)
            for (const auto& child : outs[s].children) {
                auto& rows = out[s][child.name];
                for (test::Cell& c : test::cells(child.array)) rows.push_back(std::move(c));
            }
    }
    return out;
}

// Any cell that holds no double turns into NaN, so callers test for a null output with isnan.
std::vector<double> floats(const std::vector<test::Cell>& cells) {
    std::vector<double> out;
    for (const test::Cell& c : cells)
        out.push_back(std::holds_alternative<double>(c) ? std::get<double>(c) : std::nan(""));
    return out;
}

TEST(StateSpaceBank, AnyCutIntoChunksGivesTheSameOutputs) {
    const Frame f(300);
    Bank whole = Bank::create(bank_inputs::specs_of(kSpecs));
    const std::vector<Fields> want = run(whole, f, f.t.size());
    // The field names are asserted first, because the loops below only visit what is there: a
    // field that had vanished from the whole run would otherwise go unnoticed.
    ASSERT_TRUE(want[0].count("pred_y@h25") && want[0].count("coef@h100")) << want[0].size();
    ASSERT_TRUE(want[1].count("resid_z") && want[1].count("coef"));
    ASSERT_TRUE(want[2].count("log_e_pos_z") && want[2].count("n_neg_z"));
    ASSERT_TRUE(want[3].count("log_e_a_y") && want[3].count("wins_b_y"));
    // Step 1 gives every row a chunk of its own, 7 ends on a partial chunk of 6, and 129 cuts the
    // frame into two large chunks and a rest.
    for (std::size_t step : {1, 7, 129}) {
        Bank cut = Bank::create(bank_inputs::specs_of(kSpecs));
        const std::vector<Fields> got = run(cut, f, step);
        for (std::size_t s = 0; s < want.size(); ++s)
            for (const auto& [name, cells] : want[s]) {
                const auto& other = got[s].at(name);
                ASSERT_EQ(other.size(), cells.size()) << name;
                for (std::size_t r = 0; r < cells.size(); ++r)
                    ASSERT_TRUE(test::same(cells[r], other[r]))
                        << "step " << step << " " << name << " row " << r << ": " << test::show(cells[r]) << " vs "
                        << test::show(other[r]);
            }
    }
}

// Each group's rows fed to the model by hand give the bank's outputs: the
// clock steps as elapsed time, a missing target as absent, the weights.
TEST(StateSpaceBank, EachGroupIsTheModelFedItsRows) {
    const Frame f(200);
    Bank bank = Bank::create(bank_inputs::specs_of(kSpecs));
    const std::vector<Fields> out = run(bank, f, 64);
    const std::vector<double> k_pred = floats(out[0].at("pred_z@h100"));
    const std::vector<double> h_pred = floats(out[1].at("pred_y"));
    const std::vector<double> s_pos = floats(out[2].at("n_pos_z"));
    for (const std::string group : {"AA", "BB"}) {
        // These settings restate by hand what kSpecs says for instance @h100 of k, and for h and s
        // below, so the two must change together. The warm-up of 3 is two features plus the
        // intercept, and Holt's trend of 60 is four times its level of 15.
        KalmanCfg kc;
        kc.n_features = 2;
        kc.n_targets = 2;
        kc.add_intercept = true;
        kc.decay = Halflife{100.0};
        kc.halflife = {40.0, kInf, 60.0};
        kc.revert_halflife = {kInf, kInf, 500.0};
        kc.min_periods = 3.0;
        Kalman k(kc);
        HoltCfg hc;
        hc.n_targets = 2;
        hc.level_halflife = 15.0;
        hc.trend_halflife = 60.0;
        hc.min_periods = 1.0;
        Holt h(hc);
        SeqTestCfg sc;
        sc.n_targets = 1;
        sc.min_periods = 2.0;
        SeqTest s(sc);
        std::optional<double> last;
        std::size_t shown = 0;
        for (std::size_t i = 0; i < f.t.size(); ++i) {
            if (*f.g[i] != group) continue;
            // The elapsed time is taken from the previous row of the same group, not from the
            // previous row of the frame, and is zero for the first. Rows 3 and 4 belong to BB, so
            // AA's row 5 at clock 4.5 follows row 2 at 2.25 with a step of 2.25. The gaps stay far
            // below the max_dclock of 100, so no cap has to be modelled.
            const double dt = last ? *f.t[i] - *last : 0.0;
            last = f.t[i];
            const auto entry = [](const std::optional<double>& v) { return v ? target_entry(*v) : TargetEntry{}; };
            const std::vector<TargetEntry> yz{entry(f.y[i]), entry(f.z[i])};
            const std::vector<double> x{*f.a[i], *f.b[i]};
            // The stream withholds a prediction while its target's weight,
            // as the model held it before the row, is below min_periods, and
            // writes null where a value is not finite.
            std::vector<double> kw, hw;
            k.target_weights(kw);
            h.target_weights(hw);
            const double kp = k.update(x, yz, dt, *f.w[i]).pred[1];
            const double hp = h.update({}, yz, dt, *f.w[i]).pred[0];
            const std::vector<TargetEntry> zs{entry(f.z[i])};
            // The spec s names neither a clock nor a weight, so the model gets zero elapsed time
            // and unit weight even on the rows where w is zero.
            const double sp = s.update({}, zs, 0.0, 1.0).pred[2];
            // Finite values must match exactly, with no tolerance. For the count `withheld` is
            // passed as false, so a null from the bank passes only where the model's own value is
            // not finite.
            const auto same = [](double bank_value, double model_value, bool withheld) {
                if (withheld || !std::isfinite(model_value)) return std::isnan(bank_value);
                return bank_value == model_value;
            };
            EXPECT_TRUE(same(k_pred[i], kp, kw[1] < kc.min_periods)) << group << " row " << i << ": " << k_pred[i] << " vs " << kp;
            EXPECT_TRUE(same(h_pred[i], hp, hw[0] < hc.min_periods)) << group << " row " << i << ": " << h_pred[i] << " vs " << hp;
            EXPECT_TRUE(same(s_pos[i], sp, false)) << group << " row " << i << ": " << s_pos[i] << " vs " << sp;
            shown += std::isfinite(k_pred[i]) && std::isfinite(h_pred[i]) && std::isfinite(s_pos[i]);
        }
        // Guards against a run that passes because everything is null. BB has only 80 of the 200
        // rows, so the bound of 60 leaves room for its warm-up and missing targets.
        EXPECT_GT(shown, 60u) << group;
    }
}

// The linked test takes |resid of h| − |resid of k@h25| per row of its group
// and counts its signs: a positive gap is a win for side a.
TEST(StateSpaceBank, LinkedTestComparesTheTwoSpecsResiduals) {
    const Frame f(240);
    Bank bank = Bank::create(bank_inputs::specs_of(kSpecs));
    const std::vector<Fields> out = run(bank, f, 50);
    const std::vector<double> ra = floats(out[0].at("resid_y@h25"));
    const std::vector<double> rb = floats(out[1].at("resid_y"));
    const std::vector<double> log_a = floats(out[3].at("log_e_a_y"));
    const std::vector<double> log_b = floats(out[3].at("log_e_b_y"));
    const std::vector<double> wins_a = floats(out[3].at("wins_a_y"));
    const std::vector<double> wins_b = floats(out[3].at("wins_b_y"));
    for (const std::string group : {"AA", "BB"}) {
        double a_won = 0, b_won = 0, la = 0, lb = 0;
        std::size_t trials = 0;
        for (std::size_t i = 0; i < f.t.size(); ++i) {
            if (*f.g[i] != group) continue;
            // The outputs are compared before this row's gap is counted, so row i must show the
            // standing after the group's earlier rows only.
            EXPECT_EQ(wins_a[i], a_won) << i;
            EXPECT_EQ(wins_b[i], b_won) << i;
            EXPECT_NEAR(log_a[i], la, 1e-12) << i;
            EXPECT_NEAR(log_b[i], lb, 1e-12) << i;
            const double gap = std::fabs(rb[i]) - std::fabs(ra[i]);
            // A missing target or a withheld prediction leaves a NaN residual, and such a row is
            // no trial. A tie counts for neither side.
            if (std::isnan(gap) || gap == 0) continue;
            // The lead comes from the earlier trials only, so both logs must be added before the
            // win is counted. The extra 1 avoids a division by zero at the start and keeps the
            // lead strictly between -1 and 1, so no log sees zero. After one win for a the lead is
            // 1 / 2 = 0.5: a second win adds log 1.5 to la, a loss adds log 0.5, and lb stays put
            // either way.
            const double lead = (a_won - b_won) / (a_won + b_won + 1);
            la += std::log(gap > 0 ? 1 + std::fmax(lead, 0.0) : 1 - std::fmax(lead, 0.0));
            lb += std::log(gap > 0 ? 1 - std::fmax(-lead, 0.0) : 1 + std::fmax(-lead, 0.0));
            (gap > 0 ? a_won : b_won) += 1;
            ++trials;
        }
        EXPECT_GT(trials, 50u) << group;
        // The Kalman filter, which sees the features, beats Holt on y.
        EXPECT_GT(a_won, 2 * b_won) << group;
    }
}

}  // namespace
}  // namespace tamsel::grelt
