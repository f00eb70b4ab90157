/*
 * Supplies rows, configurations and damaged states for tests of `Hmm`, through static members of a
 * `KindSample` specialization that keep no mutable state. `make_rows` produces the data,
 * `base_cfg` and `given_cfg` the two starting configurations, and `trained` joins them by passing
 * rows to `learn` one at a time. The check and edge tables edit a configuration, while the shape
 * table edits a trained model chosen by its position in `restorable`. The `Base` enumerators, the
 * list built in `restorable` and the shape mutations therefore have to change together.
 */
#pragma once
// The `hmm` model's sample for the model tests: two features switching
// between two regimes, an exogenous value in the target slot, its
// configuration rules and edges, and the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/hmm.hpp"
#include "held_rows.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace regimes {

// Two features whose level and spread switch every nine rows; the target is
// an exogenous value, missing on every fifth row.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    // One generator serves all the rows in turn, so adding, removing or reordering a draw shifts
    // the values of everything after it.
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // Integer division makes blocks of nine: rows 0 to 8 are calm, 9 to 17 are not, 18 to 26
        // are calm again.
        const bool calm = (r / 9) % 2 == 0;
        // Both draws happen before the branch, so a row uses up the same two whichever regime it
        // falls in.
        const double a = d.z(), b = d.z();
        // The calm regime centres on (0, 1) with independent features. The other centres on (3,
        // -1), and its second feature reuses `a`, so the two are correlated and a full covariance
        // has an off-diagonal term to find.
        const std::vector<double> x = calm ? std::vector<double>{0.2 * a, 1 + 0.3 * b}
                                           : std::vector<double>{3 + a, -1 + 0.5 * a + b};
        // The flag is false on rows 4, 9, 14 and so on, though the value is still filled in. It
        // follows the regime exactly: -1 when calm, 1.5 otherwise. Braced initialisers run left to
        // right, which fixes the order of the `dt` and `w` draws.
        rows.push_back({x, {TargetEntry{r % 5 != 4, calm ? -1.0 : 1.5}}, d.dt(r), d.w()});
    }
    return rows;
}

// The valid starting point that other configurations here are derived from; it gives no means or
// covariances, so the states have to be seeded from warm-up rows.
inline HmmCfg base_cfg() {
    HmmCfg c;
    c.n_features = 2;
    c.k = 2;
    c.decay = Halflife{40.0};
    c.precision_prior = 0.1;
    // Ten rows take the warm-up up to row 9, the first row of the second regime, so both regimes
    // are present when the states are seeded.
    c.warm_rows = 10;
    c.seed_rule = SeedRule::Farthest;
    return c;
}

// Two states given outright.
inline HmmCfg given_cfg() {
    HmmCfg c = base_cfg();
    // One row per state: state 0 at (0, 1) and state 1 at (3, -1), the centres `make_rows` uses.
    c.means = std::vector<double>{0, 1, 3, -1};
    // Two 2x2 matrices end to end, row by row. Entry [i][j] of state s sits at 4s + 2i + j, so
    // index 5 is [0][1] of state 1, which the symmetry cases alter.
    c.covs = std::vector<double>{0.1, 0, 0, 0.1, 1, 0.5, 0.5, 1.5};
    return c;
}

