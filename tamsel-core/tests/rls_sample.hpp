/*
 * Feeds the tests shared by the model kinds through a specialisation of KindSample, while the base
 * settings and the training loop sit in a namespace of their own for the `rls` tests to call
 * directly. Settings flow from the base configuration into trained models, and the shape cases
 * each break one part of such a model. The tables hold edits rather than whole configurations, so
 * their literal sizes depend on the base's three features, two targets and intercept: change those
 * and the priors must change with them.
 */
#pragma once
// The `rls` model's sample for the model tests: the ridge sample's rows
// (three features, two targets, gaps in the second), its configuration rules
// and edges, and the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/rls.hpp"
#include "linear_rows.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace rls {

inline RlsCfg base_cfg() {
    RlsCfg c;
    c.n_features = 3;
    c.n_targets = 2;
    c.add_intercept = true;
    c.decay = Halflife{15.0};
    c.ridge = 2.0;
    c.min_periods = 4;
    return c;
}

// Rows are learned in order from a fixed seed; `cfg` is taken by value, so callers keep their own.
inline Rls trained(RlsCfg cfg, std::size_t n) {
    Rls m(std::move(cfg));
    for (const auto& r : ridge::make_rows(n, 14, true)) learn(m, r);
    return m;
}

// Positions in the list restorable() returns, so the two orders must stay in step.
enum Base : std::size_t { kGood, kPrior };

}  // namespace rls

// No json_holds is declared here, so expect_round_trips requires plain JSON to hold every
// restorable state; one containing a NaN would fail there.
template <>
struct KindSample<Rls> {
    static constexpr const char* name = "rls";
    static constexpr const char* wrong_shape = "invalid state: rls: the accumulators have the wrong shape";

    static RlsCfg cfg() { return rls::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return ridge::make_rows(n, seed, true); }

    static std::span<const CheckCase<RlsCfg>> check_cases() {
        // Each prior breaks one rule: 3 x 4 has only the row count wrong, 2 x 3 only the width.
        // The last case breaks two, pinning that shape is checked before finiteness. Static,
        // because the returned span only points at the table.
        static const CheckCase<RlsCfg> cases[] = {
            {"no targets", [](RlsCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
            {"no features", [](RlsCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
            {"ridge 0", [](RlsCfg& c) { c.ridge = 0; }, "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
            {"ridge -1", [](RlsCfg& c) { c.ridge = -1; }, "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
            {"ridge NaN", [](RlsCfg& c) { c.ridge = kNaN; }, "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
            {"prior for three targets", [](RlsCfg& c) { c.coef_prior = std::vector<std::vector<double>>(3, std::vector<double>(4)); },
             "rls: coef_prior must be n_targets x k_total"},
            {"prior without the intercept", [](RlsCfg& c) { c.coef_prior = std::vector<std::vector<double>>(2, std::vector<double>(3)); },
             "rls: coef_prior must be n_targets x k_total"},
            {"prior of no targets", [](RlsCfg& c) { c.coef_prior = std::vector<std::vector<double>>{}; },
             "rls: coef_prior must be n_targets x k_total"},
            {"prior infinite", [](RlsCfg& c) { c.coef_prior = {{{0, 0, 0, 0}, {0, kInf, 0, 0}}}; }, "rls: coef_prior must be finite"},
            {"prior NaN", [](RlsCfg& c) { c.coef_prior = {{{kNaN, 0, 0, 0}, {0, 0, 0, 0}}}; }, "rls: coef_prior must be finite"},
            {"a short prior before a NaN", [](RlsCfg& c) { c.coef_prior = {{{kNaN, 0, 0, 0}, {0, 0, 0}}}; },
             "rls: coef_prior must be n_targets x k_total"},
        };
        return cases;
    }

    static std::span<const EdgeCase<RlsCfg>> edges() {
        // Accepted extremes: both ridges are > 0, and the prior is 2 x 4, the intercept's column
        // included.
        static const EdgeCase<RlsCfg> cases[] = {
            {"infinite ridge", [](RlsCfg& c) { c.ridge = kInf; }},
            {"the smallest ridge", [](RlsCfg& c) { c.ridge = std::numeric_limits<double>::denorm_min(); }},
            {"a prior", [](RlsCfg& c) { c.coef_prior = {{{1, 2, 3, 4}, {-1, 0, 0.5, 0}}}; }},
        };
        return cases;
    }

    // The second model drops the intercept, so its prior is 2 x 3, and it decays by Lam where the
    // first uses Halflife.
    static std::vector<Rls> restorable() {
        RlsCfg prior = cfg();
        prior.add_intercept = false;
        prior.decay = Lam{0.9};
        prior.coef_prior = {{{1, -1, 0.5}, {0, 0.25, 2}}};
        return {rls::trained(cfg(), 20), rls::trained(prior, 20)};
    }

    // Flattens the state alone, hence the unnamed row: 16 + 8 + 8 numbers for the base
    // configuration.
    static std::vector<double> readings(const Rls& m, const Row&) {
        std::vector<double> out = m.r;
        for (const auto& b : m.beta) out.insert(out.end(), b.begin(), b.end());
        for (const auto& v : m.u) out.insert(out.end(), v.begin(), v.end());
        return out;
    }

    static std::span<const ShapeCase<Rls>> shape_cases() {
        using namespace rls;
        // Either the arrays or the configuration is changed, so the two disagree: turning on the
        // intercept asks for 4 x 4 where `r` holds 9 values. The huge counts probe overflow: the
        // largest 64-bit count plus the intercept wraps to 0, and (2^32 + 1) squared wraps to 2^33
        // + 1.
        static const ShapeCase<Rls> cases[] = {
            {"r one short", kGood, [](Rls& m) { m.r.pop_back(); }},
            {"r one long", kGood, [](Rls& m) { m.r.push_back(0); }},
            {"u of one target", kGood, [](Rls& m) { m.u.pop_back(); }},
            {"u short", kGood, [](Rls& m) { m.u[1].pop_back(); }},
            {"coefficients of one target", kPrior, [](Rls& m) { m.beta.pop_back(); }},
            {"coefficients short", kPrior, [](Rls& m) { m.beta[0].pop_back(); }},
            {"an intercept of a sudden", kPrior, [](Rls& m) { m.cfg.edit().add_intercept = true; }},
            {"features beyond counting", kGood, [](Rls& m) { m.cfg.edit().n_features = std::numeric_limits<std::uint64_t>::max(); }},
            {"features whose square cannot be held", kGood, [](Rls& m) { m.cfg.edit().n_features = std::uint64_t{1} << 32; }},
            {"targets of another count", kGood, [](Rls& m) { m.cfg.edit().n_targets = 3; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
