/*
 * Supplies the shared model tests with what they need to exercise `marginal`, through the static
 * members of KindSample<Marginal>. Rows come from seeded draws, pass through learn() into a
 * Marginal, and are read back through pair_row() as one flat vector of numbers. The check and edge
 * cases are edits to a MarginalCfg whose texts and sizes count on the three features and two
 * targets of base_cfg(). The shape cases instead damage a trained model, named by its Base index
 * into the list restorable() returns. A change to the base configuration, the row count or the
 * order of that list therefore reaches many cases at once.
 */
#pragma once
// The `marginal` model's sample for the model tests: three features and two
// targets (the second missing on some rows), its configuration rules and
// edges, trained models of every form its state takes (plain, lagged with
// cross lags, binned while warming and once built, windowed), and the saved
// shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/marginal.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace marg {

// Three features; the first target follows the first two, the second the
// third and is missing on every fourth row.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    // All randomness comes from this one generator, so n and seed fix the rows. The number and
    // order of draws per row matter: adding or moving one changes every later value.
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double a = d.z(), b = d.z(), c = d.z();
        // Taken over the stored features, where the second is 2 + b, this is y0 = 2.5 + 1.5·x0 -
        // x1 plus noise, so the two slopes have opposite signs.
        const double y0 = 0.5 + 1.5 * a - b + 0.3 * d.z();
        // The third feature is 0.5·a + c, so it moves with the second target through c and shares
        // a with the first feature. Features are thus correlated with one another, not only with
        // targets.
        const double y1 = -c + 0.2 * d.z();
        // Rows 3, 7, 11 and so on mark the second target missing, which leaves it 19 of 25 rows.
        // Its noise is drawn and its value stored even then, so a missing target does not shift
        // the draws that follow. The braces evaluate left to right, which keeps dt before the
        // weight.
        rows.push_back({{a, 2 + b, 0.5 * a + c}, {{true, y0}, {r % 4 != 3, y1}}, d.dt(r), d.w()});
    }
    return rows;
}

inline MarginalCfg base_cfg() {
    MarginalCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.decay = Halflife{9.0};
    // One entry per target, so a case that changes n_targets has to resize this list too or it is
    // refused for the length instead.
    c.min_periods = {3.0, 3.0};
    return c;
}

inline BinCfg learned_bins(std::uint64_t n_bins, std::uint64_t warm_rows) {
    // The edges, the budget and the rule stay at BinCfg's defaults. Leaving the edges unset is
    // what makes the model find them from its first warm_rows rows; callers that need another
    // budget or rule set it afterwards.
    BinCfg b;
    b.n_bins = n_bins;
    b.warm_rows = warm_rows;
    return b;
}

inline Marginal trained(MarginalCfg cfg, std::size_t n_rows, unsigned seed = 9) {
    // The configuration is taken by value, so a caller can go on using its own copy. With the
    // default seed, models of different configurations learn the same rows.
    Marginal m(std::move(cfg));
    for (const Row& row : make_rows(n_rows, seed)) learn(m, row);
    return m;
}

// The trained models, by their index in KindSample<Marginal>::restorable().
enum Base : std::size_t { kPlain, kLagged, kWarming, kBinned, kWindowed };

// Every number of every pair, in pair order.
inline std::vector<double> pair_numbers(const Marginal& m) {
    std::vector<double> out;
    for (std::size_t t = 0; t < m.cfg->n_targets; ++t)
        for (std::size_t f = 0; f < m.cfg->n_features; ++f) {
            // The target is the outer loop and the feature the inner one, so for the base shape
            // the pairs run (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
            const PairRow p = m.pair_row(t, f);
            out.insert(out.end(), {p.n_eff, p.n_kish, p.mean_x, p.var_x, p.mean_y, p.var_y, p.cov, p.corr,
                                   p.beta, p.t, p.n_serial, p.t_serial, p.phi_x, p.phi_y, p.split_gain,
                                   p.split_at, p.split_gain_t});
            for (const auto* l : {&p.lagcorr_xx, &p.lagcorr_yy, &p.lagcorr_xy, &p.lagcorr_yx, &p.bin_edges,
                                  &p.bin_n, &p.bin_mean_y, &p.bin_var_y}) {
                // The length goes before the elements so that two models whose values fall in
                // different lists cannot flatten alike: {5} then {} gives 1, 5, 0, while {} then
                // {5} gives 0, 1, 5. An empty list still leaves its 0.
                out.push_back(static_cast<double>(l->size()));
                out.insert(out.end(), l->begin(), l->end());
            }
        }
    return out;
}

}  // namespace marg

