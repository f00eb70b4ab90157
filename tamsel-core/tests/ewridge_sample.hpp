/*
 * Supplies generic model tests with all they need to exercise `EwRidge`: a small configuration,
 * rows to feed it, configurations with the message each must raise, boundary configurations,
 * trained models, and edits that spoil a trained model. The rule and edge tables are written
 * against one base configuration, so each entry changes only the fields it is about. The trained
 * models also start from that base, learn a fixed sequence of rows and are returned in a set
 * order. The shape cases pick a model by its place in that order and reach into the state that
 * training left there, so training, order and edits have to be changed together.
 */
#pragma once
// The `ew_ridge` model's sample for the model tests: three features and two
// targets linear in them with noise, its configuration rules and edges, and
// the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/ewridge.hpp"
#include "held_rows.hpp"
#include "linear_rows.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace ridge {

// Several cases depend on these values: 3 features plus the intercept give the row width of 4
// found in the budget messages, the prior lengths and hold_rows(), and 2 targets give the "2
// vectors" of the prior message. Changing one here means changing those expectations too.
inline EwRidgeCfg base_cfg() {
    EwRidgeCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.add_intercept = true;
    // With an infinite halflife the decay factor is 1 whatever the clock gap, so rows keep their
    // full weight unless a case sets another decay.
    c.decay = Halflife{kInf};
    c.ridge = {0.1};
    c.min_periods = 4;
    // Zero means a solve on every row, which is why a case that wants blocks to be accepted, or
    // refused for some other rule than the cadence, sets its own solve_every.
    c.solve_every = 0;
    return c;
}

// A model that kept its solved systems, trained on rows with gaps.
inline EwRidge trained(EwRidgeCfg cfg, std::size_t n) {
    // The configuration is taken by value and moved in, so restorable() can go on using its own
    // copies.
    EwRidge m(std::move(cfg));
    // Has to be set before the first row is learned: the shape cases dereference
    // `ready.systems[0]`, which needs a solve that kept its system.
    m.keep_factor = true;
    // The fixed seed gives each base model the same row generator arguments apart from the count,
    // so the models differ by configuration and length only.
    for (const auto& r : make_rows(n, 14, true)) learn(m, r);
    return m;
}

// Rows held back in a block: p = 4 values, a decay factor and a weight each.
inline void hold_rows(EwRidge& m, std::uint64_t block, std::size_t rows) {
    // Only the main accumulator's blocks are touched; the slow twin and the window's snapshots
    // stay as trained, and the case about a twin holding rows edits `slow` itself.
    for (auto& g : m.acc.grams.grams) {
        hold_back(g, rows, 4);
        // Written after the rows are held back so that the caller's block size is the one that
        // stands. It is set even for zero rows, which lets a case pair a block size with nothing
        // pending.
        g.pending.get_or_make().block_rows = block;
    }
}

// The trained models, by their index in KindSample<EwRidge>::restorable().
enum Base : std::size_t { kGood, kWindowed, kBlocked, kGrid };

}  // namespace ridge

// A full specialisation must be declared before anything would instantiate KindSample<EwRidge>
// implicitly, so a test has to include this header ahead of such a use.
template <>
struct KindSample<EwRidge> {
    static constexpr const char* name = "ew_ridge";
    // The shape cases carry no message of their own, so this one text stands for them all,
    // including edits to the configuration or the solve clock rather than to an accumulator.
    static constexpr const char* wrong_shape =
        "invalid state: ew_ridge: the accumulators have the wrong shape";

    static EwRidgeCfg cfg() { return ridge::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return ridge::make_rows(n, seed, true); }

