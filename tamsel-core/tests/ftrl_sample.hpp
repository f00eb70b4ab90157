/*
 * Supplies the shared model tests with what they need to run on Ftrl, through the KindSample
 * specialisation: a base configuration, seeded rows, and tables of edits. A table entry holds a
 * captureless lambda that changes a configuration or a trained model in place. The shape cases
 * pick their model by a Base index, so that enum must keep the order of the vector returned by
 * restorable(). The tables are function-local statics, which keeps the returned spans valid after
 * the call.
 */
#pragma once
// The `ftrl` model's sample for the model tests: three features and two 0/1
// targets, its configuration rules and edges, and the saved shapes its
// restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/ftrl.hpp"
#include "model_test_support.hpp"
#include "online_rows.hpp"

namespace tamsel::testing {
namespace ftrl_sample {

inline FtrlCfg base_cfg() {
    FtrlCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.add_intercept = true;
    c.decay = Halflife{20.0};
    c.min_periods = 4;
    return c;
}

// The first target as a 0/1 outcome too.
inline std::vector<Row> binary_rows(std::size_t n, unsigned seed) {
    std::vector<Row> rows = online::make_rows(n, seed);
    // Only the value is rewritten; the usable flag stays, so a missing target is still missing.
    // Exactly 0.5 becomes 0.
    for (Row& r : rows) r.y[0].value = r.y[0].value > 0.5 ? 1.0 : 0.0;
    return rows;
}

inline Ftrl trained(FtrlCfg cfg, std::size_t n) {
    Ftrl m(std::move(cfg));
    // The fixed seed makes two calls with the same arguments learn the same rows.
    for (const auto& r : binary_rows(n, 11)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<Ftrl>::restorable().
enum Base : std::size_t { kDecaying, kSquared };

}  // namespace ftrl_sample

template <>
struct KindSample<Ftrl> {
    static constexpr const char* name = "ftrl";
    static constexpr const char* wrong_shape = "invalid state: ftrl: the accumulators have the wrong shape";

    static FtrlCfg cfg() { return ftrl_sample::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return ftrl_sample::binary_rows(n, seed); }

    static std::span<const CheckCase<FtrlCfg>> check_cases() {
        // The cases named "before" break two rules at once and expect the message of the one
        // checked first. NaN fails both > 0 and >= 0, so it has to be refused along with the
        // negative values.
        static const CheckCase<FtrlCfg> cases[] = {
            {"no features", [](FtrlCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
            {"no targets", [](FtrlCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
            {"alpha 0 before beta", [](FtrlCfg& c) { c.alpha = 0; c.beta = -1; }, "ftrl: alpha must be > 0"},
            {"alpha NaN", [](FtrlCfg& c) { c.alpha = kNaN; }, "ftrl: alpha must be > 0"},
            {"beta negative", [](FtrlCfg& c) { c.beta = -1; }, "ftrl: beta, l1 and l2 must be >= 0"},
            {"l1 NaN", [](FtrlCfg& c) { c.l1 = kNaN; }, "ftrl: beta, l1 and l2 must be >= 0"},
            {"l2 negative", [](FtrlCfg& c) { c.l2 = -1e-300; }, "ftrl: beta, l1 and l2 must be >= 0"},
            {"strict squared", [](FtrlCfg& c) { c.loss = FtrlLoss::Squared; c.strict_binary = true; },
             "ftrl: strict_binary applies to the logistic loss only"},
            {"l2 before strict", [](FtrlCfg& c) { c.l2 = -1; c.loss = FtrlLoss::Squared; c.strict_binary = true; },
             "ftrl: beta, l1 and l2 must be >= 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<FtrlCfg>> edges() {
        // These sit on the allowed side of the rules above, so they carry no message. denorm_min
        // is the smallest positive double, hence still > 0.
        static const EdgeCase<FtrlCfg> cases[] = {
            {"beta, l1 and l2 0", [](FtrlCfg& c) { c.beta = 0; c.l1 = 0; c.l2 = 0; }},
            {"the smallest alpha", [](FtrlCfg& c) { c.alpha = std::numeric_limits<double>::denorm_min(); }},
            {"strict logistic", [](FtrlCfg& c) { c.strict_binary = true; }},
            {"squared", [](FtrlCfg& c) { c.loss = FtrlLoss::Squared; }},
        };
        return cases;
    }

    // Logistic under decay with an L1 threshold; squared without decay.
    static std::vector<Ftrl> restorable() {
        using namespace ftrl_sample;
        FtrlCfg decaying = cfg();
        decaying.l1 = 0.2;
        FtrlCfg squared = cfg();
        squared.loss = FtrlLoss::Squared;
        squared.decay = Lam{1.0};
        // Without the intercept this model has 3 columns where the decaying one has 4, so the two
        // differ in shape as well as in loss.
        squared.add_intercept = false;
        // The order is that of Base: kDecaying first, kSquared second.
        return {trained(decaying, 25), trained(squared, 25)};
    }

    static std::vector<double> readings(const Ftrl& m, const Row&) {
        std::vector<double> out;
        const auto coef = coef_rows(m);
        for (const auto& row : *coef) out.insert(out.end(), row.begin(), row.end());
        // The weight sum is added because models with equal coefficients can still differ in it.
        out.push_back(m.w_sum);
        return out;
    }

    static std::span<const ShapeCase<Ftrl>> shape_cases() {
        using namespace ftrl_sample;
        // Each edit makes the lists and the configuration disagree, or leaves a shape that cannot
        // be used. The largest n_features plus the intercept wraps round to 0 columns in 64 bits,
        // so a plain sum would miss it. The last case empties the lists to agree with 0 targets,
        // leaving the zero count itself as the reason to refuse.
        static const ShapeCase<Ftrl> cases[] = {
            {"squared sums of a target missing", kDecaying, [](Ftrl& m) { m.n.pop_back(); }},
            {"state z short", kDecaying, [](Ftrl& m) { m.zz[1].pop_back(); }},
            {"proximal sums absent", kSquared, [](Ftrl& m) { m.prox.clear(); }},
            {"proximal sums long", kSquared, [](Ftrl& m) { m.prox[0].push_back(0.0); }},
            {"features differ", kDecaying, [](Ftrl& m) { m.cfg.edit().n_features = 2; }},
            {"intercept differs", kSquared, [](Ftrl& m) { m.cfg.edit().add_intercept = true; }},
            {"columns that wrap", kDecaying, [](Ftrl& m) { m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max(); }},
            {"no targets", kDecaying, [](Ftrl& m) { m.cfg.edit().n_targets = 0; m.n.clear(); m.zz.clear(); m.prox.clear(); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