template <>
struct KindSample<Marginal> {
    static constexpr const char* name = "marginal";
    // The check cases each carry their own message, but the shape cases carry none, so this one
    // text covers a refused shape whatever part of the state was damaged.
    static constexpr const char* wrong_shape = "invalid state: marginal: the state has the wrong shape";

    static MarginalCfg cfg() { return marg::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return marg::make_rows(n, seed); }

    // Each case names a fault, the edit that causes it and the exact message. Where an edit breaks
    // two rules, the message pins which check comes first: n_targets = 0 also leaves min_periods
    // with two entries too many, yet the target count is what must be reported.
    static std::span<const CheckCase<MarginalCfg>> check_cases() {
        using C = MarginalCfg;
        // The lag limits in the messages agree with a cap of 2^25 stored numbers. For 1000
        // features and 2 targets, 33487 × 1002 = 33 553 974 fits and 33488 × 1002 = 33 554 976
        // does not; 2^21 pairs × 16 lags is exactly 2^25. In the learned histogram case the
        // warm-up hold is 2^21 × 120 bytes = 240 MiB, under the 256 MiB budget, so the histogram
        // is the part that fails.
        static const CheckCase<MarginalCfg> cases[] = {
            {"no features", [](C& c) { c.n_features = 0; }, "marginal: at least one feature is required"},
            {"no targets, before min_periods", [](C& c) { c.n_targets = 0; }, "marginal: at least one target is required"},
            {"min_periods short", [](C& c) { c.min_periods = {1.0}; }, "marginal: min_periods has 1 entries for 2 targets"},
            {"min_periods negative", [](C& c) { c.min_periods = {1.0, -0.5}; }, "marginal: min_periods must be >= 0, got -0.5"},
            {"min_periods NaN", [](C& c) { c.min_periods = {kNaN, 1.0}; }, "marginal: min_periods must be >= 0, got NaN"},
            {"serial rule without lags", [](C& c) { c.serial_rule = SerialRule::Geometric; },
             "marginal: serial_rule needs `lags`; the correction is built from the autocorrelations at those lags"},
            {"cross lags without lags", [](C& c) { c.cross_lags = std::vector<std::uint64_t>{}; },
             "marginal: cross_lags needs `lags`; it names which of them keep the cross terms"},
            {"window_every without window", [](C& c) { c.window_every = 0; }, "marginal: window_every needs `window`"},
            {"window and lags", [](C& c) { c.window = 5.0; c.lags = {1}; },
             "marginal: window and lags cannot be combined. The lag ring keeps no snapshot, so a windowed lagcorr "
             "would divide the whole history's lagged co-moment by the window's variances. Use one or the other."},
            {"bin budget 0", [](C& c) { c.bins = BinCfg{}; c.bins->budget_mib = 0.0; },
             "marginal: bin_budget must be a positive number of MiB, or inf for no bound; got 0"},
            {"bin budget -1", [](C& c) { c.bins = BinCfg{}; c.bins->budget_mib = -1.0; },
             "marginal: bin_budget must be a positive number of MiB, or inf for no bound; got -1"},
            {"bin budget NaN", [](C& c) { c.bins = BinCfg{}; c.bins->budget_mib = kNaN; },
             "marginal: bin_budget must be a positive number of MiB, or inf for no bound; got NaN"},
            {"an edge list short", [](C& c) { c.bins = BinCfg{}; c.bins->edges = {{{1.0}, {2.0}}}; },
             "marginal: bins needs one edge list per feature (3), got 2"},
            {"edges not increasing", [](C& c) { c.bins = BinCfg{}; c.bins->edges = {{{1.0}, {2.0, 2.0}, {}}}; },
             "marginal: feature 1's bin edges must be finite and strictly increasing"},
            {"an edge infinite", [](C& c) { c.bins = BinCfg{}; c.bins->edges = {{{kInf}, {}, {}}}; },
             "marginal: feature 0's bin edges must be finite and strictly increasing"},
            {"fixed edges over budget", [](C& c) {
                 c.bins = BinCfg{};
                 // Parentheses make a list of 400 elements, where braces would make a list holding
                 // the single value 400. With k edges giving k + 1 bins, the three features have
                 // 401 + 1 + 1 = 403 bins.
                 c.bins->edges = {{std::vector<double>(400), {}, {}}};
                 // The 400 elements start as equal zeros, which break the rule that edges strictly
                 // increase. Filling in 0 to 399 leaves the budget as the only rule broken.
                 for (std::size_t k = 0; k < 400; ++k) (*c.bins->edges)[0][k] = double(k);
                 // 0.01 MiB is about 10 486 bytes, well under the 29 128 needed.
                 c.bins->budget_mib = 0.01;
             },
             // 32·403·2 + 8·400 + 24·3 + 8·4 + 8·4 = 29 128 bytes
             "marginal: the bin histogram would need 0.00 GiB (403 bins over 3 features x 2 targets), over the 0.01 "
             "MiB each group's model is held to; raise bin_budget, or ask for fewer bins, targets or features"},
            {"one bin", [](C& c) { c.bins = marg::learned_bins(1, 10); }, "marginal: bins must be at least 2, got 1"},
            {"warm rows below bins", [](C& c) { c.bins = marg::learned_bins(4, 3); },
             "marginal: bin_warm_rows (3) must be at least bins (4); the edges are quantiles of the held rows and "
             "cannot be found from fewer"},
            {"the hold over budget", [](C& c) { c.bins = marg::learned_bins(16, 1u << 20); c.bins->budget_mib = 100.0; },
             // 2^20 rows × (8·3 + 64 + 16·2) bytes = 120 MiB
             "marginal: the bin warm-up hold would need 0.12 GiB (bin_warm_rows 1048576 of 3 features and 2 "
             "targets), over the 100 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
             "targets or features"},
            {"the learned histogram over budget", [](C& c) { c.bins = marg::learned_bins(1u << 21, 1u << 21); },
             // c = 3 × 2^21 bins: 32·c·2 + 8·(c − 3) + 72 + 32 + 32 = 452 984 944 bytes, 432 MiB
             "marginal: the bin histogram would need 0.42 GiB (3 features x 2 targets x 2097152 bins), over the "
             "256 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, targets or features"},
            {"bins and window", [](C& c) { c.bins = marg::learned_bins(4, 8); c.window = 5.0; },
             "marginal: bins and window cannot be combined. A window subtracts an old snapshot of the accumulators, "
             "and a snapshot of the histogram is bins times the size of one -- too large to keep per snapshot. Use "
             "one or the other."},
            {"lag 0", [](C& c) { c.lags = {0, 1}; }, "marginal: lags must be >= 1 (lag 0 is the pair itself)"},
            {"lags out of order", [](C& c) { c.lags = {2, 1}; }, "marginal: lags must be strictly increasing"},
            {"a lag twice", [](C& c) { c.lags = {1, 1}; }, "marginal: lags must be strictly increasing"},
            {"cross lags out of order", [](C& c) { c.lags = {1, 2}; c.cross_lags = std::vector<std::uint64_t>{2, 1}; },
             "marginal: cross_lags must be strictly increasing"},
            {"a cross lag not a lag", [](C& c) { c.lags = {1, 3}; c.cross_lags = std::vector<std::uint64_t>{1, 2}; },
             "marginal: cross_lags must each be one of lags, and 2 is not: a cross term reads the ring `lags` keeps"},
            {"window 0", [](C& c) { c.window = 0.0; }, "window must be > 0 (got 0)"},
            {"window -2.5", [](C& c) { c.window = -2.5; }, "window must be > 0 (got -2.5)"},
            {"window inf", [](C& c) { c.window = kInf; }, "window must be > 0 (got inf)"},
            {"window NaN", [](C& c) { c.window = kNaN; }, "window must be > 0 (got NaN)"},
            {"window_every 0", [](C& c) { c.window = 5.0; c.window_every = 0; }, "window_every must be >= 1"},
            // The counts that size the lag ring and the lag co-moments.
            {"a lag past its bound", [](C& c) { c.lags = {1, (1u << 20) + 1}; },
             "marginal: lags must be <= 1048576 (got 1048577); the ring of the last rows, the largest lag's rows "
             "of every feature and target, cannot be held in memory past that"},
            {"a lag over many features", [](C& c) { c.n_features = 1000; c.lags = {33488}; },
             "marginal: lags must be <= 33487 for 1000 features and 2 targets (got 33488); the ring of the last "
             "rows, the largest lag's rows of every feature and target, cannot be held in memory past that"},
            {"lags over many pairs", [](C& c) { c.n_features = 1u << 20; c.lags = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}; },
             "marginal: number of lags must be <= 16 for 2097152 (target, feature) pairs (got 17); co-moments per "
             "pair and lag cannot be held in memory past that"},
            {"a lag over one feature and many targets", [](C& c) { c.n_features = 1; c.n_targets = 99; c.min_periods = std::vector<double>(99, 0.0); c.lags = {335545}; },
             "marginal: lags must be <= 335544 for 1 feature and 99 targets (got 335545); the ring of the last "
             "rows, the largest lag's rows of every feature and target, cannot be held in memory past that"},
        };
        // The span does not own its cases, so the array has to be static to outlive the call.
        return cases;
    }

    // Configurations that sit right at a limit, the counterparts of the refusals above, and so
    // listed without a message. A budget equal to the need is allowed: the hold of 2^20 rows × 120
    // bytes is exactly the 120 MiB given here, while the check case with 100 is refused.
    static std::span<const EdgeCase<MarginalCfg>> edges() {
        using C = MarginalCfg;
        // An edit must keep the rest of the configuration consistent, as when one target comes
        // with one min_periods entry. An empty cross_lags list is still a set option, different
        // from an unset one, and needs `lags`. The farthest lag holds 2^20 rows of 5 numbers,
        // about 5.2 million, so the plain bound on a lag applies here and not the one on the
        // ring's total size.
        static const EdgeCase<MarginalCfg> cases[] = {
            {"min_periods 0", [](C& c) { c.min_periods = {0.0, 0.0}; }},
            {"one feature, one target", [](C& c) { c.n_features = 1; c.n_targets = 1; c.min_periods = {3.0}; }},
            {"the smallest window", [](C& c) { c.window = std::numeric_limits<double>::denorm_min(); c.window_every = 1; }},
            {"lags with no cross terms", [](C& c) { c.lags = {1, 4}; c.cross_lags = std::vector<std::uint64_t>{}; c.serial_rule = SerialRule::Truncated; }},
            {"two bins from two rows", [](C& c) { c.bins = marg::learned_bins(2, 2); }},
            {"no bound on the bins", [](C& c) { c.bins = marg::learned_bins(1u << 30, 1u << 30); c.bins->budget_mib = kInf; }},
            {"the hold at its budget", [](C& c) { c.bins = marg::learned_bins(16, 1u << 20); c.bins->budget_mib = 120.0; }},
            {"empty fixed edges", [](C& c) { c.bins = BinCfg{}; c.bins->edges = {{{}, {}, {}}}; }},
            {"the farthest lag", [](C& c) { c.lags = {1, 1u << 20}; }},
        };
        return cases;
    }

    // All five models learn the same 25 rows, so they differ by configuration alone. That row
    // count is part of the design: it decides which form each state has reached, and the shape
    // cases reach into those forms directly.
    static std::vector<Marginal> restorable() {
        MarginalCfg lagged = cfg();
        // The largest lag is 4, so 25 rows are more than enough to fill the ring.
        lagged.lags = {1, 2, 4};
        // A proper subset of the lags, so the cross lists number two where the lags number three.
        // The case that adds a third cross list relies on that difference.
        lagged.cross_lags = std::vector<std::uint64_t>{2, 4};
        lagged.serial_rule = SerialRule::Geometric;
        MarginalCfg warming = cfg();
        // 40 warm-up rows are more than the 25 learned, so this model is still holding rows and
        // has no edges yet. Training it on 40 or more would take away the held rows that two shape
        // cases shorten.
        warming.bins = marg::learned_bins(4, 40);
        MarginalCfg binned = cfg();
        // 12 warm-up rows are fewer than the 25 learned, so the histogram exists by the end. The
        // cases for kBinned go through `hist` without a test and need it to be there.
        binned.bins = marg::learned_bins(3, 12);
        binned.bins->rule = BinRule::Fixed;
        MarginalCfg windowed = cfg();
        // The snapshot cases take the front and back of the snapshot ring, so window, window_every
        // and row count must leave at least one snapshot in it.
        windowed.window = 6.0;
        windowed.window_every = 2;
        // The order must stay that of Base. A swapped pair would send an edit to a model of
        // another form, for example one that reaches through `lag` to a model trained without
        // lags.
        return {marg::trained(cfg(), 25), marg::trained(lagged, 25), marg::trained(warming, 25),
                marg::trained(binned, 25), marg::trained(windowed, 25)};
    }

    // The row goes unused, because these numbers are read from the model's state alone.
    static std::vector<double> readings(const Marginal& m, const Row&) { return marg::pair_numbers(m); }

    // Each case gives a name, the trained model to start from and an edit that makes its parts
    // disagree.
    static std::span<const ShapeCase<Marginal>> shape_cases() {
        using namespace marg;
        using M = Marginal;
        // Edits keep the other rules satisfied so that the named one is tested. Clearing `lags`
        // also resets cross_lags and serial_rule, which are refused without it, and dropping
        // `window` drops window_every. Lag 0 and the unordered lags are written to both
        // configuration and record, so comparing the two finds no difference. 2^32 features by
        // 2^32 targets make 2^64 pairs, which wraps to 0 in 64 bits. The extra edge 1e9 lies above
        // the sample's values, so the edges stay increasing and only their number is wrong.
        static const ShapeCase<Marginal> cases[] = {
            {"weights short", kPlain, [](M& m) { m.wt.pop_back(); }},
            {"squared weights short", kPlain, [](M& m) { m.qt.pop_back(); }},
            {"target means short", kPlain, [](M& m) { m.my.pop_back(); }},
            {"target variances short", kPlain, [](M& m) { m.syy.pop_back(); }},
            {"feature means short", kPlain, [](M& m) { m.mx.pop_back(); }},
            {"feature variances short", kPlain, [](M& m) { m.sxx.pop_back(); }},
            {"covariances short", kPlain, [](M& m) { m.sxy.pop_back(); }},
            {"min_periods short", kPlain, [](M& m) { m.cfg.edit().min_periods.pop_back(); }},
            {"features differ", kPlain, [](M& m) { m.cfg.edit().n_features = 4; }},
            {"pairs past counting", kPlain, [](M& m) { m.cfg.edit().n_features = m.cfg.edit().n_targets = std::uint64_t{1} << 32; }},
            {"lags without their record", kPlain, [](M& m) { m.cfg.edit().lags = {1}; }},
            {"lag record without lags", kLagged, [](M& m) { m.cfg.edit().lags.clear(); m.cfg.edit().cross_lags.reset(); m.cfg.edit().serial_rule.reset(); }},
            {"lag 0 in record and list", kLagged, [](M& m) { m.cfg.edit().lags = m.lag->lags = {0, 2, 4}; }},
            {"lags out of order in record and list", kLagged, [](M& m) { m.cfg.edit().lags = m.lag->lags = {2, 1, 4}; }},
            {"lags differ", kLagged, [](M& m) { m.lag->lags = {1, 2, 3}; }},
            {"cross lags differ", kLagged, [](M& m) { m.lag->cross_lags.reset(); }},
            {"lag features differ", kLagged, [](M& m) { m.lag->p = 2; }},
            {"lag targets differ", kLagged, [](M& m) { m.lag->t = 1; }},
            {"a target lag list short", kLagged, [](M& m) { m.lag->cyy[1].pop_back(); }},
            {"a feature lag list short", kLagged, [](M& m) { m.lag->cxx[2].pop_back(); }},
            {"a feature lag list missing", kLagged, [](M& m) { m.lag->cxx.pop_back(); }},
            {"a cross list per lag", kLagged, [](M& m) { m.lag->cxy.push_back(m.lag->cxy[0]); }},
            {"a cross list short", kLagged, [](M& m) { m.lag->cyx[0].pop_back(); }},
            {"rings of different lengths", kLagged, [](M& m) { m.lag->ring_y.pop_front(); }},
            {"ring past the largest lag", kLagged, [](M& m) {
                 // Both rings get one more row, so their lengths still match and only the limit is
                 // passed: a full ring of 4 rows becomes 5. Growing one alone would repeat the
                 // case of different lengths.
                 m.lag->ring_x.push_back(m.lag->ring_x.back());
                 m.lag->ring_y.push_back(m.lag->ring_y.back());
             }},
            {"a ring row short", kLagged, [](M& m) { m.lag->ring_x.front().pop_back(); }},
            {"a ring target row short", kLagged, [](M& m) { m.lag->ring_y.back().pop_back(); }},
            {"bins without their option", kWarming, [](M& m) { m.cfg.edit().bins.reset(); }},
            {"the option without bins", kPlain, [](M& m) { m.cfg.edit().bins = marg::learned_bins(4, 8); }},
            {"a held row short", kWarming, [](M& m) { m.bins->held.back().x.pop_back(); }},
            {"a held row's targets short", kWarming, [](M& m) { m.bins->held.front().y.pop_back(); }},
            {"histogram features differ", kBinned, [](M& m) { m.bins->hist->p = 2; }},
            {"histogram targets differ", kBinned, [](M& m) { m.bins->hist->n_targets = 1; }},
            {"an edge list missing", kBinned, [](M& m) { m.bins->hist->edges.pop_back(); }},
            {"offsets short", kBinned, [](M& m) { m.bins->hist->off.pop_back(); }},
            {"offsets not from 0", kBinned, [](M& m) { for (auto& o : m.bins->hist->off) o += 1; }},
            {"offsets past the edges", kBinned, [](M& m) { m.bins->hist->off.back() += 1; }},
            {"an edge more than the offsets", kBinned, [](M& m) { m.bins->hist->edges[0].push_back(1e9); }},
            {"bin weights short", kBinned, [](M& m) { m.bins->hist->w.pop_back(); }},
            {"bin means short", kBinned, [](M& m) { m.bins->hist->mean.pop_back(); }},
            {"bin spreads short", kBinned, [](M& m) { m.bins->hist->m2.pop_back(); }},
            {"bin low parts short", kBinned, [](M& m) { m.bins->hist->mean_lo.pop_back(); }},
            {"bins past counting", kBinned, [](M& m) { m.bins->hist->off = {0, 1, 2, std::uint64_t{1} << 62}; }},
            {"window without its option", kWindowed, [](M& m) { m.cfg.edit().window.reset(); m.cfg.edit().window_every.reset(); }},
            {"option without its window", kPlain, [](M& m) { m.cfg.edit().window = 4.0; }},
            {"a snapshot's weights short", kWindowed, [](M& m) { m.win->snaps.ring.front().second.wt.pop_back(); }},
            {"a snapshot's pairs short", kWindowed, [](M& m) { m.win->snaps.ring.back().second.sxy.pop_back(); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
