/*
 * Builds the fixed inputs that generic model tests use for `Micro`. The row generator feeds both
 * the training helper and the rows handed to the tests, and every configuration starts from one
 * base that the cases then edit. Models restored or corrupted by the tests are trained here first,
 * and the shape cases pick one of them by its position, so the enum and the order of the trained
 * models must change together.
 */
#pragma once
// The `micro` model's sample for the model tests: rows around two centres
// with strays, its configuration rules and edges, and the saved shapes its
// restore refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/micro.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace mic {

// Rows around two centres; every 7th row strays.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    // All draws come from this one generator, in row order, so adding, removing or reordering a
    // draw changes every later value. The allocation test's warm-up of 2500 rows was chosen for
    // the rows made here, so check it again after such a change.
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double c = r % 2 ? 3.0 : -3.0;
        // Strays alternate between the centres: row 6 is even and leaves -3, row 13 is odd and
        // leaves 3. One draw moves the first feature up and the second down by the same amount;
        // other rows take no draw for it.
        const double stray = r % 7 == 6 ? 8.0 * d.z() : 0.0;
        // A braced list is evaluated left to right, which fixes the order of the draws within a
        // row. The empty braces leave the row without targets.
        rows.push_back({{c + 0.3 * d.z() + stray, 0.5 * d.z() - stray, 1 + 0.2 * d.z()}, {}, d.dt(r), d.w()});
    }
    return rows;
}

inline MicroCfg base_cfg() {
    MicroCfg c;
    // Must equal the number of features `make_rows` puts in a row.
    c.n_features = 3;
    c.decay = Halflife{20.0};
    c.min_periods = 2;
    c.eps = 0.4;
    c.beta_mu = 2.0;
    c.max_clusters = 12;
    c.prune_every = 15;
    return c;
}

// Learns from seed 5 without scoring, so equal arguments repeat the same training; the allocation
// test asks for its rows with seed 41 instead.
inline Micro trained(MicroCfg cfg, std::size_t n) {
    Micro m(cfg);
    for (const Row& r : make_rows(n, 5)) learn(m, r);
    return m;
}

// Positions in the vector that `restorable()` returns: 0 is the adaptive link, 1 the fixed one.
enum Base : std::size_t { kAdaptive, kFixedLink };

}  // namespace mic

template <>
struct KindSample<Micro> {
    // Also names this kind's typed tests in the allocation suite, through `KindNames::GetName`.
    static constexpr const char* name = "micro";
    static constexpr const char* wrong_shape = "invalid state: micro: the state has the wrong shape";

    static MicroCfg cfg() { return mic::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return mic::make_rows(n, seed); }

