/*
 * Generates labelled rows, trains `EwClass` models on them, and packs configurations, models and
 * broken variants into the `KindSample` traits that kind-generic tests read. Everything starts
 * from one base configuration: `cfg` hands it out, `restorable` varies it in covariance, window or
 * decay and trains each variant on 30 rows, and `shape_cases` picks one of those models by its
 * `Base` index and damages it. The seeds and the order of draws are fixed, so two runs build the
 * same states. `ewclass_test.cpp` uses the same helpers directly.
 */
#pragma once
// The `ew_class` model's sample for the model tests: three classes of two
// features around different centres, some rows unlabelled, its configuration
// rules and edges, and the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/ewclass.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace ewclass {

// Class c of three sits around (c, 2 − c) with its own spread; every fifth
// row carries no label and every ninth a label that names no class.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double c = static_cast<double>(r % 3);
        // Two separate declarators, so `a` is drawn before `b`; swapping them or adding a draw
        // changes each later row of the same seed. `a` enters both features, which makes them move
        // together and keeps the full and diagonal structures apart.
        const double a = d.z(), b = d.z();
        const std::vector<double> x = {c + (0.5 + 0.2 * c) * a, 2 - c + 0.3 * a + 0.6 * b};
        // Rows 4, 9, 14 are unusable and rows 8, 17, 26 carry 1.5. A row with r % 9 == 8 also has
        // r % 3 == 2, so the odd label always costs class 2: of 30 rows, at most 8, 8 and 5 teach
        // classes 0, 1 and 2.
        TargetEntry label{r % 5 != 4, r % 9 == 8 ? 1.5 : c};
        rows.push_back({x, {label}, d.dt(r), d.w()});
    }
    return rows;
}

inline EwClassCfg base_cfg() {
    EwClassCfg c;
    c.n_features = 2;
    c.n_classes = 3;
    c.decay = Halflife{25.0};
    // Compared with the decayed weight held, not with a count of rows, so scoring may begin before
    // or after the fourth row, depending on the weights drawn.
    c.min_periods = 3;
    c.precision_prior = 0.05;
    return c;
}

// The row seed is fixed at 4, so models of equal configuration and `n` have learned the same rows.
inline EwClass trained(EwClassCfg cfg, std::size_t n) {
    EwClass m(std::move(cfg));
    for (const auto& r : make_rows(n, 4)) learn(m, r);
    return m;
}

// Positions in the vector `restorable` returns; the two orders must change together, or a shape
// case would damage the wrong model. The enum is unscoped so that its values serve as indices
// without a cast.
enum Base : std::size_t { kFull, kWindowed, kShared, kDiagonal };

}  // namespace ewclass

template <>
struct KindSample<EwClass> {
    static constexpr const char* name = "ew_class";
    static constexpr const char* wrong_shape = "invalid state: ew_class: the state has the wrong shape";

    static EwClassCfg cfg() { return ewclass::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return ewclass::make_rows(n, seed); }

    static std::span<const CheckCase<EwClassCfg>> check_cases() {
        // Static, because the returned span only points at the array. The case with no features
        // and one class breaks two rules and pins which is reported first. `window_every` 0 sets a
        // window too, so that the rule needing one is not what fails.
        static const CheckCase<EwClassCfg> cases[] = {
            {"no features", [](EwClassCfg& c) { c.n_features = 0; }, "ew_class: n_features must be >= 1"},
            {"no features, one class", [](EwClassCfg& c) { c.n_features = 0; c.n_classes = 1; }, "ew_class: n_features must be >= 1"},
            {"one class", [](EwClassCfg& c) { c.n_classes = 1; }, "ew_class: n_classes must be >= 2"},
            {"no class", [](EwClassCfg& c) { c.n_classes = 0; }, "ew_class: n_classes must be >= 2"},
            {"prior 0", [](EwClassCfg& c) { c.precision_prior = 0; }, "ew_class: precision_prior must be finite and > 0"},
            {"prior inf", [](EwClassCfg& c) { c.precision_prior = kInf; }, "ew_class: precision_prior must be finite and > 0"},
            {"prior NaN", [](EwClassCfg& c) { c.precision_prior = kNaN; }, "ew_class: precision_prior must be finite and > 0"},
            {"min_periods -1", [](EwClassCfg& c) { c.min_periods = -1; }, "ew_class: min_periods must be >= 0"},
            {"min_periods NaN", [](EwClassCfg& c) { c.min_periods = kNaN; }, "ew_class: min_periods must be >= 0"},
            {"window_every without window", [](EwClassCfg& c) { c.window_every = 2; }, "ew_class: window_every needs `window`"},
            {"window 0", [](EwClassCfg& c) { c.window = 0.0; }, "window must be > 0 (got 0)"},
            {"window -1e-4", [](EwClassCfg& c) { c.window = -1e-4; }, "window must be > 0 (got -0.0001)"},
            {"window inf", [](EwClassCfg& c) { c.window = kInf; }, "window must be > 0 (got inf)"},
            {"window_every 0", [](EwClassCfg& c) { c.window = 4.0; c.window_every = 0; }, "window_every must be >= 1"},
        };
        return cases;
    }

