/*
 * Gives a generic model test its material for `Lasso`: a base configuration that solves on every
 * row, models trained on seeded ridge rows, and tables of edits to configurations and saved
 * models. The readings flatten a model into plain numbers, so a restored copy can be compared with
 * its source. Penalties, targets and the intercept fix the dimensions of the coefficients and
 * selection errors, and many table entries work by breaking exactly one of these. Changing
 * base_cfg() therefore means rechecking the indexes and expected texts below.
 */
#pragma once
// The `lasso` model's sample for the model tests: the ridge sample's rows
// (three features, two targets, gaps in the second), a path of three
// penalties, its configuration rules and edges, and the saved shapes its
// restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/lasso.hpp"
#include "held_rows.hpp"
#include "linear_rows.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace lasso {

inline LassoCfg base_cfg() {
    LassoCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    // The intercept takes the first place of each coefficient vector, so three features give four
    // values.
    c.add_intercept = true;
    // An infinite half-life means no decay: old rows keep their full weight.
    c.decay = Halflife{kInf};
    // Ordered from the largest penalty down, as the path rule demands. Three values make 0 to 2
    // the valid selections, which is why the shape table uses 3 as one past the end.
    c.lasso_path = {0.5, 0.1, 0.0};
    // Predictions stay NaN until the held weight reaches this, so the first rows of a trained
    // model add no selection errors.
    c.min_periods = 4;
    // Zero solves after every row, so a model trained on this configuration has coefficients that
    // are up to date with its last row.
    c.solve_every = 0;
    return c;
}

