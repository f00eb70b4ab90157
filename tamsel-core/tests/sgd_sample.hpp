/*
 * Supplies the generic model tests with configurations, rows and trained gradient-step models
 * through a specialisation of KindSample. The models all start from base_cfg and learn the rows
 * that online::make_rows yields for seed 3, so they differ only by the settings restorable
 * changes. Base names the positions in that list, and shape_cases uses these names to pick a model
 * that holds the part its edit breaks. The check cases pair an edit of the valid base
 * configuration with the message expected for it, while edges lists settings that sit right at a
 * limit.
 */
#pragma once
// The `sgd` model's sample for the model tests: three features and two
// targets, its configuration rules and edges, and the saved shapes its
// restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/sgd.hpp"
#include "model_test_support.hpp"
#include "online_rows.hpp"

namespace tamsel::testing {
namespace sgd_sample {

// Three features plus the intercept give four coefficients per target, with the intercept at index
// 0. The bounds in the tables below are written for three features, so a change here has to be
// carried into them.
inline SgdCfg base_cfg() {
    SgdCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.add_intercept = true;
    c.decay = Halflife{20.0};
    c.learning_rate = 0.05;
    c.min_periods = 4;
    return c;
}

inline Sgd trained(SgdCfg cfg, std::size_t n) {
    Sgd m(std::move(cfg));
    for (const auto& r : online::make_rows(n, 3)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<Sgd>::restorable().
enum Base : std::size_t { kPlain, kScaled, kAdaGrad };

}  // namespace sgd_sample

// An explicit specialisation must be declared before anything instantiates KindSample<Sgd>, so a
// test has to include this header before it uses the sample.
template <>
struct KindSample<Sgd> {
    static constexpr const char* name = "sgd";
    static constexpr const char* wrong_shape = "invalid state: sgd: state has the wrong shape";

    static SgdCfg cfg() { return sgd_sample::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return online::make_rows(n, seed); }

    static std::span<const CheckCase<SgdCfg>> check_cases() {
        // Where a case breaks two rules, its message fixes which one is reported first: the rate
        // before l2, the loss before the schedule. The NaN cases matter because ordered
        // comparisons with NaN are false, so a check written as `l2 < 0` would let it through. The
        // quantile interval is open, so 0 and 1 both appear here, while eps and power may be 0 and
        // appear in edges.
        static const CheckCase<SgdCfg> cases[] = {
            {"no features", [](SgdCfg& c) { c.n_features = 0; }, "sgd: n_features and n_targets must be >= 1"},
            {"no targets", [](SgdCfg& c) { c.n_targets = 0; }, "sgd: n_features and n_targets must be >= 1"},
            {"learning_rate 0 before l2", [](SgdCfg& c) { c.learning_rate = 0; c.l2 = -1; }, "sgd: learning_rate must be > 0"},
            {"learning_rate NaN", [](SgdCfg& c) { c.learning_rate = kNaN; }, "sgd: learning_rate must be > 0"},
            {"l2 negative", [](SgdCfg& c) { c.l2 = -1e-9; }, "sgd: l2 must be >= 0"},
            {"l2 NaN", [](SgdCfg& c) { c.l2 = kNaN; }, "sgd: l2 must be >= 0"},
            {"clip 0", [](SgdCfg& c) { c.clip_gradient = 0; }, "sgd: clip_gradient must be > 0 (use inf to disable)"},
            {"clip NaN", [](SgdCfg& c) { c.clip_gradient = kNaN; }, "sgd: clip_gradient must be > 0 (use inf to disable)"},
            {"huber delta 0", [](SgdCfg& c) { c.loss = {SgdLoss::Huber{0.0}}; }, "sgd: huber delta must be > 0"},
            {"huber delta NaN", [](SgdCfg& c) { c.loss = {SgdLoss::Huber{kNaN}}; }, "sgd: huber delta must be > 0"},
            {"quantile 0", [](SgdCfg& c) { c.loss = {SgdLoss::Quantile{0.0}}; }, "sgd: quantile must be in (0, 1)"},
            {"quantile 1", [](SgdCfg& c) { c.loss = {SgdLoss::Quantile{1.0}}; }, "sgd: quantile must be in (0, 1)"},
            {"quantile NaN", [](SgdCfg& c) { c.loss = {SgdLoss::Quantile{kNaN}}; }, "sgd: quantile must be in (0, 1)"},
            {"eps negative", [](SgdCfg& c) { c.loss = {SgdLoss::EpsilonInsensitive{-0.1}}; }, "sgd: eps must be >= 0"},
            {"eps NaN", [](SgdCfg& c) { c.loss = {SgdLoss::EpsilonInsensitive{kNaN}}; }, "sgd: eps must be >= 0"},
            {"power negative", [](SgdCfg& c) { c.schedule = {LearningRate::InvScaling{-0.5}}; }, "sgd: inv_scaling power must be >= 0"},
            {"power NaN", [](SgdCfg& c) { c.schedule = {LearningRate::InvScaling{kNaN}}; }, "sgd: inv_scaling power must be >= 0"},
            {"loss before schedule", [](SgdCfg& c) { c.loss = {SgdLoss::Huber{-1}}; c.schedule = {LearningRate::InvScaling{-1}}; },
             "sgd: huber delta must be > 0"},
            {"bounds short", [](SgdCfg& c) { c.constraint = Constraint{{0, 0}, {1, 1, 1}, std::nullopt}; },
             "sgd: coef_min lists 2 bounds for 3 features"},
            {"bounds crossed", [](SgdCfg& c) { c.constraint = Constraint{{1, 0, 0}, {0.5, 1, 1}, std::nullopt}; },
             "sgd: coef_min[0] = 1 is above coef_max[0] = 0.5"},
            {"schedule before bounds", [](SgdCfg& c) { c.schedule = {LearningRate::InvScaling{-1}}; c.constraint = Constraint{}; },
             "sgd: inv_scaling power must be >= 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<SgdCfg>> edges() {
        // 1 - 1e-16 rounds to 1 - 2^-53, the largest double below 1, so it still lies inside the
        // open interval. Three upper bounds of 1 add up to 3, so a sum of 3.0 leaves a single
        // solution with each coefficient at 1. A power of 0 divides the rate by (1 + held
        // weight)^0 = 1, which keeps it constant.
        static const EdgeCase<SgdCfg> cases[] = {
            {"no clipping", [](SgdCfg& c) { c.clip_gradient = kInf; }},
            {"the smallest rate", [](SgdCfg& c) { c.learning_rate = std::numeric_limits<double>::denorm_min(); }},
            {"eps 0", [](SgdCfg& c) { c.loss = {SgdLoss::EpsilonInsensitive{0.0}}; }},
            {"power 0", [](SgdCfg& c) { c.schedule = {LearningRate::InvScaling{0.0}}; }},
            {"quantile near 1", [](SgdCfg& c) { c.loss = {SgdLoss::Quantile{1 - 1e-16}}; }},
            {"one feature, no intercept", [](SgdCfg& c) { c.n_features = 1; c.add_intercept = false; }},
            {"sum at the bounds", [](SgdCfg& c) { c.constraint = Constraint{{0, 0, 0}, {1, 1, 1}, 3.0}; }},
            {"unbounded sum", [](SgdCfg& c) { c.constraint = Constraint{{-kInf, -kInf, -kInf}, {kInf, kInf, kInf}, -2.0}; }},
        };
        return cases;
    }

    // Plain steps; a scaler under bounds and a sum; AdaGrad without an
    // intercept under a robust loss.
    static std::vector<Sgd> restorable() {
        using namespace sgd_sample;
        SgdCfg scaled = cfg();
        scaled.scale_features = true;
        scaled.schedule = {LearningRate::InvScaling{0.5}};
        // The sum is within reach of the bounds: the lower ones add up to -2, and the last upper
        // one is infinite.
        scaled.constraint = Constraint{{-1, -1, 0}, {2, 0.5, kInf}, 1.0};
        SgdCfg ada = cfg();
        // Each target now has three coefficients instead of four, which the "intercept differs"
        // shape case relies on.
        ada.add_intercept = false;
        ada.schedule = {LearningRate::AdaGrad{}};
        ada.loss = {SgdLoss::Huber{0.5}};
        ada.l2 = 0.01;
        ada.clip_gradient = 2.0;
        // The order has to match Base: kPlain, kScaled, kAdaGrad.
        return {trained(cfg(), 25), trained(scaled, 25), trained(ada, 25)};
    }

    // The coefficients in raw units.
    static std::vector<double> readings(const Sgd& m, const Row&) {
        std::vector<double> out;
        // The result is held by name so that it outlives the loop, which only refers into it.
        const auto coef = coef_rows(m);
        for (const auto& row : *coef) out.insert(out.end(), row.begin(), row.end());
        // The held weight is state that the coefficients don't show. The readings come to 2 × 4 +
        // 1 = 9 values with an intercept and 2 × 3 + 1 = 7 without.
        out.push_back(m.w_sum);
        return out;
    }

    static std::span<const ShapeCase<Sgd>> shape_cases() {
        using namespace sgd_sample;
        // An edit may only touch a part its base model has: the scaler and constraint cases
        // dereference optional parts, so they need kScaled. In "columns that wrap", n_features is
        // 2^64 - 1, and adding the intercept's column in 64-bit arithmetic gives 0. "no targets"
        // also empties the coefficients, so their count agrees with n_targets and comparing the
        // two would not reveal it. "intercept differs" leaves three stored coefficients where the
        // configuration now calls for four.
        static const ShapeCase<Sgd> cases[] = {
            {"a target's coefficients missing", kPlain, [](Sgd& m) { m.beta.pop_back(); }},
            {"coefficients short", kPlain, [](Sgd& m) { m.beta[1].pop_back(); }},
            {"coefficients long", kScaled, [](Sgd& m) { m.beta[0].push_back(0.0); }},
            {"features differ", kPlain, [](Sgd& m) { m.cfg.edit().n_features = 2; }},
            {"intercept differs", kAdaGrad, [](Sgd& m) { m.cfg.edit().add_intercept = true; }},
            {"columns that wrap", kPlain, [](Sgd& m) { m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max(); }},
            {"AdaGrad sums short", kAdaGrad, [](Sgd& m) { m.g2[0].pop_back(); }},
            {"scaler of other columns", kScaled, [](Sgd& m) { m.scaler->k = 3; }},
            {"scaler means short", kScaled, [](Sgd& m) { m.scaler->m.pop_back(); }},
            {"scaler variances short", kScaled, [](Sgd& m) { m.scaler->c.pop_back(); }},
            {"no targets", kPlain, [](Sgd& m) { m.cfg.edit().n_targets = 0; m.beta.clear(); }},
            {"bounds short", kScaled, [](Sgd& m) { m.cfg.edit().constraint->lo.pop_back(); }},
            {"bounds long", kScaled, [](Sgd& m) { m.cfg.edit().constraint->hi.push_back(1.0); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
