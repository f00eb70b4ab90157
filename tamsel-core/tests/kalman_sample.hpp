/*
 * Supplies the fixed data from which the shared model tests exercise the Kalman filter regression:
 * rows, configurations and damaged states. Rows from make_rows pass through trained, which learns
 * them one at a time into a model built from base_cfg or a variant of it. restorable returns three
 * such models in the order of the Base enum, and a shape case picks one by that index and breaks
 * its state. The check and edge cases are edits to a configuration, and the refused lengths of 3
 * in their messages rest on base_cfg having two features and an intercept.
 */
#pragma once
// The `kalman` model's sample for the model tests: two features and two
// targets with drifting coefficients, its configuration rules and edges,
// and the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/kalman.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace kal {

// y0 = 1 + 2a − b with slowly drifting slopes, y1 = 3 − a, missing on every
// fifth row; uneven clock steps and weights.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // Only the slope on a moves: it is 2 at row 0 and 2.5 at row 50, while the slope on b
        // stays at −1.
        const double a = d.z(), b = d.z(), e = d.z(), drift = 0.01 * static_cast<double>(r);
        const double y0 = 1 + (2 + drift) * a - b + 0.1 * e;
        // The noise is drawn even on rows that then drop y1, so a gap does not shift the draws of
        // later rows.
        const double y1 = 3 - a + 0.2 * d.z();
        // Feature 0 is stored as a + 1, so in the row's own x the targets are −1 + 2·x0 − x1
        // before drift and 4 − x0, less noise. The gaps fall on rows 3, 8, 13 and so on. Braces
        // evaluate left to right, which fixes dt to be drawn before the weight; plain function
        // arguments would not promise that.
        rows.push_back({{a + 1, b}, {target_entry(y0), r % 5 == 3 ? TargetEntry{} : target_entry(y1)}, d.dt(r), d.w()});
    }
    return rows;
}

inline KalmanCfg base_cfg() {
    KalmanCfg c;
    c.n_features = 2;
    c.n_targets = 2;
    c.add_intercept = true;
    // Forgetting of the learned weights: a row counts half after 30 clock units. It is separate
    // from the halflife below, which sets how fast coefficients may drift.
    c.decay = Halflife{30.0};
    // One entry serves all three coordinates. The reference filter in kalman_test.cpp turns it
    // into process noise R·(ln 2 / 50)², about 0.00019·R per clock unit.
    c.halflife = {50.0};
    // Compared with the decayed weight held, not with a number of rows; until it is reached
    // predictions are NaN, though the coefficients still learn.
    c.min_periods = 3.0;
    return c;
}

inline Kalman trained(KalmanCfg cfg, std::size_t n_rows) {
    Kalman m(std::move(cfg));
    // The seed is fixed, so models trained on the same number of rows differ by configuration
    // alone. Rows carry two features and two targets, which cfg has to match.
    for (const Row& row : make_rows(n_rows, 4)) learn(m, row);
    return m;
}

// The trained models, by their index in KindSample<Kalman>::restorable().
enum Base : std::size_t { kStandardized, kShared, kRaw };

}  // namespace kal

template <>
struct KindSample<Kalman> {
    static constexpr const char* name = "kalman";
    static constexpr const char* wrong_shape = "invalid state: kalman: state has the wrong shape";

    static KalmanCfg cfg() { return kal::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return kal::make_rows(n, seed); }