    static std::span<const EdgeCase<EwClassCfg>> edges() {
        // Values just inside the limits above. Infinity is refused for the prior and the window
        // but belongs here for `min_periods`, where the weight held never reaches it and no row is
        // scored.
        static const EdgeCase<EwClassCfg> cases[] = {
            {"two classes", [](EwClassCfg& c) { c.n_classes = 2; }},
            {"min_periods 0", [](EwClassCfg& c) { c.min_periods = 0; }},
            {"min_periods inf", [](EwClassCfg& c) { c.min_periods = kInf; }},
            {"the smallest prior", [](EwClassCfg& c) { c.precision_prior = std::numeric_limits<double>::denorm_min(); }},
            {"the smallest window", [](EwClassCfg& c) { c.window = std::numeric_limits<double>::denorm_min(); }},
        };
        return cases;
    }

    // Each covariance structure, and a window.
    static std::vector<EwClass> restorable() {
        using namespace ewclass;
        EwClassCfg windowed = cfg();
        windowed.window = 8.0;
        EwClassCfg shared = cfg();
        shared.covariance = Covariance::Shared;
        EwClassCfg diagonal = cfg();
        diagonal.covariance = Covariance::Diagonal;
        // The other samples decay by half-life; this one also takes the `Lam` alternative through
        // a restore.
        diagonal.decay = Lam{0.95};
        return {trained(cfg(), 30), trained(windowed, 30), trained(shared, 30), trained(diagonal, 30)};
    }

    // Reads the state alone, so the row goes unused. The means come first, class by class, and are
    // NaN for a class that has learned nothing.
    static std::vector<double> readings(const EwClass& m, const Row&) {
        std::vector<double> out;
        const auto coef = coef_rows(m);
        for (const auto& means : *coef) out.insert(out.end(), means.begin(), means.end());
        // Qualified to reach the stored field, since `EwClass` has a method of the same name that
        // hides it.
        out.push_back(m.EwClassState::n_eff);
        out.push_back(static_cast<double>(m.solve_failures));
        return out;
    }

    static std::span<const ShapeCase<EwClass>> shape_cases() {
        using namespace ewclass;
        // Each case makes one edit that sets the state at odds with itself. Those reaching into
        // `win` must start from `kWindowed`, the one sample with a window. The option and the
        // window are each removed or added alone, so both mismatches are covered. With 2^33
        // features a square count would be 2^66, which wraps in 64 bits, so a size check by plain
        // multiplication could be fooled.
        static const ShapeCase<EwClass> cases[] = {
            {"a class missing", kFull, [](EwClass& m) { m.classes.pop_back(); }},
            {"a class too many", kFull, [](EwClass& m) { m.classes.push_back(m.classes[0]); }},
            {"a class's co-moments short", kFull, [](EwClass& m) { m.classes[2].c.pop_back(); }},
            {"a class's means short", kShared, [](EwClass& m) { m.classes[1].m.pop_back(); }},
            {"a class's width", kDiagonal, [](EwClass& m) { m.classes[0].k = 3; }},
            {"features of another count", kFull, [](EwClass& m) { m.cfg.edit().n_features = 3; }},
            {"features beyond counting", kFull, [](EwClass& m) { m.cfg.edit().n_features = std::uint64_t{1} << 33; }},
            {"a class holds rows back", kFull, [](EwClass& m) { m.classes[0].pending.get_or_make().block_rows = 2; }},
            {"window without its option", kWindowed, [](EwClass& m) { m.cfg.edit().window.reset(); }},
            {"option without its window", kFull, [](EwClass& m) { m.cfg.edit().window = 4.0; }},
            {"a snapshot of a class missing", kWindowed, [](EwClass& m) { m.win->snaps.ring.front().second.classes.pop_back(); }},
            {"a snapshot's co-moments short", kWindowed, [](EwClass& m) { m.win->snaps.ring.back().second.classes[1].c.pop_back(); }},
            {"a snapshot's means long", kWindowed, [](EwClass& m) { m.win->snaps.ring.front().second.classes[2].m.push_back(0); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
