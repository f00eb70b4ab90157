/*
 * Builds what a generic model test needs to exercise `KMeans`: seeded rows, a small base
 * configuration and models trained from the two. The specialisation hands these out through static
 * functions, beside tables whose entries pair a name with a small edit of a configuration or of a
 * trained model. The edits are written against base_cfg() and the models of restorable(), so the
 * sizes set there, the row counts trained on and the indexes used in the tables have to change
 * together.
 */
#pragma once
// The `kmeans` model's sample for the model tests: rows around three
// centres with a stray row now and then, its configuration rules and edges,
// and the saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kmeans.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace km {

// Rows around three centres in turn; every 17th row lies far out.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    // The closest two centres, (0, 0) and (5, 1), are about 5.1 apart, ten times the 0.5 that
    // scales each draw below, so the groups stay distinct.
    static const double centre[3][2] = {{0, 0}, {5, 1}, {1, 6}};
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const auto& c = centre[r % 3];
        // Row 16 is the first stray: 16 % 3 is 1, so it starts from (5, 1) and lands near (45,
        // -39). Row 33 is the next, from centre 0, near (40, -40). As 17 is no multiple of 3, the
        // strays move through the centres instead of piling onto one.
        const double far = r % 17 == 16 ? 40.0 : 0.0;
        // Braced initialisers are evaluated left to right, so the draws happen in a fixed order:
        // both coordinates, then dt, then the weight. Moving a draw changes the rows that follow
        // for the same seed. The empty second list means a row carries no targets.
        rows.push_back({{c[0] + 0.5 * d.z() + far, c[1] + 0.5 * d.z() - far}, {}, d.dt(r), d.w()});
    }
    return rows;
}

// Two features and three clusters match the width and the centres of make_rows. The tables edit
// this configuration, and whatever they leave alone must stay valid, or a case would trip over a
// rule it does not mean to test.
inline KMeansCfg base_cfg() {
    KMeansCfg c;
    c.n_features = 2;
    c.k = 3;
    c.decay = Halflife{30.0};
    c.min_periods = 3;
    // Kept well under the 45 rows of the clustered sample, so that model gets past its warm-up;
    // restorable() raises it to hold another model inside the warm-up.
    c.warm_rows = 12;
    c.update_every = 2;
    c.split_merge_every = 10;
    return c;
}

