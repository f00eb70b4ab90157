#pragma once
// The `holt` model's sample for the model tests: two trending targets, one
// of them missing on some rows, its configuration rules and edges, and the
// saved shapes its restore refuses.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/holt.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace holt {

// Each target a line in clock time plus noise; the second is missing on
// every third row (or always, with `second_missing`), and a few rows weigh
// nothing.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed, bool second_missing = false) {
    RowDraws d(seed);
    std::vector<Row> rows;
    double t = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const double dt = d.dt(r);
        t += dt;
        const double y0 = 10 + 0.5 * t + 0.3 * d.z();
        const double y1 = -2 - 0.25 * t + 0.1 * d.z();
        const bool gap = second_missing || r % 3 == 1;
        rows.push_back({{}, {target_entry(y0), gap ? TargetEntry{} : target_entry(y1)}, dt, r % 7 == 6 ? 0.0 : d.w()});
    }
    return rows;
}

inline HoltCfg base_cfg() {
    HoltCfg c;
    c.n_targets = 2;
    c.level_halflife = 10.0;
    c.trend_halflife = 40.0;
    c.min_periods = 2.0;
    return c;
}

inline Holt trained(HoltCfg cfg, std::size_t n_rows, bool second_missing = false) {
    Holt m(std::move(cfg));
    for (const Row& row : make_rows(n_rows, 3, second_missing)) learn(m, row);
    return m;
}

}  // namespace holt

template <>
struct KindSample<Holt> {
    static constexpr const char* name = "holt";
    static constexpr const char* wrong_shape = "invalid state: holt: the state has the wrong shape";

    static HoltCfg cfg() { return holt::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return holt::make_rows(n, seed); }

    static std::span<const CheckCase<HoltCfg>> check_cases() {
        static const CheckCase<HoltCfg> cases[] = {
            {"no targets, before a bad half-life", [](HoltCfg& c) { c.n_targets = 0; c.level_halflife = 0; },
             "holt: n_targets must be >= 1"},
            {"level 0, before a bad trend", [](HoltCfg& c) { c.level_halflife = 0; c.trend_halflife = -1; },
             "holt: level_halflife must be > 0"},
            {"level NaN", [](HoltCfg& c) { c.level_halflife = kNaN; }, "holt: level_halflife must be > 0"},
            {"level -inf", [](HoltCfg& c) { c.level_halflife = -kInf; }, "holt: level_halflife must be > 0"},
            {"trend 0", [](HoltCfg& c) { c.trend_halflife = 0; },
             "holt: trend_halflife must be > 0 (inf forgets no slope)"},
            {"trend NaN", [](HoltCfg& c) { c.trend_halflife = kNaN; },
             "holt: trend_halflife must be > 0 (inf forgets no slope)"},
        };
        return cases;
    }

    static std::span<const EdgeCase<HoltCfg>> edges() {
        static const EdgeCase<HoltCfg> cases[] = {
            {"both half-lives infinite", [](HoltCfg& c) { c.level_halflife = c.trend_halflife = kInf; }},
            {"the smallest half-lives", [](HoltCfg& c) { c.level_halflife = c.trend_halflife = 5e-324; }},
            {"min_periods NaN (no forecast ever)", [](HoltCfg& c) { c.min_periods = kNaN; }},
            {"one target", [](HoltCfg& c) { c.n_targets = 1; }},
        };
        return cases;
    }

    // Two targets learned; half-lives that never forget; a target never seen.
    static std::vector<Holt> restorable() {
        HoltCfg flat = cfg();
        flat.level_halflife = flat.trend_halflife = kInf;
        return {holt::trained(cfg(), 30), holt::trained(flat, 30), holt::trained(cfg(), 12, true)};
    }

    // Levels and trends, and the level weights decayed to the present.
    static std::vector<double> readings(const Holt& m, const Row&) { return coef_and_weights(m); }

    static std::span<const ShapeCase<Holt>> shape_cases() {
        static const ShapeCase<Holt> cases[] = {
            {"seen short", 0, [](Holt& m) { m.seen.pop_back(); }},
            {"level short", 0, [](Holt& m) { m.level.pop_back(); }},
            {"trend long", 1, [](Holt& m) { m.trend.push_back(0); }},
            {"w_level empty", 1, [](Holt& m) { m.w_level.clear(); }},
            {"w_trend short", 2, [](Holt& m) { m.w_trend.pop_back(); }},
            {"more targets than lists, since fitting neither", 0, [](Holt& m) { m.cfg.edit().n_targets = 3; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
