// The clustering kinds built from a spec: every absent option at its
// default, given options passed through, the features, the instance's decay
// and the first min_periods value; the model's own refusals reach the spec
// check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "checked_spec.hpp"
#include "core/base/error.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/model_build.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::checked_spec;

// The model of one instance of a checked spec, by its place in the decay grid. It is returned by
// value because the built instances live only as long as this call, and at() throws for an index
// past the grid.
template <class K>
K built(const std::string& json, std::size_t instance = 0) {
    auto inst = kinds::build_instances(checked_spec(json));
    return kinds::get<K>(inst.at(instance));
}

// Throws when the decay is held in another form, such as a lam, so a test fails there instead of
// comparing an unrelated number.
double halflife_of(const Decay& d) { return std::get<Halflife>(d.alternatives()).value; }

TEST(ClusterBuild, KMeansDefaults) {
    // Asks for instance 1, the second of the grid, so the half-life of 20 below also shows that
    // each instance gets its own decay and not the first one's.
    const KMeans m = built<KMeans>(
        R"({"name":"s","model":{"type":"kmeans","k":3},"features":["a","b","c"],"halflife":[10,20]})", 1);
    const KMeansCfg& c = *m.cfg;
    EXPECT_EQ(c.n_features, 3u);
    EXPECT_EQ(c.k, 3u);
    EXPECT_EQ(halflife_of(c.decay), 20.0);
    EXPECT_EQ(c.min_periods, 4.0);  // one more than the features
    EXPECT_EQ(c.warm_rows, 500u);
    EXPECT_EQ(c.seed_rule, SeedRule::Lloyd);
    EXPECT_EQ(c.seed, 0u);
    EXPECT_EQ(c.update_every, 1u);
    EXPECT_EQ(c.split_merge, 0.5);
    EXPECT_EQ(c.split_merge_every, 100u);
    EXPECT_EQ(c.dead_frac, 0.05);
    EXPECT_TRUE(c.standardize);
    EXPECT_EQ(c.scale_floor, 0.1);
    // With the 3 of this spec this comes to 1 + 4 * 0.8165, about 4.27.
    EXPECT_EQ(m.far_factor, 1 + 4 * std::sqrt(2.0 / 3));
}

TEST(ClusterBuild, KMeansOptions) {
    // The config is copied into `c` because the model it comes from is a temporary that ends with
    // this statement.
    const KMeansCfg c = built<KMeans>(
        R"({"name":"s","model":{"type":"kmeans","k":2,"warm_rows":7,"seed_rule":"farthest","seed":18446744073709551615,)"
        R"("update_every":4,"split_merge":0,"split_merge_every":9,"dead_frac":0.2,"standardize":false,"scale_floor":0},)"
        R"("features":["a"],"lam":0.9,"min_periods":[6,2],"targets":["a","b"]})").cfg.get();
    EXPECT_EQ(c.warm_rows, 7u);
    EXPECT_EQ(c.seed_rule, SeedRule::Farthest);
    // The largest 64-bit unsigned value. A double cannot hold it exactly, so it arrives intact
    // only if the seed is read as an integer all the way.
    EXPECT_EQ(c.seed, 18446744073709551615ull);
    EXPECT_EQ(c.update_every, 4u);
    // A given 0 is a value of its own and must not be taken for an absent option, which would
    // bring back the default of 0.5. The same goes for scale_floor below.
    EXPECT_EQ(c.split_merge, 0.0);
    EXPECT_EQ(c.split_merge_every, 9u);
    EXPECT_EQ(c.dead_frac, 0.2);
    EXPECT_FALSE(c.standardize);
    EXPECT_EQ(c.scale_floor, 0.0);
    EXPECT_EQ(std::get<Lam>(c.decay.alternatives()).value, 0.9);
    EXPECT_EQ(c.min_periods, 6.0);  // the first value
}

TEST(ClusterBuild, MicroDefaultsAndOptions) {
    const Micro m = built<Micro>(R"({"name":"s","model":{"type":"micro","eps":0.5},"features":["a","b"],"halflife":8})");
    const MicroCfg& c = *m.cfg;
    EXPECT_EQ(c.n_features, 2u);
    EXPECT_EQ(c.eps, 0.5);
    EXPECT_EQ(c.beta_mu, 3.0);
    EXPECT_EQ(c.max_clusters, 200u);
    EXPECT_EQ(c.prune_every, 100u);
    EXPECT_FALSE(c.macro_link.has_value());
    EXPECT_TRUE(c.standardize);
    EXPECT_EQ(c.scale_floor, 0.1);
    EXPECT_EQ(c.min_periods, 3.0);
    EXPECT_EQ(halflife_of(c.decay), 8.0);
    // The squared radius grows with the number of features: two of them times 0.5 squared is 0.5.
    // Without a macro_link, link2 is four times that, 2.0.
    EXPECT_EQ(m.eps2, 2 * 0.25);
    EXPECT_EQ(m.link2, 4 * m.eps2);
    const MicroCfg g = built<Micro>(
        R"({"name":"s","model":{"type":"micro","eps":2,"beta_mu":1.5,"max_clusters":9,"prune_every":4,)"
        R"("macro_link":0.5,"standardize":false,"scale_floor":0.3},"features":["a"],"halflife":"inf","min_periods":0})")
                            .cfg.get();
    EXPECT_EQ(g.beta_mu, 1.5);
    EXPECT_EQ(g.max_clusters, 9u);
    EXPECT_EQ(g.prune_every, 4u);
    EXPECT_EQ(g.macro_link, 0.5);
    EXPECT_FALSE(g.standardize);
    EXPECT_EQ(g.scale_floor, 0.3);
    // An explicit 0 is kept; the default for one feature would be 2.
    EXPECT_EQ(g.min_periods, 0.0);
    // The text "inf" is read as an infinite half-life, that is, no decay.
    EXPECT_EQ(halflife_of(g.decay), std::numeric_limits<double>::infinity());
}

TEST(ClusterBuild, AnUnknownSeedRuleIsRefusedWhenBuilt) {
    // The spec check refuses the word first, with its own message; the build
    // has one of its own for a spec that did not pass the check.
    Spec s = Spec::from_json(R"({"name":"s","model":{"type":"kmeans","k":2,"seed_rule":"random"},"features":["a"],"halflife":5})");
    EXPECT_EQ(testing::refusal_of([&] { kinds::check_spec(s); }),
              "spec \"s\": unknown kmeans seed_rule \"random\"; expected one of first, farthest, kmeanspp, lloyd");
    // Fills in the absent options, so that the seed rule is what the build stumbles over. The
    // failed check above left the spec usable.
    spec::fill(s);
    // The build's message has no spec name in front, which tells the two refusals apart.
    EXPECT_EQ(testing::refusal_of([&] { kinds::build_model(s, Halflife{5.0}); }), "unknown kmeans seed_rule \"random\"");
}

}  // namespace
}  // namespace tamsel::grelt