// The seed is fixed, so the configuration and the row count alone decide the model. With 45 rows
// it has met two strays (rows 16 and 33), with 20 rows just one.
inline KMeans trained(KMeansCfg cfg, std::size_t n) {
    KMeans m(cfg);
    for (const Row& r : make_rows(n, 21)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<KMeans>::restorable().
enum Base : std::size_t { kClustered, kWarming, kFirstRule };

}  // namespace km

template <>
struct KindSample<KMeans> {
    static constexpr const char* name = "kmeans";
    // One text for the whole shape table, whose entries name a model and an edit but carry no
    // message of their own.
    static constexpr const char* wrong_shape = "invalid state: kmeans: the state has the wrong shape";

    static KMeansCfg cfg() { return km::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return km::make_rows(n, seed); }

    static std::span<const CheckCase<KMeansCfg>> check_cases() {
        // Several edits break two rules at once and expect the message of the earlier one, which
        // pins the order of the checks: n_features = 0 with k = 0 must report n_features. The size
        // limits agree with a cap of 2^24 numbers: 8192 features × 2048 clusters is exactly 2^24,
        // and 17 × 986895 = 16777215 fits where 17 × 986896 = 16777232 does not. With few features
        // the flat limits of 4096 clusters and 1048576 rows apply instead.
        static const CheckCase<KMeansCfg> cases[] = {
            {"no features", [](KMeansCfg& c) { c.n_features = 0; c.k = 0; }, "kmeans: n_features must be >= 1"},
            {"no clusters", [](KMeansCfg& c) { c.k = 0; c.min_periods = -1; }, "kmeans: k must be >= 1"},
            {"min_periods -1", [](KMeansCfg& c) { c.min_periods = -1; c.update_every = 0; }, "kmeans: min_periods must be >= 0"},
            {"min_periods NaN", [](KMeansCfg& c) { c.min_periods = kNaN; }, "kmeans: min_periods must be >= 0"},
            {"update_every 0", [](KMeansCfg& c) { c.update_every = 0; c.split_merge_every = 0; }, "kmeans: update_every must be >= 1"},
            {"split_merge_every 0", [](KMeansCfg& c) { c.split_merge_every = 0; c.split_merge = -1; }, "kmeans: split_merge_every must be >= 1"},
            {"split_merge -1", [](KMeansCfg& c) { c.split_merge = -1; c.dead_frac = kNaN; }, "kmeans: split_merge must be finite and >= 0"},
            {"split_merge inf", [](KMeansCfg& c) { c.split_merge = kInf; }, "kmeans: split_merge must be finite and >= 0"},
            {"split_merge NaN", [](KMeansCfg& c) { c.split_merge = kNaN; }, "kmeans: split_merge must be finite and >= 0"},
            {"dead_frac NaN", [](KMeansCfg& c) { c.dead_frac = kNaN; c.scale_floor = -1; }, "kmeans: dead_frac must be finite and >= 0"},
            {"dead_frac inf", [](KMeansCfg& c) { c.dead_frac = kInf; }, "kmeans: dead_frac must be finite and >= 0"},
            {"dead_frac -0.5", [](KMeansCfg& c) { c.dead_frac = -0.5; }, "kmeans: dead_frac must be finite and >= 0"},
            {"scale_floor -1", [](KMeansCfg& c) { c.scale_floor = -1; }, "kmeans: scale_floor must be finite and >= 0"},
            {"scale_floor inf", [](KMeansCfg& c) { c.scale_floor = kInf; }, "kmeans: scale_floor must be finite and >= 0"},
            {"scale_floor NaN", [](KMeansCfg& c) { c.scale_floor = kNaN; }, "kmeans: scale_floor must be finite and >= 0"},
            // The counts that size the centres and the warm-up rows, before the
            // later rules.
            {"k of every count", [](KMeansCfg& c) { c.k = ~std::uint64_t{0}; c.update_every = 0; },
             "kmeans: k must be <= 4096 (got 18446744073709551615); the centres cannot be held in memory"},
            {"k past the pairs", [](KMeansCfg& c) { c.k = 4097; },
             "kmeans: k must be <= 4096 (got 4097); the centres cannot be held in memory"},
            {"k past the rows", [](KMeansCfg& c) { c.n_features = 8192; c.k = 2049; },
             "kmeans: k must be <= 2048 for 8192 features (got 2049); the centres cannot be held in memory"},
            {"warm_rows of 2^31", [](KMeansCfg& c) { c.warm_rows = std::uint64_t{1} << 31; },
             "kmeans: warm_rows must be <= 1048576 (got 2147483648); the warm-up rows cannot be held in memory"},
            {"warm_rows past the rows", [](KMeansCfg& c) { c.warm_rows = 1048577; },
             "kmeans: warm_rows must be <= 1048576 (got 1048577); the warm-up rows cannot be held in memory"},
            {"warm_rows past the rows of many features", [](KMeansCfg& c) { c.n_features = 17; c.warm_rows = 986896; },
             "kmeans: warm_rows must be <= 986895 for 17 features (got 986896); the warm-up rows cannot be held in "
             "memory"},
        };
        // The span refers to the static table, so it stays valid after the return.
        return cases;
    }

    static std::span<const EdgeCase<KMeansCfg>> edges() {
        // The accepted side of the limits above: 4096 clusters where 4097 is refused, 986895
        // warm-up rows where 986896 is. Negative zero belongs here because -0.0 >= 0 holds, though
        // a test of the sign bit would reject it.
        static const EdgeCase<KMeansCfg> cases[] = {
            {"one feature, one cluster", [](KMeansCfg& c) { c.n_features = 1; c.k = 1; }},
            {"min_periods 0", [](KMeansCfg& c) { c.min_periods = 0; }},
            {"no split/merge, no revival, no floor",
             [](KMeansCfg& c) { c.split_merge = 0; c.dead_frac = 0; c.scale_floor = 0; }},
            {"negative zeros", [](KMeansCfg& c) { c.split_merge = -0.0; c.dead_frac = -0.0; c.scale_floor = -0.0; }},
            {"no warm-up rows", [](KMeansCfg& c) { c.warm_rows = 0; }},
            {"every row", [](KMeansCfg& c) { c.update_every = 1; c.split_merge_every = 1; }},
            {"the most clusters and warm-up rows",
             [](KMeansCfg& c) { c.k = 4096; c.warm_rows = 1048576; }},
            {"the most clusters and warm-up rows of many features",
             [](KMeansCfg& c) { c.n_features = 8192; c.k = 2048; c.warm_rows = 2048; }},
            {"the most warm-up rows of many features", [](KMeansCfg& c) { c.n_features = 17; c.warm_rows = 986895; }},
        };
        return cases;
    }

    // Clustered with far summaries held; still warming up; seeded by the
    // first rows, unstandardised.
    static std::vector<KMeans> restorable() {
        KMeansCfg warming = cfg();
        // Far above the 20 rows this model is trained on, so it is saved with its warm-up rows
        // still held, which the edits of `buf` and `buf_w` rely on.
        warming.warm_rows = 1000;
        KMeansCfg first = cfg();
        first.seed_rule = SeedRule::First;
        first.standardize = false;
        first.update_every = 1;
        // The order must follow `Base`, because the shape table picks its model by that index.
        // With the first two swapped, an edit such as m.clusters[1] would reach into a model that
        // is still warming up.
        std::vector<KMeans> out{km::trained(cfg(), 45), km::trained(warming, 20), km::trained(first, 40)};
        return out;
    }

    // The centres, weights and spreads, and the distance weights.
    static std::vector<double> readings(const KMeans& m, const Row&) {
        // The values are flattened in a fixed order so that two models can be compared position by
        // position. The row is ignored: the reading depends on the model alone.
        std::vector<double> out(m.mw.begin(), m.mw.end());
        // Each cluster adds its centre, then its weight, then its spread, so three clusters with
        // two features give 12 numbers. A model without clusters adds none.
        for (const ClusterSummary& c : m.clusters) {
            out.insert(out.end(), c.c.begin(), c.c.end());
            out.push_back(c.n);
            out.push_back(c.r2);
        }
        out.push_back(m.far_cut);
        return out;
    }

    static std::span<const ShapeCase<KMeans>> shape_cases() {
        using namespace km;
        // Most edits change the length of a single list or one count in the configuration, leaving
        // the rest consistent, so a refusal can be traced to that one mismatch. The fixed indexes,
        // such as m.batch[2] and m.buf[3], need a model with three clusters or at least four held
        // rows.
        static const ShapeCase<KMeans> cases[] = {
            {"features differ", kClustered, [](KMeans& m) { m.cfg.edit().n_features = 3; }},
            {"means short", kClustered, [](KMeans& m) { edit_saved(m.moments, [](auto& r) { r.mean.pop_back(); }); }},
            {"variances short", kClustered, [](KMeans& m) { edit_saved(m.moments, [](auto& r) { r.var.pop_back(); }); }},
            {"distance weights short", kClustered, [](KMeans& m) { m.mw.pop_back(); }},
            {"fewer clusters than k", kClustered, [](KMeans& m) { m.cfg.edit().k = 4; }},
            {"a centre short", kClustered, [](KMeans& m) { m.clusters[1].c.pop_back(); }},
            {"a mini-batch centre long", kClustered, [](KMeans& m) { m.batch[2].c.push_back(0.0); }},
            {"a far centre empty", kClustered, [](KMeans& m) { m.far[0].c.clear(); }},
            {"a mini-batch missing", kClustered, [](KMeans& m) { m.batch.pop_back(); }},
            {"a far summary missing", kClustered, [](KMeans& m) { m.far.pop_back(); }},
            {"a row count missing", kClustered, [](KMeans& m) { m.rows.pop_back(); }},
            {"a far row count extra", kClustered, [](KMeans& m) { m.far_rows.push_back(0); }},
            {"clusters and lists all one short", kClustered, [](KMeans& m) {
                 // All five lists shrink together and still agree with one another at two entries.
                 // Only the comparison with k, which stays 3, can reveal the loss.
                 m.clusters.pop_back();
                 m.batch.pop_back();
                 m.far.pop_back();
                 m.rows.pop_back();
                 m.far_rows.pop_back();
             }},
            {"a held row short", kWarming, [](KMeans& m) { m.buf[3].pop_back(); }},
            {"a held weight missing", kWarming, [](KMeans& m) { m.buf_w.pop_back(); }},
            {"a held weight extra", kWarming, [](KMeans& m) { m.buf_w.push_back(1.0); }},
            {"held lists beside clusters, features beyond memory", kWarming,
             [](KMeans& m) { m.cfg.edit().n_features = std::uint64_t{1} << 40; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
