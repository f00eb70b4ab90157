/*
 * Supplies the `deco` model's fixtures through a specialisation of `KindSample`, so tests written
 * against that template can run on `Deco`. Rows come from a seeded generator and configurations
 * from one valid base, which the case tables then break or stretch a little at a time. Trained
 * models are built by feeding those rows to `learn`, and the shape cases pick one of them by index
 * before damaging it. That index ties the `Base` enumerators to the order of `restorable()`, so
 * the two must change together.
 */
#pragma once
// The `deco` model's sample for the model tests: four features in two
// correlated blocks, its configuration rules and edges, and the saved shapes
// its restore refuses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/deco.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace deco {

// Two blocks of two: a shared factor per block and one across both.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // `h` enters the first pair with +0.5 and the second with -0.3, so the blocks are weakly
        // and negatively correlated. With independent unit-variance draws, the correlation is
        // 1.25/1.61, about 0.78, in the first block, 1.09/1.73, about 0.63, in the second, and
        // about -0.09 across them.
        const double f = d.z(), g = d.z(), h = d.z();
        // Braced initialisers are evaluated left to right, which fixes the order of the draws from
        // `d`; reordering them would change the sample for a given seed. The 2 gives the last
        // column a mean away from zero.
        rows.push_back({{f + 0.5 * h + 0.6 * d.z(), f + 0.5 * h + 0.6 * d.z(), g - 0.3 * h + 0.8 * d.z(),
                         2 + g - 0.3 * h + 0.8 * d.z()},
                        {},
                        d.dt(r),
                        d.w()});
    }
    return rows;
}

// The dynamics and both weights keep their defaults. The check cases lean on that: setting only
// alpha must clash with "ew", and switching only to linear must find the weights absent.
inline DecoCfg base_cfg() {
    DecoCfg c;
    c.n_features = 4;
    c.decay = Halflife{12.0};
    // The same pairs that share a factor in `make_rows`.
    c.blocks = {{0, 1}, {2, 3}};
    c.min_periods = 3;
    return c;
}

// The seed is fixed, so models differ by configuration and row count alone. The rows have four
// features, and `cfg` must agree.
inline Deco trained(DecoCfg cfg, std::size_t n_rows) {
    Deco m(std::move(cfg));
    for (const Row& row : make_rows(n_rows, 4)) learn(m, row);
    return m;
}

// The trained models, by their index in KindSample<Deco>::restorable().
enum Base : std::size_t { kBlocked, kLinear, kFresh };

}  // namespace deco

template <>
struct KindSample<Deco> {
    static constexpr const char* name = "deco";
    // Shape cases carry no message of their own, unlike check cases, so this one text stands for
    // them all.
    static constexpr const char* wrong_shape = "invalid state: deco: the state has the wrong shape";

    static DecoCfg cfg() { return deco::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return deco::make_rows(n, seed); }