// The fixed seed makes the model repeatable, and `true` asks for the rows with gaps in the second
// target. The configuration is taken by value and moved on, which spares a second copy of its
// penalty path.
inline Lasso trained(LassoCfg cfg, std::size_t n) {
    Lasso m(std::move(cfg));
    for (const auto& r : ridge::make_rows(n, 14, true)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<Lasso>::restorable().
enum Base : std::size_t { kGood, kWindowed, kPairwise, kPlain };

}  // namespace lasso

template <>
struct KindSample<Lasso> {
    static constexpr const char* name = "lasso";
    static constexpr const char* wrong_shape = "invalid state: lasso: the accumulators have the wrong shape";

    static LassoCfg cfg() { return lasso::base_cfg(); }
    // Asks for the same gaps as trained(), so rows fed to a restored model also exercise the
    // handling of a missing target.
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return ridge::make_rows(n, seed, true); }

    static std::span<const CheckCase<LassoCfg>> check_cases() {
        // Double faults pin the order of the checks. {1, 2, -1} must report the negative value
        // although the rise comes first, so the whole path is tested for sign before order. NaN is
        // not below 0 and passes the sign rule, so the order rule has to fail on it in either
        // position. The sweep limit is on the product: 524289 × 2 = 1048578 is over 1048576. It
        // comes before the window rules, as the first sweep case also sets window_every without a
        // window.
        static const CheckCase<LassoCfg> cases[] = {
            {"no targets", [](LassoCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
            {"no features", [](LassoCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
            {"no features, no path", [](LassoCfg& c) { c.n_features = 0; c.lasso_path.clear(); }, "n_features and n_targets must be >= 1"},
            {"no path", [](LassoCfg& c) { c.lasso_path.clear(); }, "lasso_path must have at least one value"},
            {"a negative penalty", [](LassoCfg& c) { c.lasso_path = {1, -1}; }, "lasso_path values must be >= 0"},
            {"a rise before a negative penalty", [](LassoCfg& c) { c.lasso_path = {1, 2, -1}; }, "lasso_path values must be >= 0"},
            {"a rise", [](LassoCfg& c) { c.lasso_path = {1, 2}; }, "lasso_path must be decreasing"},
            {"NaN after a penalty", [](LassoCfg& c) { c.lasso_path = {1, kNaN}; }, "lasso_path must be decreasing"},
            {"a penalty after NaN", [](LassoCfg& c) { c.lasso_path = {kNaN, 1}; }, "lasso_path must be decreasing"},
            {"l1_ratio 1.5", [](LassoCfg& c) { c.l1_ratio = 1.5; }, "l1_ratio must be in [0, 1]"},
            {"l1_ratio -0.1", [](LassoCfg& c) { c.l1_ratio = -0.1; }, "l1_ratio must be in [0, 1]"},
            {"l1_ratio NaN", [](LassoCfg& c) { c.l1_ratio = kNaN; }, "l1_ratio must be in [0, 1]"},
            // A solve that never converges runs max_cd_iters sweeps per penalty.
            {"every sweep a count holds", [](LassoCfg& c) { c.max_cd_iters = 4294967295u; c.window_every = 5; },
             "lasso: max_cd_iters × penalties must be <= 1048576 (got 4294967295 × 3); a solve that never converges "
             "would sweep that often for every target"},
            {"one sweep past the bound", [](LassoCfg& c) { c.lasso_path = {1, 0}; c.max_cd_iters = 524289; },
             "lasso: max_cd_iters × penalties must be <= 1048576 (got 524289 × 2); a solve that never converges "
             "would sweep that often for every target"},
            {"window_every without window", [](LassoCfg& c) { c.window_every = 5; }, "lasso: window_every needs `window`"},
            {"window 0", [](LassoCfg& c) { c.window = 0.0; }, "window must be > 0 (got 0)"},
            {"window -2.5", [](LassoCfg& c) { c.window = -2.5; }, "window must be > 0 (got -2.5)"},
            {"window inf", [](LassoCfg& c) { c.window = kInf; }, "window must be > 0 (got inf)"},
            {"window NaN", [](LassoCfg& c) { c.window = kNaN; }, "window must be > 0 (got NaN)"},
            {"window_every 0", [](LassoCfg& c) { c.window = 10.0; c.window_every = 0; }, "window_every must be >= 1"},
        };
        return cases;
    }

    static std::span<const EdgeCase<LassoCfg>> edges() {
        // The accepted neighbours of the refusals above. {1, 1} shows that "decreasing" permits
        // equal values, denorm_min() is the smallest double above 0, and 524288 sweeps × 2
        // penalties meets the limit of 1048576 exactly.
        static const EdgeCase<LassoCfg> cases[] = {
            {"one penalty of 0", [](LassoCfg& c) { c.lasso_path = {0.0}; }},
            {"equal neighbours", [](LassoCfg& c) { c.lasso_path = {1, 1}; }},
            {"pure ridge", [](LassoCfg& c) { c.l1_ratio = 0; }},
            {"pure lasso", [](LassoCfg& c) { c.l1_ratio = 1; }},
            {"the smallest window", [](LassoCfg& c) { c.window = std::numeric_limits<double>::denorm_min(); }},
            {"a window with its cadence", [](LassoCfg& c) { c.window = 3.0; c.window_every = 1; }},
            {"the most sweeps", [](LassoCfg& c) { c.lasso_path = {1, 0}; c.max_cd_iters = 524288; }},
        };
        return cases;
    }

    // Solved on every row with intercept; a window; pairwise gaps; no
    // intercept, mixed penalties, a selection half-life and a cadence.
    static std::vector<Lasso> restorable() {
        using namespace lasso;
        LassoCfg windowed = cfg();
        // With 25 rows trained, this model is meant to hold snapshots: the shape table edits the
        // front and back of its ring, which would be undefined on an empty one.
        windowed.window = 6.0;
        windowed.window_every = 2;
        LassoCfg pairwise = cfg();
        // Makes a difference only because the second target has gaps; with complete rows there
        // would be nothing to treat pairwise.
        pairwise.target_gaps = TargetGaps::Pairwise;
        LassoCfg plain = cfg();
        // Coefficient vectors now start at the first feature and have three values instead of
        // four.
        plain.add_intercept = false;
        // Splits each penalty evenly: λ = 0.5 puts 0.25 on the absolute values and 0.25 on the
        // squares.
        plain.l1_ratio = 0.5;
        // Shorter than the 20 units of the decay below, so selection errors fade faster than the
        // moments: after 5 units the errors keep half their weight, the moments about 0.84.
        plain.select_halflife = 5.0;
        plain.decay = Halflife{20.0};
        // Solves no longer follow every row, so the saved state can carry a solve clock and
        // coefficients older than its last row.
        plain.solve_every = 2.5;
        // Listed in the order of `Base`, the index by which the shape table chooses its model.
        return {trained(cfg(), 20), trained(windowed, 25), trained(pairwise, 20), trained(plain, 20)};
    }

    // Coefficients, target weights and what the selection stands on.
    static std::vector<double> readings(const Lasso& m, const Row&) {
        std::vector<double> out;
        // A model that has not solved yet has no coefficients and skips this part. The base
        // configuration gives 2 targets × 3 penalties × 4 values = 24 numbers, target by target;
        // without an intercept it is 18.
        if (const auto coef = coef_rows(m))
            for (const auto& b : *coef) out.insert(out.end(), b.begin(), b.end());
        std::vector<double> tw;
        m.target_weights(tw);
        out.insert(out.end(), tw.begin(), tw.end());
        // The errors are included as well as the chosen index, since two models can agree on the
        // choice while their errors already differ.
        for (const auto& e : m.sel_err) out.insert(out.end(), e.begin(), e.end());
        // Indexes into the path are tiny, so the conversion to double is exact.
        for (auto i : m.sel_idx) out.push_back(static_cast<double>(i));
        return out;
    }

    static std::span<const ShapeCase<Lasso>> shape_cases() {
        using namespace lasso;
        // The edits cover the selection lists, the coefficients, the accumulators, the solve clock
        // and the snapshots of a window, which hold accumulators and selection lists of their own.
        // Dropping the intercept leaves vectors of four values where three are expected. The huge
        // counts strain the size arithmetic itself: the largest 64-bit feature count plus one for
        // the intercept wraps to 0. A window and its option are mismatched in both directions,
        // once with the option removed and once with it added to a model that has no window.
        static const ShapeCase<Lasso> cases[] = {
            {"errors of one target", kGood, [](Lasso& m) { m.sel_err.pop_back(); }},
            {"errors of one penalty short", kGood, [](Lasso& m) { m.sel_err[1].pop_back(); }},
            {"selection weights short", kGood, [](Lasso& m) { m.sel_w.pop_back(); }},
            {"selections short", kGood, [](Lasso& m) { m.sel_idx.pop_back(); }},
            {"a selection past the path", kGood, [](Lasso& m) { m.sel_idx[0] = 3; }},
            {"a path one shorter", kGood, [](Lasso& m) { m.cfg.edit().lasso_path.pop_back(); }},
            {"coefficients of one target", kGood, [](Lasso& m) { m.beta->pop_back(); }},
            {"coefficients of one penalty", kGood, [](Lasso& m) { (*m.beta)[1].pop_back(); }},
            {"a coefficient short", kGood, [](Lasso& m) { (*m.beta)[0][2].pop_back(); }},
            {"no intercept any more", kGood, [](Lasso& m) { m.cfg.edit().add_intercept = false; }},
            {"features beyond memory", kGood, [](Lasso& m) { m.cfg.edit().n_features = std::uint64_t{1} << 62; }},
            {"features beyond counting", kGood, [](Lasso& m) { m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max(); }},
            {"targets beyond counting", kGood, [](Lasso& m) { m.cfg.edit().n_targets = std::numeric_limits<std::uint64_t>::max(); }},
            {"accumulator weights short", kGood, [](Lasso& m) { m.acc.wj.pop_back(); }},
            {"a block map past the blocks", kGood, [](Lasso& m) { m.acc.grams.of[0] = 7; }},
            {"a block's co-moments short", kGood, [](Lasso& m) { m.acc.grams.grams[0].c.pop_back(); }},
            {"cross-moments short", kGood, [](Lasso& m) { m.acc.cross.c[1].pop_back(); }},
            {"a row held back", kGood, [](Lasso& m) { hold_back(m.acc.grams.grams[0], 1, 4); }},
            {"a block size", kGood, [](Lasso& m) { m.acc.grams.grams[0].pending.get_or_make().block_rows = 8; }},
            {"solve clock not a number", kGood, [](Lasso& m) { m.clock_since_solve = kNaN; }},
            {"solve clock below zero", kGood, [](Lasso& m) { m.clock_since_solve = -1.0; }},
            {"window without its option", kWindowed, [](Lasso& m) { m.cfg.edit().window.reset(); m.cfg.edit().window_every.reset(); }},
            {"option without its window", kGood, [](Lasso& m) { m.cfg.edit().window = 4.0; }},
            {"snapshot selection weights short", kWindowed, [](Lasso& m) { m.win->snaps.ring.front().second.sel_w.pop_back(); }},
            {"snapshot errors short", kWindowed, [](Lasso& m) { m.win->snaps.ring.back().second.sel_err[0].pop_back(); }},
            {"snapshot block map", kWindowed, [](Lasso& m) { m.win->snaps.ring.back().second.acc.grams.of[1] = 4; }},
            {"snapshot cross short", kWindowed, [](Lasso& m) { m.win->snaps.ring.front().second.acc.cross.mj[0].pop_back(); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