    static std::span<const CheckCase<KalmanCfg>> check_cases() {
        // Static because the returned span does not own the array. Cases with two faults pin the
        // order of the checks: n_targets and p0 both at 0 must report the target count, and a
        // short q is reported ahead of an empty halflife.
        static const CheckCase<KalmanCfg> cases[] = {
            {"no features", [](KalmanCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
            {"no targets, before a bad p0", [](KalmanCfg& c) { c.n_targets = 0; c.p0 = 0; },
             "n_features and n_targets must be >= 1"},
            {"halflife of 2 for 3 coordinates", [](KalmanCfg& c) { c.halflife = {1, 2}; },
             "kalman: halflife must have length 1 or 3"},
            {"no halflife", [](KalmanCfg& c) { c.halflife = {}; }, "kalman: halflife must have length 1 or 3"},
            {"halflife 0", [](KalmanCfg& c) { c.halflife = {5, 0, 5}; }, "kalman: halflife values must be > 0 (inf pins)"},
            {"halflife NaN", [](KalmanCfg& c) { c.halflife = {kNaN}; }, "kalman: halflife values must be > 0 (inf pins)"},
            {"halflife -inf", [](KalmanCfg& c) { c.halflife = {-kInf}; }, "kalman: halflife values must be > 0 (inf pins)"},
            {"q short, halflife wrong too", [](KalmanCfg& c) { c.q = std::vector<double>{1, 1}; c.halflife = {}; },
             "kalman: q must have length 3"},
            {"q empty", [](KalmanCfg& c) { c.q = std::vector<double>{}; }, "kalman: q must have length 3"},
            {"q negative", [](KalmanCfg& c) { c.q = std::vector<double>{0, -1e-300, 0}; }, "kalman: q values must be >= 0"},
            {"q NaN", [](KalmanCfg& c) { c.q = std::vector<double>{0, kNaN, 0}; }, "kalman: q values must be >= 0"},
            {"revert_halflife of 2", [](KalmanCfg& c) { c.revert_halflife = {kInf, kInf}; },
             "kalman: revert_halflife must have length 1 or 3"},
            {"revert_halflife 0", [](KalmanCfg& c) { c.revert_halflife = {0}; },
             "kalman: revert_halflife values must be > 0 (inf = random walk)"},
            {"revert_halflife NaN", [](KalmanCfg& c) { c.revert_halflife = {kInf, kNaN, kInf}; },
             "kalman: revert_halflife values must be > 0 (inf = random walk)"},
            {"p0 0, before a bad obs_var", [](KalmanCfg& c) { c.p0 = 0; c.obs_var = -1.0; }, "kalman: p0 must be > 0"},
            {"p0 NaN", [](KalmanCfg& c) { c.p0 = kNaN; }, "kalman: p0 must be > 0"},
            {"obs_var 0", [](KalmanCfg& c) { c.obs_var = 0.0; }, "kalman: obs_var must be > 0"},
            {"obs_var NaN", [](KalmanCfg& c) { c.obs_var = kNaN; }, "kalman: obs_var must be > 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<KalmanCfg>> edges() {
        // A list's valid length follows the intercept: the halflife {1, 2} refused above for three
        // coordinates fits here, where two remain. In the denorm_min case p0 is set first because
        // obs_var copies it.
        static const EdgeCase<KalmanCfg> cases[] = {
            {"a halflife per coordinate, one pinned", [](KalmanCfg& c) { c.halflife = {kInf, 3, 0.001}; }},
            {"q replaces a halflife the check would refuse",
             [](KalmanCfg& c) { c.q = std::vector<double>{0, 0, 1}; c.halflife = {}; }},
            {"reversion per coordinate", [](KalmanCfg& c) { c.revert_halflife = {1, kInf, 1e-300}; }},
            {"without an intercept, a halflife per feature",
             [](KalmanCfg& c) { c.add_intercept = false; c.halflife = {1, 2}; }},
            {"the smallest p0 and obs_var",
             [](KalmanCfg& c) { c.p0 = std::numeric_limits<double>::denorm_min(); c.obs_var = c.p0; }},
            {"one shared matrix for one target", [](KalmanCfg& c) { c.n_targets = 1; c.share_p = true; }},
        };
        return cases;
    }

    // Standardised with an intercept; shared covariance with reversion and
    // given process noise on raw features; standardised without an
    // intercept under a fixed observation variance.
    static std::vector<Kalman> restorable() {
        KalmanCfg shared = cfg();
        shared.share_p = true;
        shared.standardize = false;
        // Over 20 clock units coordinate 0 halves, coordinate 2 shrinks by 2^(−1/2), about 0.71,
        // and coordinate 1 does not revert.
        shared.revert_halflife = {20.0, kInf, 40.0};
        // Takes the place of the halflife inherited from cfg(). It must stay set, since the "q
        // short" shape case dereferences this optional to shorten it.
        shared.q = std::vector<double>{0.01, 0.0, 0.02};
        shared.decay = Lam{0.97};
        KalmanCfg raw = cfg();
        raw.add_intercept = false;
        // Two entries, because without the intercept only the two features are coordinates; the
        // first is pinned and takes no process noise.
        raw.halflife = {kInf, 25.0};
        raw.obs_var = 0.5;
        // The order must follow Base, or the shape cases would edit the wrong model.
        return {kal::trained(cfg(), 30), kal::trained(shared, 30), kal::trained(raw, 30)};
    }

    // Coefficients in raw units and the per-target weights.
    static std::vector<double> readings(const Kalman& m, const Row&) { return coef_and_weights(m); }

    static std::span<const ShapeCase<Kalman>> shape_cases() {
        using namespace kal;
        // Most edits alter one side of an agreement between the configuration and the stored
        // lists, so the base matters: turning share_p on needs a model holding two matrices,
        // turning it off needs one holding a single matrix.
        static const ShapeCase<Kalman> cases[] = {
            {"scaler of d - 1 columns", kStandardized, [](Kalman& m) {
                 // k shrinks along with both lists, so the scaler agrees with itself and only
                 // disagrees with the filter's three coordinates. The later scaler cases leave k
                 // alone and shorten one list.
                 m.stats.k = 2;
                 m.stats.m.pop_back();
                 m.stats.c.pop_back();
             }},
            {"no intercept, the rest for one", kStandardized, [](Kalman& m) { m.cfg.edit().add_intercept = false; }},
            {"one coefficient list short", kStandardized, [](Kalman& m) { m.beta.pop_back(); }},
            {"a coefficient missing", kStandardized, [](Kalman& m) { m.beta[1].pop_back(); }},
            {"shared, one matrix per target", kStandardized, [](Kalman& m) { m.cfg.edit().share_p = true; }},
            {"per target, one matrix", kShared, [](Kalman& m) { m.cfg.edit().share_p = false; }},
            {"a matrix short", kShared, [](Kalman& m) { m.p[0].pop_back(); }},
            {"sig2 short", kRaw, [](Kalman& m) { m.sig2.pop_back(); }},
            {"wsig short", kRaw, [](Kalman& m) { m.wsig.pop_back(); }},
            {"wj long", kRaw, [](Kalman& m) { m.wj.push_back(1.0); }},
            {"more targets than lists", kRaw, [](Kalman& m) { m.cfg.edit().n_targets = 3; }},
            {"features that overflow the dimension", kRaw, [](Kalman& m) {
                 m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max();
                 // This base has no intercept, and the overflow needs one: 2^64 − 1 features plus
                 // 1 wraps to a dimension of 0.
                 m.cfg.edit().add_intercept = true;
             }},
            // What the reader leaves to the scaler's own check, and the
            // per-coordinate lists the rows index.
            {"scaler means short of k", kStandardized, [](Kalman& m) { m.stats.m.pop_back(); }},
            {"scaler variances short of k", kStandardized, [](Kalman& m) { m.stats.c.pop_back(); }},
            {"halflife of 2 for 3 coordinates", kStandardized, [](Kalman& m) { m.cfg.edit().halflife = {1, 2}; }},
            {"no halflife", kStandardized, [](Kalman& m) { m.cfg.edit().halflife.clear(); }},
            {"q short", kShared, [](Kalman& m) { m.cfg.edit().q->pop_back(); }},
            {"revert_halflife empty", kShared, [](Kalman& m) { m.cfg.edit().revert_halflife.clear(); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
