/*
 * Builds the configurations, rows and trained models that the generic model tests read through
 * `KindSample<Robust>`. Every configuration starts from `base_cfg`; `quantile_cfg` swaps the loss,
 * and `trained` feeds a model the shifted rows one by one through `learn`. The saved-shape cases
 * name their starting model by an enumerator whose value is a position in the list `restorable`
 * returns, so the two must keep the same order.
 */
#pragma once
// The robust model's sample for the model tests (the `huber` and `quantile`
// kinds): the ridge sample's rows with a few outliers, both losses, its
// configuration rules and edges, and the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/robust.hpp"
#include "held_rows.hpp"
#include "linear_rows.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace robust {

// The ridge sample's rows; every seventh row's first target far off.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    auto rows = ridge::make_rows(n, seed, true);
    // Rows 3, 10, 17 and so on gain 25 on the first target only. The second target stays
    // undisturbed, and a sample of three rows or fewer has no outlier.
    for (std::size_t r = 3; r < rows.size(); r += 7) rows[r].y[0].value += 25.0;
    return rows;
}

// With the intercept the design is four columns wide, which the shape cases and several tests in
// robust_test.cpp count on.
inline RobustCfg base_cfg() {
    RobustCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.add_intercept = true;
    c.decay = Halflife{30.0};
    // The delta is measured in error scales: at a scale of 1, an error of 25 is weighted 1.5 / 25
    // = 0.06.
    c.loss.value = RobustLoss::Huber{1.5};
    c.ridge = 1e-6;
    c.min_periods = 4;
    // Zero means a solve after every row, so coefficients are current after each `learn`.
    c.solve_every = 0;
    return c;
}

// `tau` is passed on unchecked, which lets `check_cases` build configurations with 0, 1 or NaN.
inline RobustCfg quantile_cfg(double tau) {
    RobustCfg c = base_cfg();
    c.loss.value = RobustLoss::Quantile{tau};
    c.quantile_eps = 0.2;
    return c;
}

// The seed is fixed, so equal arguments give the same rows and comparisons between two such models
// are meaningful.
inline Robust trained(RobustCfg cfg, std::size_t n) {
    Robust m(std::move(cfg));
    for (const auto& r : make_rows(n, 14)) learn(m, r);
    return m;
}

// Positions in `restorable()`: 0, 1 and 2. Reordering or inserting a model there means changing
// these too.
enum Base : std::size_t { kHuber, kQuantile, kPlain };

}  // namespace robust

template <>
struct KindSample<Robust> {
    static constexpr const char* name = "robust";
    static constexpr const char* wrong_shape = "invalid state: robust: the accumulators have the wrong shape";

    static RobustCfg cfg() { return robust::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return robust::make_rows(n, seed); }