    static std::span<const CheckCase<DecoCfg>> check_cases() {
        using D = DecoDynamics;
        // Each entry pairs an edit with the message expected for it. The first breaks two rules at
        // once and so pins their order: the column count is reported before the block size. `beta
        // = 0.0` under "ew" shows that a weight's presence counts, not its value. Infinite alpha
        // passes the sign rule and is caught by the sum, while NaN must fail the sign rule itself.
        // The sums 0.5 + 0.5 and 0.75 + 0.5 are exact in binary, so the printed 1 and 1.25 are
        // stable.
        static const CheckCase<DecoCfg> cases[] = {
            {"one column, its blocks broken too", [](DecoCfg& c) { c.n_features = 1; c.blocks = {{0}}; },
             "deco: at least two columns are required (got 1); an equicorrelation is an average over pairs"},
            {"no columns", [](DecoCfg& c) { c.n_features = 0; c.blocks.clear(); },
             "deco: at least two columns are required (got 0); an equicorrelation is an average over pairs"},
            {"a block of one", [](DecoCfg& c) { c.blocks = {{0}, {1, 2, 3}}; },
             "deco: block 0 has 1 column(s); a block has a within-block correlation, which needs at least two"},
            {"an empty block after a good one", [](DecoCfg& c) { c.blocks = {{0, 1, 2, 3}, {}}; },
             "deco: block 1 has 0 column(s); a block has a within-block correlation, which needs at least two"},
            {"a column past the features", [](DecoCfg& c) { c.blocks = {{0, 1}, {2, 7}}; },
             "deco: block 1 names column 7, and there are 4"},
            {"a column in two blocks", [](DecoCfg& c) { c.blocks = {{0, 1}, {1, 2, 3}}; },
             "deco: column 1 is in more than one block"},
            {"a column twice in one block", [](DecoCfg& c) { c.blocks = {{0, 0}, {1, 2, 3}}; },
             "deco: column 0 is in more than one block"},
            {"a column in no block", [](DecoCfg& c) { c.blocks = {{0, 1, 3}}; },
             "deco: column 2 is in no block; every column must be in exactly one"},
            {"alpha with ew", [](DecoCfg& c) { c.alpha = 0.1; },
             "deco: alpha/beta belong to dynamics = \"linear\"; the \"ew\" recursion takes its weights from the decay"},
            {"beta with ew", [](DecoCfg& c) { c.beta = 0.0; },
             "deco: alpha/beta belong to dynamics = \"linear\"; the \"ew\" recursion takes its weights from the decay"},
            {"linear without beta", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = 0.1; },
             "deco: dynamics = \"linear\" needs both alpha and beta"},
            {"linear without either", [](DecoCfg& c) { c.dynamics = D::Linear; },
             "deco: dynamics = \"linear\" needs both alpha and beta"},
            {"negative alpha", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = -0.1; c.beta = 0.5; },
             "deco: alpha and beta must be >= 0"},
            {"beta NaN", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = 0.1; c.beta = kNaN; },
             "deco: alpha and beta must be >= 0"},
            {"sum 1", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = 0.5; c.beta = 0.5; },
             "deco: alpha + beta must be < 1 (got 1); the intercept is (1 - alpha - beta) times the targeted level"},
            {"sum 1.25", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = 0.75; c.beta = 0.5; },
             "deco: alpha + beta must be < 1 (got 1.25); the intercept is (1 - alpha - beta) times the targeted "
             "level"},
            {"infinite alpha", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = kInf; c.beta = 0.5; },
             "deco: alpha + beta must be < 1 (got inf); the intercept is (1 - alpha - beta) times the targeted "
             "level"},
            {"negative min_periods", [](DecoCfg& c) { c.min_periods = -1; }, "deco: min_periods must be >= 0"},
            {"min_periods NaN", [](DecoCfg& c) { c.min_periods = kNaN; }, "deco: min_periods must be >= 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<DecoCfg>> edges() {
        using D = DecoDynamics;
        // These sit just inside the limits tested above: 0.5 + 0.4999999 leaves an intercept share
        // of about 1e-7, and two zero weights leave all of it. Going down to two columns also
        // needs the blocks cleared, since the base's second block names columns 2 and 3.
        static const EdgeCase<DecoCfg> cases[] = {
            {"two columns, one block of both", [](DecoCfg& c) { c.n_features = 2; c.blocks.clear(); }},
            {"blocks in any column order", [](DecoCfg& c) { c.blocks = {{3, 0}, {2, 1}}; }},
            {"linear with both weights 0", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = 0.0; c.beta = 0.0; }},
            {"linear just below the sum bound", [](DecoCfg& c) { c.dynamics = D::Linear; c.alpha = 0.5; c.beta = 0.4999999; }},
            {"min_periods 0", [](DecoCfg& c) { c.min_periods = 0; }},
        };
        return cases;
    }

    // Blocked ew; one block under the linear recursion; never learned.
    static std::vector<Deco> restorable() {
        DecoCfg linear = cfg();
        // No blocks listed means one block holding every column.
        linear.blocks.clear();
        linear.dynamics = DecoDynamics::Linear;
        linear.alpha = 0.1;
        linear.beta = 0.8;
        linear.decay = Lam{0.9};
        // The order must follow `Base`: blocked, linear, fresh.
        return {deco::trained(cfg(), 30), deco::trained(linear, 25), Deco(cfg())};
    }

    // A correlation not learned yet is NaN, which JSON writes as null.
    static bool json_holds(const Deco& m) {
        // Infinities fail as well as NaN, and an empty list passes.
        for (const auto* list : {&m.rho, &m.rho_bar})
            for (double v : *list)
                if (!std::isfinite(v)) return false;
        return true;
    }

    // The correlations and the scaler's means.
    static std::vector<double> readings(const Deco& m, const Row&) {
        // `coef_rows` is dereferenced unchecked, so it must yield a value with at least one row
        // for every model passed here, the fresh one included. The row argument is ignored because
        // the readings depend on the model alone.
        std::vector<double> out = (*coef_rows(m))[0];
        out.insert(out.end(), m.rho_bar.begin(), m.rho_bar.end());
        out.insert(out.end(), m.diag.m.begin(), m.diag.m.end());
        out.push_back(m.rho_w);
        return out;
    }

    static std::span<const ShapeCase<Deco>> shape_cases() {
        using namespace deco;
        // Each edit leaves the rest of the state intact, so a specific check has to catch it.
        // `fresh(3)` agrees with itself but not with four features. The 2^40 features would need
        // terabytes, so sizes have to be compared before anything is allocated from them. Column 9
        // is written to both block lists, which then match, leaving only the range check to refuse
        // it. The last case works because the blocked model has neither alpha nor beta.
        static const ShapeCase<Deco> cases[] = {
            {"scaler of other columns", kBlocked, [](Deco& m) { m.diag = ewdiag::fresh(3); }},
            {"scaler k apart from its lists", kBlocked, [](Deco& m) { m.diag.k = 5; }},
            {"scaler variances short", kBlocked, [](Deco& m) { m.diag.c.pop_back(); }},
            {"features beyond memory", kBlocked, [](Deco& m) { m.cfg.edit().n_features = std::uint64_t{1} << 40; }},
            {"blocks apart from the configuration", kBlocked, [](Deco& m) { m.blocks = {{0, 1, 2, 3}}; }},
            {"one block for an unblocked configuration", kLinear, [](Deco& m) { m.blocks = {{0, 1}, {2, 3}}; }},
            {"block order swapped", kBlocked, [](Deco& m) { m.blocks = {{2, 3}, {0, 1}}; }},
            {"a block column past the row", kBlocked, [](Deco& m) { m.cfg.edit().blocks = m.blocks = {{0, 1}, {2, 9}}; }},
            {"correlations short", kBlocked, [](Deco& m) { m.rho.pop_back(); }},
            {"averages long", kLinear, [](Deco& m) { m.rho_bar.push_back(0.5); }},
            {"linear without its weights", kBlocked, [](Deco& m) { m.cfg.edit().dynamics = DecoDynamics::Linear; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