    // Some entries break two rules and so pin their order. A window with blocks also lacks a solve
    // cadence, and a window with session_shrink also lacks long_halflife, yet both expect the
    // window message. Likewise the empty set b is reported ahead of set c, whose index 3 is past
    // the last feature, 2. The shrink range cases set long_halflife so that the missing twin decay
    // is not what gets reported.
    static std::span<const CheckCase<EwRidgeCfg>> check_cases() {
        // The budget counts 8-byte values: 8388609 rows × 4 × 8 is 268435488 bytes, 32 over 256
        // MiB, and prints as 0.3 GiB. A twin doubles it, so 4194305 rows already exceed it. For
        // 2^62 rows the product is 2^67 bytes, which would wrap to 0 in 64 bits; the expected
        // 17179869184.0 GiB is 2^64 bytes, so the count must stop at the top instead of wrapping.
        static const CheckCase<EwRidgeCfg> cases[] = {
            {"no targets", [](EwRidgeCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
            {"no features", [](EwRidgeCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
            {"no ridge", [](EwRidgeCfg& c) { c.ridge.clear(); }, "ridge grid must have at least one value"},
            {"window 0", [](EwRidgeCfg& c) { c.window = 0.0; },
             "ewridge: window must be finite and > 0 (got 0); it is clock units of history to keep"},
            {"window NaN", [](EwRidgeCfg& c) { c.window = kNaN; },
             "ewridge: window must be finite and > 0 (got NaN); it is clock units of history to keep"},
            {"window inf", [](EwRidgeCfg& c) { c.window = kInf; },
             "ewridge: window must be finite and > 0 (got inf); it is clock units of history to keep"},
            {"window -1", [](EwRidgeCfg& c) { c.window = -1.0; },
             "ewridge: window must be finite and > 0 (got -1); it is clock units of history to keep"},
            {"window_every 0", [](EwRidgeCfg& c) { c.window = 5.0; c.window_every = 0; }, "ewridge: window_every must be >= 1"},
            {"window and ridge_decay", [](EwRidgeCfg& c) { c.window = 5.0; c.ridge_decay = true; },
             "ewridge: window and ridge_decay do not combine; the decaying prior's scale is the product of every decay factor the stream has applied, which a window truncates the data of but not the prior"},
            {"window and session_shrink", [](EwRidgeCfg& c) { c.window = 5.0; c.session_shrink = 0.5; },
             "ewridge: window and session_shrink do not combine; the slow twin is a second accumulator under a longer halflife, and truncating one and not the other would blend two different histories"},
            {"window and blocks", [](EwRidgeCfg& c) { c.window = 5.0; c.gram_block_rows = 2; },
             "ewridge: gram_block_rows and window do not combine; the window snapshots the Gram on every row, so there would be nothing to hold back"},
            {"window_every without window", [](EwRidgeCfg& c) { c.window_every = 1; }, "ewridge: window_every needs `window`"},
            {"blocks without cadence", [](EwRidgeCfg& c) { c.gram_block_rows = 1; },
             "ewridge: gram_block_rows needs a solve cadence; the Gram is brought up to date before every solve, and with solve_every = 0 and max_rows_between_solves = 4294967295 that is every row, so a block would never hold more than one. Set solve_every > 0 (the default is halflife / 50, or 0 for `lam` and an infinite halflife) and max_rows_between_solves > 1"},
            {"blocks with one row between solves", [](EwRidgeCfg& c) { c.gram_block_rows = 1; c.solve_every = 2.5; c.max_rows_between_solves = 1; },
             "ewridge: gram_block_rows needs a solve cadence; the Gram is brought up to date before every solve, and with solve_every = 2.5 and max_rows_between_solves = 1 that is every row, so a block would never hold more than one. Set solve_every > 0 (the default is halflife / 50, or 0 for `lam` and an infinite halflife) and max_rows_between_solves > 1"},
            {"blocks over the budget", [](EwRidgeCfg& c) { c.solve_every = 1; c.gram_block_rows = 8388609; },
             "ewridge: gram_block_rows = 8388609 would hold 0.3 GiB of rows (8388609 × 4 features), over the 256 MiB budget; reduce it, or narrow the features"},
            {"blocks over the budget with a twin", [](EwRidgeCfg& c) { c.solve_every = 1; c.gram_block_rows = 4194305; c.session_shrink = 0.5; c.long_halflife = 9.0; },
             "ewridge: gram_block_rows = 4194305 would hold 0.3 GiB of rows (4194305 × 4 features, twice for the slow twin), over the 256 MiB budget; reduce it, or narrow the features"},
            {"blocks beyond counting", [](EwRidgeCfg& c) { c.solve_every = 1; c.gram_block_rows = std::uint64_t{1} << 62; },
             "ewridge: gram_block_rows = 4611686018427387904 would hold 17179869184.0 GiB of rows (4611686018427387904 × 4 features), over the 256 MiB budget; reduce it, or narrow the features"},
            {"ridge_decay with standardize", [](EwRidgeCfg& c) { c.ridge_decay = true; c.standardize = true; },
             "ridge_decay is incompatible with standardize and grids"},
            {"ridge_decay with two ridges", [](EwRidgeCfg& c) { c.ridge_decay = true; c.ridge = {1, 2}; },
             "ridge_decay is incompatible with standardize and grids"},
            {"ridge_decay with two sets", [](EwRidgeCfg& c) { c.ridge_decay = true; c.feature_sets = {{"a", {0}}, {"b", {1}}}; },
             "ridge_decay is incompatible with standardize and grids"},
            {"shrink 1.5", [](EwRidgeCfg& c) { c.session_shrink = 1.5; c.long_halflife = 5.0; }, "session_shrink must be in [0, 1]"},
            {"shrink -0.1", [](EwRidgeCfg& c) { c.session_shrink = -0.1; c.long_halflife = 5.0; }, "session_shrink must be in [0, 1]"},
            {"shrink NaN", [](EwRidgeCfg& c) { c.session_shrink = kNaN; c.long_halflife = 5.0; }, "session_shrink must be in [0, 1]"},
            {"shrink without twin decay", [](EwRidgeCfg& c) { c.session_shrink = 0.5; }, "session_shrink needs long_halflife (the slow twin's decay)"},
            {"twin decay 0", [](EwRidgeCfg& c) { c.session_shrink = 0.5; c.long_halflife = 0.0; }, "long_halflife must be > 0"},
            {"twin decay alone", [](EwRidgeCfg& c) { c.long_halflife = 5.0; }, "long_halflife has no effect without session_shrink"},
            {"prior vectors", [](EwRidgeCfg& c) { c.coef_prior = {{{0, 0, 0, 0}}}; }, "coef_prior must be 2 vectors of length 4"},
            {"prior lengths", [](EwRidgeCfg& c) { c.coef_prior = {{{0, 0, 0, 0}, {0, 0, 0}}}; }, "coef_prior must be 2 vectors of length 4"},
            {"prior of one target", [](EwRidgeCfg& c) { c.n_targets = 1; c.coef_prior = {{{0, 0}}}; }, "coef_prior must be 1 vector of length 4"},
            {"prior NaN", [](EwRidgeCfg& c) { c.coef_prior = {{{0, 0, 0, 0}, {0, kNaN, 0, 0}}}; }, "coef_prior values must be finite"},
            {"empty set first", [](EwRidgeCfg& c) { c.feature_sets = {{"a", {0}}, {"b", {}}, {"c", {3}}}; }, "feature set b is empty"},
            {"set out of range", [](EwRidgeCfg& c) { c.feature_sets = {{"a", {0, 3}}}; }, "feature set a has out-of-range indices"},
        };
        // The returned span only points at the table, which is static so that it outlives the
        // call.
        return cases;
    }

    // Configurations on the limit of a rule, with no message to expect. Both shrink entries set
    // long_halflife because session_shrink at 0 or 1 still counts as given and needs it.
    static std::span<const EdgeCase<EwRidgeCfg>> edges() {
        static const EdgeCase<EwRidgeCfg> cases[] = {
            {"the smallest window", [](EwRidgeCfg& c) { c.window = std::numeric_limits<double>::denorm_min(); }},
            // 2^25 held values exactly: 8388608 rows of 4.
            {"blocks at the budget", [](EwRidgeCfg& c) { c.solve_every = 1; c.gram_block_rows = 8388608; }},
            {"blocks with a cadence not a number", [](EwRidgeCfg& c) { c.gram_block_rows = 1; c.solve_every = kNaN; }},
            {"ridge_decay over one set", [](EwRidgeCfg& c) { c.ridge_decay = true; c.feature_sets = {{"a", {0}}}; }},
            {"shrink 0", [](EwRidgeCfg& c) { c.session_shrink = 0.0; c.long_halflife = 1.0; }},
            {"shrink 1", [](EwRidgeCfg& c) { c.session_shrink = 1.0; c.long_halflife = 1.0; }},
        };
        return cases;
    }

    // A slow twin; a window; rows held back in blocks; a grid under a window.
    static std::vector<EwRidge> restorable() {
        // Backs kGood. It solves on every row, so it ends with coefficients, kept systems and
        // readiness figures as well as the slow twin that the twin cases edit.
        EwRidgeCfg good = cfg();
        good.session_shrink = 0.5;
        good.long_halflife = 20.0;
        EwRidgeCfg windowed = cfg();
        // The snapshot cases take `ring.back()`, so the window must still hold a snapshot when
        // training ends.
        windowed.window = 6.0;
        EwRidgeCfg blocked = cfg();
        blocked.gram_block_rows = 5;
        // Pending rows are brought into the Gram before every solve, so a short cadence would keep
        // emptying the block. This one is far longer than the training run, and the 22 rows are
        // not a multiple of 5.
        blocked.solve_every = 1e9;
        EwRidgeCfg grid = cfg();
        grid.decay = Halflife{7.0};
        grid.ridge = {0.1, 1.0};
        grid.window = 12.0;
        // The order must match the Base enumerators, since the shape cases choose their model by
        // that index.
        return {ridge::trained(good, 20), ridge::trained(windowed, 20), ridge::trained(blocked, 22),
                ridge::trained(grid, 25)};
    }

    // The two inflation readings.
    static std::vector<double> readings(const EwRidge& m, const Row& row) {
        // Each reading gets its own vector, so neither call can disturb the other's result before
        // the two are joined, table first, into one list to compare.
        std::vector<double> table, at_row;
        m.inflation_table(table);
        m.error_inflation(row.x, at_row);
        table.insert(table.end(), at_row.begin(), at_row.end());
        return table;
    }

    static std::span<const ShapeCase<EwRidge>> shape_cases() {
        using namespace ridge;
        // The edits use `back()`, `pop_back()` and fixed indices such as `support[1]` without
        // checking, which is undefined on an empty list. Shorter training or no kept factor would
        // break them before restore is reached. Where one change would upset other state, the edit
        // clears that too: emptying the ridge list also drops the coefficients and readiness,
        // leaving the empty list as the fault.
        static const ShapeCase<EwRidge> cases[] = {
            {"features differ", kGood, [](EwRidge& m) { m.cfg.edit().n_features = 4; }},
            {"targets differ", kGood, [](EwRidge& m) { m.cfg.edit().n_targets = 3; }},
            {"intercept differs", kGood, [](EwRidge& m) { m.cfg.edit().add_intercept = false; }},
            {"block co-moments short", kGood, [](EwRidge& m) { m.acc.grams.grams[0].c.pop_back(); }},
            {"block beyond the blocks", kGood, [](EwRidge& m) { m.acc.grams.of[1] = 5; }},
            {"twin shape", kGood, [](EwRidge& m) { m.slow->wj.pop_back(); }},
            {"target variances short", kGood, [](EwRidge& m) { m.acc.tm.var.pop_back(); }},
            {"pending rows ragged", kGood,
             [](EwRidge& m) {
                 // One decay factor and one weight announce a single pending row, while no values
                 // are added for it, so the lists disagree on the number of rows.
                 Pending& p = m.acc.grams.grams[0].pending.get_or_make();
                 p.lam = {1.0};
                 p.w = {1.0};
             }},
            {"error weights short", kGood, [](EwRidge& m) { m.wsig.pop_back(); }},
            {"error variances long", kGood, [](EwRidge& m) { m.sig2.push_back(0); }},
            {"option without its window", kGood, [](EwRidge& m) { m.cfg.edit().window = 4.0; }},
            {"window without its option", kWindowed, [](EwRidge& m) { m.cfg.edit().window.reset(); }},
            {"coefficients short", kGood, [](EwRidge& m) { m.beta->pop_back(); }},
            {"coefficient vector short", kGood, [](EwRidge& m) { m.beta->back().pop_back(); }},
            {"more ridges than solved", kGood, [](EwRidge& m) { m.cfg.edit().ridge.push_back(1.0); }},
            {"no ridge values", kGood, [](EwRidge& m) { m.cfg.edit().ridge.clear(); m.beta.reset(); m.ready = {}; }},
            {"feature set beyond the features", kGood, [](EwRidge& m) { m.cfg.edit().feature_sets = {{"a", {3}}}; }},
            {"prior of the wrong shape", kGood, [](EwRidge& m) { m.cfg.edit().coef_prior = {{{0, 0, 0}}}; }},
            {"kept system beyond z", kGood, [](EwRidge& m) { m.ready.systems[0]->z.back() = 4; }},
            {"kept system scales short", kGood, [](EwRidge& m) { m.ready.systems[0]->s.pop_back(); }},
            {"kept system means long", kGood, [](EwRidge& m) { m.ready.systems[0]->mean.push_back(0); }},
            {"readiness lists disagree", kGood, [](EwRidge& m) { m.ready.edf.pop_back(); }},
            {"readiness of other slots", kGood, [](EwRidge& m) {
                 // All three lists lose their last entry and still agree with one another, unlike
                 // the case above, so comparing their lengths is not enough: they must be checked
                 // against the slots the configuration calls for.
                 m.ready.edf.pop_back();
                 m.ready.support.pop_back();
                 m.ready.system_of.pop_back();
             }},
            {"support figures short", kGood, [](EwRidge& m) { m.ready.support[1].pop_back(); }},
            {"snapshot block short", kWindowed, [](EwRidge& m) { m.win->snaps.ring.back().second.acc.grams.grams[0].c.pop_back(); }},
            {"snapshot block map", kWindowed, [](EwRidge& m) { m.win->snaps.ring.back().second.acc.grams.of[0] = 9; }},
            {"snapshot weights", kWindowed, [](EwRidge& m) { m.win->snaps.ring.back().second.acc.wj.pop_back(); }},
            {"snapshot cross", kWindowed, [](EwRidge& m) { m.win->snaps.ring.back().second.acc.cross.c[1].pop_back(); }},
            // Held-back rows: only blocks of the configured size, never a whole
            // block, and a block size only where the configuration allows one.
            {"rows held back without blocking", kGood, [](EwRidge& m) { hold_rows(m, std::uint64_t{1} << 40, 0); }},
            {"a row pending without blocking", kGood, [](EwRidge& m) { hold_rows(m, 0, 1); }},
            {"twin holds rows back", kGood,
             [](EwRidge& m) { m.slow->grams.grams[0].pending.get_or_make().block_rows = 5; }},
            {"another block size", kBlocked, [](EwRidge& m) { hold_rows(m, 6, 1); }},
            {"a whole block held back", kBlocked, [](EwRidge& m) { hold_rows(m, 5, 5); }},
            {"blocks beyond the budget", kBlocked, [](EwRidge& m) {
                 // The configured and the held block size are both 2^40, so a mismatch cannot be
                 // the reason for refusal. The size itself is: 2^40 rows × 4 values × 8 bytes is
                 // 2^45 bytes, against a budget of 2^28.
                 m.cfg.edit().gram_block_rows = std::uint64_t{1} << 40;
                 hold_rows(m, std::uint64_t{1} << 40, 1);
             }},
            {"blocks without a solve cadence", kBlocked, [](EwRidge& m) { m.cfg.edit().solve_every = 0; }},
            {"solve clock not a number", kGood, [](EwRidge& m) { m.clock_since_solve = kNaN; }},
            {"solve clock below zero", kGood, [](EwRidge& m) { m.clock_since_solve = -1e300; }},
            {"blocks in a window", kWindowed, [](EwRidge& m) {
                 // Again both sides agree on the block size and no row is held, which leaves the
                 // configuration to be refused: it now combines blocks with a window.
                 m.cfg.edit().gram_block_rows = 2;
                 hold_rows(m, 2, 0);
             }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