    static std::span<const CheckCase<RobustCfg>> check_cases() {
        using robust::quantile_cfg;
        // Static, because the returned span only views the array. The case with both a zero delta
        // and a negative ridge pins which rule is reported first.
        static const CheckCase<RobustCfg> cases[] = {
            {"no targets", [](RobustCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
            {"no features", [](RobustCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
            {"quantile 1", [](RobustCfg& c) { c = quantile_cfg(1); }, "quantile must be in (0, 1)"},
            {"quantile 0", [](RobustCfg& c) { c = quantile_cfg(0); }, "quantile must be in (0, 1)"},
            {"quantile NaN", [](RobustCfg& c) { c = quantile_cfg(kNaN); }, "quantile must be in (0, 1)"},
            {"delta 0", [](RobustCfg& c) { c.loss.value = RobustLoss::Huber{0}; }, "huber_delta must be > 0"},
            {"delta NaN", [](RobustCfg& c) { c.loss.value = RobustLoss::Huber{kNaN}; }, "huber_delta must be > 0"},
            {"delta 0 with a negative ridge", [](RobustCfg& c) { c.loss.value = RobustLoss::Huber{0}; c.ridge = -1; }, "huber_delta must be > 0"},
            {"ridge below 0", [](RobustCfg& c) { c.ridge = -1e-9; }, "ridge must be >= 0"},
            {"quantile ridge below 0", [](RobustCfg& c) { c = quantile_cfg(0.5); c.ridge = -1; }, "ridge must be >= 0"},
            {"band floor 0", [](RobustCfg& c) { c = quantile_cfg(0.5); c.quantile_eps = 0; }, "quantile_eps must be > 0"},
            {"huber band floor 0", [](RobustCfg& c) { c.quantile_eps = 0; }, "quantile_eps must be > 0"},
            {"band floor -1", [](RobustCfg& c) { c.quantile_eps = -1; }, "quantile_eps must be > 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<RobustCfg>> edges() {
        using robust::quantile_cfg;
        // A NaN ridge or band floor belongs here while a NaN delta or quantile is in
        // `check_cases`: NaN compares false, so the form of each check decides. 1 - 1e-16 rounds
        // to the largest double below 1, so it is still inside (0, 1).
        static const EdgeCase<RobustCfg> cases[] = {
            {"ridge 0", [](RobustCfg& c) { c.ridge = 0; }},
            {"ridge NaN", [](RobustCfg& c) { c.ridge = kNaN; }},
            {"band floor NaN", [](RobustCfg& c) { c.quantile_eps = kNaN; }},
            {"a quantile near 1", [](RobustCfg& c) { c = quantile_cfg(1 - 1e-16); }},
            {"an infinite delta", [](RobustCfg& c) { c.loss.value = RobustLoss::Huber{kInf}; }},
        };
        return cases;
    }

    // Huber; a quantile past its warm-up; no intercept, standardised, on a
    // cadence.
    static std::vector<Robust> restorable() {
        using namespace robust;
        RobustCfg plain = quantile_cfg(0.8);
        // Three columns instead of four, so a later switch of the intercept contradicts the stored
        // sizes.
        plain.add_intercept = false;
        plain.standardize = true;
        plain.solve_every = 3;
        // A solve falls due after 3 units of clock or 4 rows, whichever comes first.
        plain.max_rows_between_solves = 4;
        return {trained(cfg(), 25), trained(quantile_cfg(0.9), 40), trained(plain, 30)};
    }

    // Unsolved models contribute no coefficients, so a lost solve shows as a shorter list. The row
    // is not used.
    static std::vector<double> readings(const Robust& m, const Row&) {
        std::vector<double> out;
        if (const auto coef = coef_rows(m))
            for (const auto& b : *coef) out.insert(out.end(), b.begin(), b.end());
        out.insert(out.end(), m.sig2.begin(), m.sig2.end());
        out.insert(out.end(), m.ybar.begin(), m.ybar.end());
        std::vector<double> tw;
        m.target_weights(tw);
        out.insert(out.end(), tw.begin(), tw.end());
        return out;
    }

    static std::span<const ShapeCase<Robust>> shape_cases() {
        using namespace robust;
        // Each edit spoils one thing in an otherwise consistent model. Those that dereference
        // `beta` need a base that has already solved. The largest feature count plus the intercept
        // wraps to 0 in 64 bits, so a width computed from it looks tiny. The solve clock needs
        // both cases, since NaN is not below zero.
        static const ShapeCase<Robust> cases[] = {
            {"moments of one target", kHuber, [](Robust& m) { m.cov.pop_back(); }},
            {"a target's co-moments short", kHuber, [](Robust& m) { m.cov[1].c.pop_back(); }},
            {"a target's means short", kHuber, [](Robust& m) { m.cov[0].m.pop_back(); }},
            {"a target's width", kHuber, [](Robust& m) { m.cov[0].k = 3; }},
            {"a target holds rows back", kQuantile, [](Robust& m) { m.cov[0].pending.get_or_make().block_rows = 4; }},
            {"a target has a row pending", kQuantile, [](Robust& m) { hold_back(m.cov[1], 1, 4); }},
            {"cross-moments of one target", kHuber, [](Robust& m) { m.cross.pop_back(); }},
            {"cross-moments short", kHuber, [](Robust& m) { m.cross[0].pop_back(); }},
            {"weights short", kHuber, [](Robust& m) { m.wj.pop_back(); }},
            {"present weights short", kHuber, [](Robust& m) { m.wobs.pop_back(); }},
            {"means short", kQuantile, [](Robust& m) { m.ybar.pop_back(); }},
            {"error scales short", kQuantile, [](Robust& m) { m.sig2.pop_back(); }},
            {"error weights short", kQuantile, [](Robust& m) { m.wsig.pop_back(); }},
            {"coefficients of one target", kHuber, [](Robust& m) { m.beta->pop_back(); }},
            {"coefficients short", kPlain, [](Robust& m) { (*m.beta)[1].pop_back(); }},
            {"an intercept of a sudden", kPlain, [](Robust& m) { m.cfg.edit().add_intercept = true; }},
            {"features beyond counting", kHuber, [](Robust& m) { m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max(); }},
            {"solve clock not a number", kPlain, [](Robust& m) { m.clock_since_solve = kNaN; }},
            {"solve clock below zero", kPlain, [](Robust& m) { m.clock_since_solve = -2.0; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
