/*
 * Gives the model tests what they need to exercise `pa`: rows, a base configuration, edits of it
 * that must be refused or accepted, trained models and edits that spoil a model's shape. The
 * trained models come from `trained`, which feeds a configuration the same seeded rows. Shape
 * cases pick their model by its index in restorable(), so the order there and the Base enumerators
 * must change together.
 */
#pragma once
// The `pa` model's sample for the model tests: three features and two
// targets, its configuration rules and edges, and the saved shapes its
// restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/pa.hpp"
#include "model_test_support.hpp"
#include "online_rows.hpp"

namespace tamsel::testing {
namespace pa_sample {

inline PaCfg base_cfg() {
    PaCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.add_intercept = true;
    c.decay = Halflife{20.0};
    c.min_periods = 4;
    return c;
}

// The fixed seed 5 makes the result repeatable, and models trained for the same n differ only
// through their configurations.
inline Pa trained(PaCfg cfg, std::size_t n) {
    Pa m(std::move(cfg));
    for (const auto& r : online::make_rows(n, 5)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<Pa>::restorable().
enum Base : std::size_t { kPlain, kBounded };

}  // namespace pa_sample

template <>
struct KindSample<Pa> {
    static constexpr const char* name = "pa";
    static constexpr const char* wrong_shape = "invalid state: pa: the coefficients have the wrong shape";

    static PaCfg cfg() { return pa_sample::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return online::make_rows(n, seed); }

    static std::span<const CheckCase<PaCfg>> check_cases() {
        // Static, because the returned span only points at the array. Cases with two faults pin
        // the order of the checks: c before eps, and eps before the constraint. For the sum, three
        // bounds of 0 to 1 allow 0 to 3, so 4 is refused.
        static const CheckCase<PaCfg> cases[] = {
            {"no features", [](PaCfg& c) { c.n_features = 0; }, "pa: n_features and n_targets must be >= 1"},
            {"no targets", [](PaCfg& c) { c.n_targets = 0; }, "pa: n_features and n_targets must be >= 1"},
            {"c 0 before eps", [](PaCfg& c) { c.c = 0; c.eps = -1; }, "pa: c must be > 0"},
            {"c NaN", [](PaCfg& c) { c.c = kNaN; }, "pa: c must be > 0"},
            {"eps negative", [](PaCfg& c) { c.eps = -0.5; }, "pa: eps must be >= 0"},
            {"eps NaN", [](PaCfg& c) { c.eps = kNaN; }, "pa: eps must be >= 0"},
            {"lower bound inf", [](PaCfg& c) { c.constraint = Constraint{{0, kInf, 0}, {kInf, kInf, kInf}, std::nullopt}; },
             "pa: coef_min[1] is inf (use -inf for no bound)"},
            {"sum out of reach", [](PaCfg& c) { c.constraint = Constraint{{0, 0, 0}, {1, 1, 1}, 4.0}; },
             "pa: coef_sum = 4 is outside what the bounds allow, [0, 3]"},
            {"eps before bounds", [](PaCfg& c) { c.eps = -1; c.constraint = Constraint{}; }, "pa: eps must be >= 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<PaCfg>> edges() {
        // These sit on the accepted side of the limits: eps may equal 0, while c must be above 0,
        // so the smallest positive double still passes.
        static const EdgeCase<PaCfg> cases[] = {
            {"eps 0", [](PaCfg& c) { c.eps = 0; }},
            {"c inf", [](PaCfg& c) { c.c = kInf; }},
            {"the smallest c", [](PaCfg& c) { c.c = std::numeric_limits<double>::denorm_min(); }},
            {"mode pa", [](PaCfg& c) { c.mode = PaMode::Pa; }},
            {"one feature, no intercept", [](PaCfg& c) { c.n_features = 1; c.add_intercept = false; }},
        };
        return cases;
    }

    // Steps capped at c; softened steps under bounds and a sum.
    static std::vector<Pa> restorable() {
        using namespace pa_sample;
        PaCfg bounded = cfg();
        bounded.mode = PaMode::Pa2;
        bounded.c = 0.5;
        // One bound per feature, none for the intercept. The sum of 1 is reachable: the lower
        // bounds add up to -2 and the last upper bound is infinite.
        bounded.constraint = Constraint{{-1, -1, 0}, {2, 0.5, kInf}, 1.0};
        // kPlain is index 0 and kBounded is index 1.
        return {trained(cfg(), 25), trained(bounded, 25)};
    }

    static std::vector<double> readings(const Pa& m, const Row&) {
        std::vector<double> out;
        // Flattens the coefficients target by target and ends with the weight sum, so two models
        // can be compared as one list of numbers.
        const auto coef = coef_rows(m);
        for (const auto& row : *coef) out.insert(out.end(), row.begin(), row.end());
        out.push_back(m.w_sum);
        return out;
    }

    static std::span<const ShapeCase<Pa>> shape_cases() {
        using namespace pa_sample;
        // A fitting model has two rows of four coefficients: three features and the intercept. The
        // largest 64-bit count plus the intercept would wrap to 0 columns. Clearing beta along
        // with n_targets makes the counts agree at zero, so only a rule against having no targets
        // can refuse it. Edits of the bounds need kBounded, since kPlain holds no constraint to
        // dereference.
        static const ShapeCase<Pa> cases[] = {
            {"a target's coefficients missing", kPlain, [](Pa& m) { m.beta.pop_back(); }},
            {"a target too many", kPlain, [](Pa& m) { m.beta.push_back(m.beta[0]); }},
            {"coefficients short", kBounded, [](Pa& m) { m.beta[0].pop_back(); }},
            {"features differ", kPlain, [](Pa& m) { m.cfg.edit().n_features = 4; }},
            {"columns that wrap", kPlain, [](Pa& m) { m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max(); }},
            {"no targets", kPlain, [](Pa& m) { m.cfg.edit().n_targets = 0; m.beta.clear(); }},
            {"bounds short", kBounded, [](Pa& m) { m.cfg.edit().constraint->lo.pop_back(); }},
            {"bounds long", kBounded, [](Pa& m) { m.cfg.edit().constraint->hi.push_back(3.0); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