    static std::span<const CheckCase<MicroCfg>> check_cases() {
        // Several edits break two settings at once and expect the message for the first, which
        // pins the order of the checks: "eps 0" also zeroes beta_mu but must report eps. The
        // expected caps agree with a bound of 2^24: 4096 * 4096 equals it, 1677 * 10000 = 16770000
        // stays under it, and 1678 * 10000 = 16780000 passes it.
        static const CheckCase<MicroCfg> cases[] = {
            {"no features", [](MicroCfg& c) { c.n_features = 0; c.eps = 0; }, "micro: n_features must be >= 1"},
            {"min_periods -1", [](MicroCfg& c) { c.min_periods = -1; c.eps = 0; }, "micro: min_periods must be >= 0"},
            {"min_periods NaN", [](MicroCfg& c) { c.min_periods = kNaN; }, "micro: min_periods must be >= 0"},
            {"eps 0", [](MicroCfg& c) { c.eps = 0; c.beta_mu = 0; }, "micro: eps must be finite and > 0"},
            {"eps inf", [](MicroCfg& c) { c.eps = kInf; }, "micro: eps must be finite and > 0"},
            {"eps NaN", [](MicroCfg& c) { c.eps = kNaN; }, "micro: eps must be finite and > 0"},
            {"beta_mu 0", [](MicroCfg& c) { c.beta_mu = 0; c.max_clusters = 0; }, "micro: beta_mu must be finite and > 0"},
            {"beta_mu inf", [](MicroCfg& c) { c.beta_mu = kInf; }, "micro: beta_mu must be finite and > 0"},
            {"beta_mu NaN", [](MicroCfg& c) { c.beta_mu = kNaN; }, "micro: beta_mu must be finite and > 0"},
            {"max_clusters 0", [](MicroCfg& c) { c.max_clusters = 0; c.prune_every = 0; }, "micro: max_clusters must be >= 1"},
            // The cap sizes the micro-clusters and their pairwise distances.
            {"max_clusters of every count", [](MicroCfg& c) { c.max_clusters = ~std::uint64_t{0}; c.prune_every = 0; },
             "micro: max_clusters must be <= 4096 (got 18446744073709551615); the micro-clusters and their "
             "distances cannot be held in memory"},
            {"max_clusters past the pairs", [](MicroCfg& c) { c.max_clusters = 4097; },
             "micro: max_clusters must be <= 4096 (got 4097); the micro-clusters and their distances cannot be held "
             "in memory"},
            {"max_clusters past the centres", [](MicroCfg& c) { c.n_features = 10000; c.max_clusters = 1678; },
             "micro: max_clusters must be <= 1677 for 10000 features (got 1678); the micro-clusters and their "
             "distances cannot be held in memory"},
            {"prune_every 0", [](MicroCfg& c) { c.prune_every = 0; c.macro_link = -1; }, "micro: prune_every must be >= 1"},
            {"macro_link -1", [](MicroCfg& c) { c.macro_link = -1; c.scale_floor = -1; }, "micro: macro_link must be finite and >= 0"},
            {"macro_link inf", [](MicroCfg& c) { c.macro_link = kInf; }, "micro: macro_link must be finite and >= 0"},
            {"macro_link NaN", [](MicroCfg& c) { c.macro_link = kNaN; }, "micro: macro_link must be finite and >= 0"},
            {"scale_floor -1", [](MicroCfg& c) { c.scale_floor = -1; }, "micro: scale_floor must be finite and >= 0"},
            {"scale_floor inf", [](MicroCfg& c) { c.scale_floor = kInf; }, "micro: scale_floor must be finite and >= 0"},
            {"scale_floor NaN", [](MicroCfg& c) { c.scale_floor = kNaN; }, "micro: scale_floor must be finite and >= 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<MicroCfg>> edges() {
        // Values at the limit of what is accepted, next to the refusals above: 4096 against 4097,
        // 1677 against 1678, and 5e-324, the smallest positive double, against 0.
        static const EdgeCase<MicroCfg> cases[] = {
            {"one feature, one micro-cluster, pruned every row",
             [](MicroCfg& c) { c.n_features = 1; c.max_clusters = 1; c.prune_every = 1; }},
            {"min_periods 0, link 0, no floor", [](MicroCfg& c) { c.min_periods = 0; c.macro_link = 0.0; c.scale_floor = 0; }},
            {"the smallest radius and weight",
             [](MicroCfg& c) { c.eps = 5e-324; c.beta_mu = 5e-324; }},
            {"a decay with no rule on it", [](MicroCfg& c) { c.decay = Lam{-2.0}; }},
            {"the most micro-clusters", [](MicroCfg& c) { c.max_clusters = 4096; }},
            {"the most micro-clusters of many features", [](MicroCfg& c) { c.n_features = 10000; c.max_clusters = 1677; }},
        };
        return cases;
    }

    // An adaptive link radius, standardised; a fixed one, unstandardised.
    static std::vector<Micro> restorable() {
        MicroCfg fixed = cfg();
        fixed.macro_link = 3.0;
        fixed.standardize = false;
        fixed.decay = Lam{0.97};
        // Keep this order, which `Base` indexes. 90 rows is a multiple of the base's prune_every
        // of 15 and 70 is not.
        return {mic::trained(cfg(), 90), mic::trained(fixed, 70)};
    }

    // Every potential micro-cluster, and the counts.
    static std::vector<double> readings(const Micro& m, const Row&) {
        // The length depends on how many rows `coef_rows` gives, so the three scalars are found
        // from the end, not at fixed indices.
        std::vector<double> out;
        const auto rows = coef_rows(m);
        for (const auto& row : *rows) out.insert(out.end(), row.begin(), row.end());
        out.push_back(static_cast<double>(m.n_clusters));
        out.push_back(m.link2);
        out.push_back(static_cast<double>(m.n_pruned + m.n_evicted));
        return out;
    }

    static std::span<const ShapeCase<Micro>> shape_cases() {
        using namespace mic;
        // Each edit changes one stored size and leaves the rest as trained, so the parts disagree.
        // "A centre short" calls `back()`, so the fixed-link model must end its training with at
        // least one entry in `mc`.
        static const ShapeCase<Micro> cases[] = {
            {"features differ", kAdaptive, [](Micro& m) { m.cfg.edit().n_features = 2; }},
            {"means short", kAdaptive, [](Micro& m) { edit_saved(m.moments, [](auto& r) { r.mean.pop_back(); }); }},
            {"variances long", kAdaptive, [](Micro& m) { edit_saved(m.moments, [](auto& r) { r.var.push_back(1.0); }); }},
            {"distance weights one short", kAdaptive, [](Micro& m) { m.mw.pop_back(); }},
            {"a centre short", kFixedLink, [](Micro& m) { m.mc.back().s.c.pop_back(); }},
            {"features beyond memory", kFixedLink, [](Micro& m) { m.cfg.edit().n_features = std::uint64_t{1} << 40; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