// The seed is fixed, so models trained here with the same `n` have seen the same rows and differ
// only by their configuration.
inline Hmm trained(HmmCfg cfg, std::size_t n) {
    Hmm m(std::move(cfg));
    for (const Row& r : make_rows(n, 31)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<Hmm>::restorable().
enum Base : std::size_t { kFull, kShared, kDiagonal, kWarming, kFrozen };

}  // namespace regimes

template <>
struct KindSample<Hmm> {
    static constexpr const char* name = "hmm";
    // The shape cases carry no text of their own, unlike the configuration cases, so this one
    // message stands for the kind.
    static constexpr const char* wrong_shape = "invalid state: hmm: the state has the wrong shape";

    static HmmCfg cfg() { return regimes::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return regimes::make_rows(n, seed); }

    // Each entry has a name, an edit and the exact message expected. An edit with two faults pins
    // the order of the rules: with no features and one state, the feature rule must speak first.
    // Edits that assign `given_cfg()` replace the whole configuration before breaking one part of
    // it.
    static std::span<const CheckCase<HmmCfg>> check_cases() {
        using V = std::vector<double>;
        // Static storage is needed because the returned span only points at the array. The size
        // limits quoted below all fit a ceiling of 2^24 = 16777216: 4096 x 4096 meets it exactly,
        // 16 x 1000 x 1000 stays under while 17 x 1000 x 1000 does not, and 986895 x 17 = 16777215
        // fits while one more row passes it.
        static const CheckCase<HmmCfg> cases[] = {
            {"no features, one state", [](HmmCfg& c) { c.n_features = 0; c.k = 1; }, "hmm: n_features must be >= 1"},
            {"one state", [](HmmCfg& c) { c.k = 1; }, "hmm: k must be >= 2 (one state is not a Markov chain)"},
            {"no state", [](HmmCfg& c) { c.k = 0; }, "hmm: k must be >= 2 (one state is not a Markov chain)"},
            // The states' moments and transitions, then the warm-up rows,
            // before the other rules.
            {"k of every count", [](HmmCfg& c) { c.k = ~std::uint64_t{0}; c.precision_prior = 0; },
             "hmm: k must be <= 4096 (got 18446744073709551615); the states and their transitions cannot be held "
             "in memory"},
            {"k past the transitions", [](HmmCfg& c) { c.k = 4097; c.warm_rows = 5000; },
             "hmm: k must be <= 4096 (got 4097); the states and their transitions cannot be held in memory"},
            {"k past the moments", [](HmmCfg& c) { c.n_features = 1000; c.k = 17; },
             "hmm: k must be <= 16 for 1000 features (got 17); the states and their transitions cannot be held in "
             "memory"},
            {"warm_rows of 2^31", [](HmmCfg& c) { c.warm_rows = std::uint64_t{1} << 31; },
             "hmm: warm_rows must be <= 1048576 (got 2147483648); the warm-up rows cannot be held in memory"},
            {"warm_rows past the rows", [](HmmCfg& c) { c.warm_rows = 1048577; },
             "hmm: warm_rows must be <= 1048576 (got 1048577); the warm-up rows cannot be held in memory"},
            {"warm_rows past the rows of many features", [](HmmCfg& c) { c.n_features = 17; c.warm_rows = 986896; },
             "hmm: warm_rows must be <= 986895 for 17 features (got 986896); the warm-up rows cannot be held in "
             "memory"},
            {"precision_prior 0", [](HmmCfg& c) { c.precision_prior = 0; },
             "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, and a zero matrix has no density"},
            {"precision_prior inf", [](HmmCfg& c) { c.precision_prior = kInf; },
             "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, and a zero matrix has no density"},
            {"precision_prior NaN", [](HmmCfg& c) { c.precision_prior = kNaN; },
             "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, and a zero matrix has no density"},
            {"transition_prior negative", [](HmmCfg& c) { c.transition_prior = -1; }, "hmm: transition_prior must be finite and >= 0"},
            {"transition_prior inf", [](HmmCfg& c) { c.transition_prior = kInf; }, "hmm: transition_prior must be finite and >= 0"},
            {"transition_prior NaN", [](HmmCfg& c) { c.transition_prior = kNaN; }, "hmm: transition_prior must be finite and >= 0"},
            {"min_periods negative", [](HmmCfg& c) { c.min_periods = -1; }, "hmm: min_periods must be >= 0"},
            {"min_periods NaN", [](HmmCfg& c) { c.min_periods = kNaN; }, "hmm: min_periods must be >= 0"},
            {"transition of three", [](HmmCfg& c) { c.transition = V{0.5, 0.5, 1}; }, "hmm: transition must be 2x2, got 3"},
            {"transition with a negative entry", [](HmmCfg& c) { c.transition = V{0.5, 0.5, 1.5, -0.5}; },
             "hmm: transition row 1 is not a distribution"},
            {"transition row over by 2e-9", [](HmmCfg& c) { c.transition = V{0.5, 0.5, 0.5, 0.5 + 2e-9}; },
             "hmm: transition row 1 is not a distribution"},
            {"transition with NaN", [](HmmCfg& c) { c.transition = V{kNaN, 1, 0.5, 0.5}; }, "hmm: transition row 0 is not a distribution"},
            {"transition with inf", [](HmmCfg& c) { c.transition = V{kInf, 1, 0.5, 0.5}; }, "hmm: transition row 0 is not a distribution"},
            {"means alone", [](HmmCfg& c) { c.means = V{0, 0, 1, 1}; }, "hmm: means and covs go together"},
            {"covs alone", [](HmmCfg& c) { c.covs = V(8, 1.0); }, "hmm: means and covs go together"},
            {"means short", [](HmmCfg& c) { c = regimes::given_cfg(); c.means->pop_back(); }, "hmm: means must be 2x2, got 3"},
            {"covs short", [](HmmCfg& c) { c = regimes::given_cfg(); c.covs->pop_back(); }, "hmm: covs must be 2 matrices of 2x2, got 7"},
            {"means NaN", [](HmmCfg& c) { c = regimes::given_cfg(); (*c.means)[1] = kNaN; }, "hmm: means and covs must be finite"},
            {"covs inf", [](HmmCfg& c) { c = regimes::given_cfg(); (*c.covs)[0] = kInf; }, "hmm: means and covs must be finite"},
            {"a mean no row can reach", [](HmmCfg& c) { c = regimes::given_cfg(); (*c.means)[2] = -1e101; },
             "hmm: means must lie within [-1e100, 1e100], got -1e+101"},
            {"covs asymmetric", [](HmmCfg& c) { c = regimes::given_cfg(); (*c.covs)[5] = 0.6; },
             "hmm: covs[1] must be symmetric; [0][1] is 0.6 and [1][0] is 0.5"},
            {"covs factored only with a ridge", [](HmmCfg& c) { c = regimes::given_cfg(); *c.covs = V{1, 1, 1, 1, 1, 0, 0, 1}; },
             "hmm: covs[0] must be positive definite; a state with no density takes no responsibility for any row"},
            {"covs indefinite", [](HmmCfg& c) { c = regimes::given_cfg(); *c.covs = V{1, 0, 0, 1, 1, 2, 2, 1}; },
             "hmm: covs[1] must be positive definite; a state with no density takes no responsibility for any row"},
            {"nothing to filter with", [](HmmCfg& c) { c.learn = false; },
             "hmm: learn = false with no means/covs has nothing to filter with; give the states, or let it seed them"},
            {"too few warm-up rows", [](HmmCfg& c) { c.warm_rows = 1; }, "hmm: warm_rows must be at least k (2) to seed that many states"},
            {"tvtp A short", [](HmmCfg& c) { c.tvtp = std::pair{V{0, 0, 0}, V{0, 0, 0, 0}}; }, "hmm: tvtp_coef A and B must each be 2x2"},
            {"tvtp B long", [](HmmCfg& c) { c.tvtp = std::pair{V{0, 0, 0, 0}, V(5, 0.0)}; }, "hmm: tvtp_coef A and B must each be 2x2"},
        };
        return cases;
    }

    // Counterparts to `check_cases` that stay on the permitted side of its limits, hence no
    // message. A row sum over by 5e-10 pairs with the refused 2e-9, and 1048576 warm-up rows with
    // the refused 1048577. Negative zero compares equal to zero, so it passes a `>= 0` rule. When
    // a limit moves, both tables need the new pair.
    static std::span<const EdgeCase<HmmCfg>> edges() {
        using V = std::vector<double>;
        static const EdgeCase<HmmCfg> cases[] = {
            {"a transition row over by 5e-10", [](HmmCfg& c) { c.transition = V{0.5, 0.5, 0.5, 0.5 + 5e-10}; }},
            {"a transition entry of -0", [](HmmCfg& c) { c.transition = V{-0.0, 1, 0.5, 0.5}; }},
            {"no transition prior", [](HmmCfg& c) { c.transition_prior = -0.0; }},
            {"covs symmetric within the tolerance",
             [](HmmCfg& c) { c = regimes::given_cfg(); (*c.covs)[5] = 0.5 + 1e-13; }},
            {"as many warm-up rows as states", [](HmmCfg& c) { c.warm_rows = 2; }},
            {"the most warm-up rows", [](HmmCfg& c) { c.warm_rows = 1048576; }},
            {"the most warm-up rows of many features", [](HmmCfg& c) { c.n_features = 17; c.warm_rows = 986895; }},
            {"warm-up rows past the most, with the states given",
             [](HmmCfg& c) { c = regimes::given_cfg(); c.warm_rows = ~std::uint64_t{0}; }},
            {"given states, frozen", [](HmmCfg& c) { c = regimes::given_cfg(); c.learn = false; }},
            {"time-varying transitions", [](HmmCfg& c) { c.tvtp = std::pair{V{1, 0, 0, 1}, V{0, 1, 1, 0}}; }},
            {"no warm-up", [](HmmCfg& c) { c.min_periods = 0; }},
        };
        return cases;
    }

    // Full covariances seeded from the warm-up rows; given states, shared;
    // diagonal with time-varying transitions; still warming up; frozen.
    static std::vector<Hmm> restorable() {
        using namespace regimes;
        // Starting from given states means this model doesn't depend on seeding; its transition
        // rows, (0.9, 0.1) and (0.2, 0.8), each sum to 1 as the configuration rules demand.
        HmmCfg shared = given_cfg();
        shared.covariance = Covariance::Shared;
        shared.transition = std::vector<double>{0.9, 0.1, 0.2, 0.8};
        HmmCfg diagonal = base_cfg();
        diagonal.covariance = Covariance::Diagonal;
        // The pair holds A and B, each k x k, so four values apiece for two states.
        diagonal.tvtp = std::pair{std::vector<double>{2, 0, 0, 2}, std::vector<double>{-1, 1, 1, -1}};
        diagonal.min_periods = 3;
        HmmCfg warming = base_cfg();
        // Must stay above the 30 rows trained below, so that the model is still buffering; the
        // buffered-row shape cases index into that buffer, as far as `buffer[3]`.
        warming.warm_rows = 40;
        // Has to start from given states: with `learn` off and no means or covariances, the
        // configuration is refused.
        HmmCfg frozen = given_cfg();
        frozen.learn = false;
        // Swaps the half-life for a `Lam`, so the other form of decay is also carried through a
        // restored state.
        frozen.decay = Lam{0.95};
        // The order must match `Base`, since shape cases pick their model by index; a new model
        // goes at the same place in both.
        return {trained(base_cfg(), 30), trained(shared, 30), trained(diagonal, 30), trained(warming, 30),
                trained(frozen, 30)};
    }

    // Every state's moments and the transition counts.
    static std::vector<double> readings(const Hmm& m, const Row&) {
        // Flattens the state in a fixed order, so two models of equal shape can be compared
        // element by element. The row argument is unused and left unnamed. Pending blocks aren't
        // read, in keeping with states that fold rows one at a time.
        std::vector<double> out = m.a;
        out.insert(out.end(), m.p.begin(), m.p.end());
        for (const EwCov& s : m.states) {
            out.insert(out.end(), s.m.begin(), s.m.end());
            out.insert(out.end(), s.c.begin(), s.c.end());
            out.push_back(s.w_sum);
            out.push_back(s.precision_scale);
        }
        // Only the second half of each buffered pair is taken, but the number of buffered rows
        // also shows in the length of the result.
        for (const WarmRow& r : m.buffer) out.push_back(r.second);
        out.push_back(double(m.solve_failures));
        return out;
    }

    // Each entry names a model from `restorable` and damages one thing in it. Some change an array
    // while the configuration stays, others change `k` or `n_features` while the arrays stay, so
    // the disagreement is tested from both sides.
    static std::span<const ShapeCase<Hmm>> shape_cases() {
        using namespace regimes;
        // The two 2^33 cases test size arithmetic: 2^33 squared is 2^66, which wraps to 0 in 64
        // bits, so a plain product would not reveal how large the shape is. Of the two pending
        // cases, one changes only the block size and the other holds back a single row of two
        // values.
        static const ShapeCase<Hmm> cases[] = {
            {"a state short", kFull, [](Hmm& m) { m.states.pop_back(); }},
            {"a state too many", kShared, [](Hmm& m) { m.states.push_back(m.states.back()); }},
            {"probabilities long", kFull, [](Hmm& m) { m.p.push_back(0.0); }},
            {"counts short", kDiagonal, [](Hmm& m) { m.a.pop_back(); }},
            {"a state of other columns", kFull, [](Hmm& m) { m.states[1].k = 3; }},
            {"a state's means short", kShared, [](Hmm& m) { m.states[0].m.pop_back(); }},
            {"a state's co-moments short", kDiagonal, [](Hmm& m) { m.states[1].c.pop_back(); }},
            {"a buffered row short", kWarming, [](Hmm& m) { m.buffer[3].first.pop_back(); }},
            {"a buffered row long", kWarming, [](Hmm& m) { m.buffer[0].first.push_back(1.0); }},
            // Rows folded one at a time; a held-back block would never be read.
            {"a state holding rows back", kFull, [](Hmm& m) { m.states[0].pending.get_or_make().block_rows = 64; }},
            {"a state with a row pending", kFrozen, [](Hmm& m) { hold_back(m.states[0], 1, 2); }},
            {"states differ from the configuration", kFull, [](Hmm& m) { m.cfg.edit().k = 3; }},
            {"features differ", kShared, [](Hmm& m) { m.cfg.edit().n_features = 3; }},
            {"features beyond memory", kFull, [](Hmm& m) { m.cfg.edit().n_features = std::uint64_t{1} << 33; }},
            {"states beyond memory", kFull, [](Hmm& m) { m.cfg.edit().k = std::uint64_t{1} << 33; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
