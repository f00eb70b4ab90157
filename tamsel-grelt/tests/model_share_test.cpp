// Live models of one spec hold one copy of their configuration: a copy of a
// model shares its block (so every group a bank makes does), and a model
// restored apart takes the block of an equal one through share_config, for
// every kind; a model of another configuration or kind keeps its own.
// Sharing changes no saved byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bank_inputs.hpp"
#include "built_model.hpp"
#include "core/base/error.hpp"
#include "core/codec/codec.hpp"
#include "core/live_models.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/state/save.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/model_state_codec.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::built;

// Whether two models of one kind hold one configuration block.
template <std::size_t... I>
bool one_block(const Model& a, const Model& b, std::index_sequence<I...>) {
    bool same = false;
    (
        [&] {
            using Rec = typename tamsel::kinds::ModelOf<static_cast<tamsel::kinds::SavedKind>(I + 1)>::type;
            const Rec* x = kinds::get_if<Rec>(a);
            const Rec* y = kinds::get_if<Rec>(b);
            if (x != nullptr && y != nullptr) same = x->cfg.same_block(y->cfg);
        }(),
        ...);
    return same;
}
bool one_block(const Model& a, const Model& b) {
    return one_block(a, b, std::make_index_sequence<tamsel::kinds::kLiveCount>{});
}

std::string spec_json(const std::string& model, const std::string& rest) {
    return R"({"name":"s","group":"g","model":)" + model + "," + rest + "}";
}

// The model as a state file restores it: a record of its own.
Model restored(const std::string& json) { return kinds::restore(kinds::to_state(built(json))); }

std::vector<std::uint8_t> saved_bytes(const Model& m) { return codec::to_msgpack(kinds::to_state(m)); }

struct Case {
    std::string model;
    std::string rest;   // the spec beside its model
    std::string other;  // the same kind under another configuration
};

const std::string kXz = R"("targets":["y"],"features":["x","z"],)";
const std::vector<Case> kCases = {
    {R"({"type":"ew_ridge"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"lasso","lasso_path":[1.0,0.1]})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"kalman","coef_halflife":100})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"huber"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"quantile","quantile":0.9})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"ftrl"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"ew_cov"})", R"("targets":[],"features":["x","z"],"halflife":10)", R"("targets":[],"features":["x","z"],"halflife":20)"},
    {R"({"type":"sgd"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"pa"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"holt"})", R"("targets":["y"],"features":[],"halflife":10)", R"("targets":["y"],"features":[],"halflife":20)"},
    {R"({"type":"rls"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"kmeans","k":3})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"micro","eps":0.5})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"ew_class","classes":["a","b"],"precision_prior":1.0})", R"("targets":["c"],"features":["x","z"],"halflife":10)",
     R"("targets":["c"],"features":["x"],"halflife":10)"},
    {R"({"type":"seqtest"})", R"("targets":["y"],"features":[])", R"("targets":["y","w"],"features":[])"},
    {R"({"type":"marginal"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"deco"})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"rcov","block_rows":100})", R"("targets":["y"],"features":["x","z"],"group_close":"session","session":"d")",
     R"("targets":["y"],"features":["x"],"group_close":"session","session":"d")"},
    {R"({"type":"hmm","k":2,"precision_prior":1.0})", kXz + R"("halflife":10)", kXz + R"("halflife":20)"},
    {R"({"type":"corrchange","span_rows":50})", R"("targets":["y"],"features":["x","z"])", R"("targets":["y"],"features":["x","w","z"])"},
    {R"({"type":"bocpd"})", R"("targets":["y"],"features":["x","z"])", R"("targets":["y"],"features":["x"])"},
};

// The table holds each kind of the registry once: a row repeated in place of
// a missing kind, or a kind the registry lacks, shows as a differing word.
TEST(ModelShare, EveryKindsTableIsWhole) {
    std::vector<std::string> table;
    for (const Case& c : kCases) {
        const std::string key = R"("type":")";
        const std::size_t at = c.model.find(key) + key.size();
        table.push_back(c.model.substr(at, c.model.find('"', at) - at));
    }
    std::vector<std::string> registry(tamsel::kinds::kKindWords.begin(), tamsel::kinds::kKindWords.end());
    std::sort(table.begin(), table.end());
    std::sort(registry.begin(), registry.end());
    EXPECT_EQ(table, registry);
}

TEST(ModelShare, ModelsRestoredAlikeTakeOneBlockAndOthersKeepTheirOwn) {
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        const Case& c = kCases[k];
        SCOPED_TRACE(c.model);
        const std::string spec = spec_json(c.model, c.rest);
        const Model fresh = built(spec);
        const Model copy = fresh;
        EXPECT_TRUE(one_block(copy, fresh));

        const Model a = restored(spec);
        Model b = restored(spec);
        EXPECT_FALSE(one_block(a, b));
        const auto bytes = saved_bytes(b);
        b.share_config(a);
        EXPECT_TRUE(one_block(a, b));
        EXPECT_EQ(saved_bytes(b), bytes);
        b.share_config(a);  // already shared: stays so
        EXPECT_TRUE(one_block(a, b));

        Model other = restored(spec_json(c.model, c.other));
        ASSERT_EQ(other.index(), a.index());
        const auto other_bytes = saved_bytes(other);
        other.share_config(a);
        EXPECT_FALSE(one_block(a, other));
        EXPECT_EQ(saved_bytes(other), other_bytes);

        // A model of another kind is left alone.
        const Case& next = kCases[(k + 1) % kCases.size()];
        Model elsewhere = restored(spec_json(next.model, next.rest));
        const auto elsewhere_bytes = saved_bytes(elsewhere);
        elsewhere.share_config(a);
        EXPECT_EQ(saved_bytes(elsewhere), elsewhere_bytes);
    }
}

// A configuration that holds a NaN equals no value, itself included: two of
// the same bits are still one configuration, which the models share; one of
// another setting is not, and the difference names it.
TEST(ModelShare, ConfigurationsOfTheSameBytesAreOneAndOthersNameTheirSetting) {
    const std::string spec = spec_json(R"({"type":"ew_ridge"})", kXz + R"("halflife":10)");
    const auto with_decay = [&](double halflife) {
        Model m = restored(spec);
        EwRidgeCfg c = *kinds::get<EwRidge>(m).cfg;
        c.decay = Halflife{halflife};
        kinds::get<EwRidge>(m).cfg = Shared<EwRidgeCfg>(c);
        return m;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Model a = with_decay(nan);
    Model b = with_decay(nan);
    ASSERT_FALSE(one_block(a, b));
    EXPECT_FALSE(kinds::first_foreign_value(b, a, Seen{}).has_value());
    EXPECT_TRUE(b.share_config(a));
    EXPECT_TRUE(one_block(a, b));

    Model c = with_decay(-5.0);
    const auto bytes = saved_bytes(c);
    EXPECT_FALSE(c.share_config(a));
    EXPECT_FALSE(one_block(a, c));
    EXPECT_EQ(saved_bytes(c), bytes);
    const auto d = kinds::first_foreign_value(c, a, Seen{});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->read_name, "halflife");
    EXPECT_EQ(d->built_name, "halflife");
    EXPECT_EQ(d->read, "-5.0");
    EXPECT_EQ(d->built, R"("nan")");
    // Models of two kinds have no setting in common to name.
    EXPECT_THROW((void)kinds::first_foreign_value(c, restored(spec_json(R"({"type":"rls"})", kXz + R"("halflife":10)")), Seen{}),
                 Internal);
}

// A shared configuration is assigned over without changing hands, and a
// model assigned another's takes its block.
TEST(ModelShare, AssignmentKeepsOrTakesTheBlock) {
    const std::string spec = spec_json(R"({"type":"ew_ridge"})", kXz + R"("halflife":10)");
    const Model a = restored(spec);
    Model b = restored(spec);
    b = a;
    EXPECT_TRUE(one_block(a, b));
    Model c = restored(spec_json(R"({"type":"ew_ridge"})", kXz + R"("halflife":20)"));
    c = b;
    EXPECT_TRUE(one_block(a, c));
    EXPECT_EQ(saved_bytes(c), saved_bytes(a));
}

// Every group of a spec holds the one configuration of the spec's fresh
// model, instance by instance: the groups a bank makes, those of a later
// chunk too, and the groups of a bank loaded from its saved bytes.
TEST(ModelShare, ABanksGroupsHoldTheirSpecsConfiguration) {
    bank::Bank bank = bank::Bank::create(bank_inputs::specs_of(
        R"([{"name":"r","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["a","b"],)"
        R"("halflife":[10,20],"group":"g"}])"));
    const auto chunk = [](std::size_t t0, const std::vector<std::string>& groups) {
        bank_inputs::Col<std::string> g;
        bank_inputs::Col<double> a, b, y;
        for (std::size_t i = 0; i < 12; ++i) {
            g.push_back(groups[i % groups.size()]);
            a.push_back(0.5 * static_cast<double>(t0 + i));
            b.push_back(1.0 / static_cast<double>(t0 + i + 1));
            y.push_back(static_cast<double>((t0 + i) % 5));
        }
        bank_inputs::Inputs in(12, t0);
        in.text("g", g).number("a", a).number("b", b).number("y", y);
        return in;
    };
    (void)bank.fit_chunk(chunk(0, {"AA", "BB", "CC"}).in);
    (void)bank.fit_chunk(chunk(12, {"DD", "AA"}).in);
    const auto all_share = [](const bank::Bank& b, const char* which) {
        std::vector<const Model*> first;
        std::size_t groups = 0;
        for (const auto& [key, stream] : b.streams()[0]) {
            ++groups;
            ASSERT_EQ(stream.instances.size(), 2u) << which;
            if (first.empty()) {
                for (const auto& inst : stream.instances) first.push_back(&inst.model);
                EXPECT_FALSE(one_block(*first[0], *first[1])) << which;  // the two halflives
                continue;
            }
            for (std::size_t i = 0; i < first.size(); ++i)
                EXPECT_TRUE(one_block(*first[i], stream.instances[i].model))
                    << which << ": " << key.display() << " instance " << i;
        }
        EXPECT_EQ(groups, 4u) << which;
    };
    all_share(bank, "made");
    const std::vector<std::uint8_t> saved = bank::save_bytes(bank);
    const bank::Bank loaded = bank::load_bytes(saved);
    all_share(loaded, "loaded");
    EXPECT_EQ(bank::save_bytes(loaded), saved);
}

}  // namespace
}  // namespace tamsel::grelt
