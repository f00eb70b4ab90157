// What every model kind does the same way, run over each kind's sample: its
// configuration rules refuse with their messages (the constructor too), the
// edges build; a row is scored with the state before it, and scoring changes
// nothing; a restored model goes on exactly as the saved one; a restore
// refuses other schema versions, every other kind and every saved shape a
// later read would index past. The kinds are the registry's live models; a
// new kind joins with its sample header.
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

#include "bocpd_sample.hpp"
#include "corrchange_sample.hpp"
#include "deco_sample.hpp"
#include "ewclass_sample.hpp"
#include "ewcov_model_sample.hpp"
#include "ewridge_sample.hpp"
#include "ftrl_sample.hpp"
#include "hmm_sample.hpp"
#include "holt_sample.hpp"
#include "kalman_sample.hpp"
#include "kmeans_sample.hpp"
#include "lasso_sample.hpp"
#include "live_model_types.hpp"
#include "marginal_sample.hpp"
#include "micro_sample.hpp"
#include "model_test_support.hpp"
#include "pa_sample.hpp"
#include "rls_sample.hpp"
#include "robust_sample.hpp"
#include "model_test_support.hpp"
#include "rcov_sample.hpp"
#include "sgd_sample.hpp"
#include "seqtest_sample.hpp"
#include "sgd_sample.hpp"

namespace tamsel::testing {
namespace {

using Kinds = EveryLiveModel;

struct KindNames {
    template <class K>
    static std::string GetName(int) {
        return KindSample<K>::name;
    }
};

template <class K>
class ModelKinds : public ::testing::Test {};
TYPED_TEST_SUITE(ModelKinds, Kinds, KindNames);

// A stand-in for the rcov kind that offers the optional operations its flags
// say: the registry declares on_break and close_block for rcov and nothing
// else. `Misspelt` adds `on_brake`, the slip the dispatch must not take for
// an absent operation.
template <bool Breaks, bool Blocks, bool Blends, bool Misspelt = false, class C = RcovCfg>
struct RcovStandIn {
    using Cfg = C;
    using SavedRecord = RcovState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Rcov;

    RcovStandIn() = default;
    explicit RcovStandIn(Cfg) {}
    StepResult update(std::span<const double>, std::span<const TargetEntry>, double, double) { return {}; }
    StepResult predict(std::span<const double>, std::span<const TargetEntry>, double) const { return {}; }
    double n_eff() const { return 0.0; }
    std::size_t row_width() const { return 0; }
    RcovState saved() const { return {}; }
    template <class M>
    static RcovStandIn restore(const tamsel::State<M>&) { return {}; }

    void on_break() requires Breaks {}
    void on_brake() requires Misspelt {}
    RcovRow close_block() const requires Blocks { return {}; }
    void session_blend() requires Blends {}
};
// Exactly the declared operations: a live model.
static_assert(LiveModel<RcovStandIn<true, true, false>>);
// A misspelt declared operation, a missing one, and an undeclared one are
// each refused at compile time rather than met by the dispatch's default.
static_assert(!LiveModel<RcovStandIn<false, true, false, true>>);
static_assert(!LiveModel<RcovStandIn<true, false, false>>);
static_assert(!LiveModel<RcovStandIn<true, true, true>>);
// A configuration that does not declare every field a setting: a saved file
// could run another one, so the kind is no live model.
struct UnmarkedCfg : RcovCfg {
    static constexpr bool codec_settings = false;
};
static_assert(!LiveModelShape<RcovStandIn<true, true, false, false, UnmarkedCfg>>);
// The shape alone does not see the difference; the registry check does.
static_assert(LiveModelShape<RcovStandIn<false, true, false, true>>);
static_assert(!OffersDeclaredCapabilities<RcovStandIn<false, true, false, true>>);

// The saved kinds in their saved order, as a restore refusal names them.
using kinds::kSavedNames;

TYPED_TEST(ModelKinds, EveryConfigurationRuleHasItsMessage) {
    using S = KindSample<TypeParam>;
    ASSERT_FALSE(S::cfg().check().has_value());
    expect_check_messages<TypeParam>(S::cfg(), S::check_cases());
}

TYPED_TEST(ModelKinds, BuildsAtTheEdgesOfItsRules) {
    using S = KindSample<TypeParam>;
    for (const auto& tc : S::edges()) {
        auto cfg = S::cfg();
        tc.edit(cfg);
        EXPECT_FALSE(cfg.check().has_value()) << tc.what;
        EXPECT_NO_THROW(TypeParam m(cfg)) << tc.what;
    }
}

// The score of a learned row is what scoring it beforehand gives, bit for
// bit, and fills the row width; scoring twice gives the same again.
TYPED_TEST(ModelKinds, LearnsARowAfterScoringIt) {
    using S = KindSample<TypeParam>;
    for (TypeParam m : S::restorable()) {
        const TypeParam before = m;
        for (const Row& row : S::rows(30, 21)) {
            const StepResult first = score(m, row);
            const std::vector<double> scored = values(first);
            const double n_eff = first.n_eff;
            EXPECT_TRUE(same_bits(scored, values(score(m, row))));
            const StepResult learned = learn(m, row);
            ASSERT_EQ(learned.pred.size(), m.row_width());
            EXPECT_TRUE(same_bits(values(learned), scored));
            EXPECT_EQ(learned.n_eff, n_eff);
        }
        // Scoring alone leaves the model where it was.
        TypeParam scored_only = before;
        for (const Row& row : S::rows(30, 21)) score(scored_only, row);
        TypeParam untouched = before;
        const Row probe = S::rows(1, 5)[0];
        EXPECT_TRUE(same_bits(values(learn(scored_only, probe)), values(learn(untouched, probe))));
    }
}

TYPED_TEST(ModelKinds, GoesOnExactlyAfterARestore) {
    using S = KindSample<TypeParam>;
    for (TypeParam m : S::restorable()) {
        TypeParam back = restored(m);
        for (const Row& row : S::rows(12, 15)) {
            const std::vector<double> a = values(learn(m, row));
            const std::vector<double> b = values(learn(back, row));
            EXPECT_TRUE(same_bits(a, b));
            EXPECT_EQ(m.n_eff(), back.n_eff());
            EXPECT_TRUE(same_bits(S::readings(m, row), S::readings(back, row)));
        }
    }
}

TYPED_TEST(ModelKinds, RestoresTheSchemaVersionsItReads) {
    const TypeParam m = KindSample<TypeParam>::restorable()[0];
    for (std::uint32_t v : {14u, 15u, 16u, 17u, 18u, 19u}) EXPECT_EQ(restore_error(m, v), "") << v;
    for (std::uint32_t v : {0u, 13u, 20u, 4294967295u})
        EXPECT_EQ(restore_error(m, v),
                  "state schema version " + std::to_string(v) + " not supported (current: 19)");
}

TYPED_TEST(ModelKinds, RefusesEveryOtherKind) {
    const std::string own = KindSample<TypeParam>::name;
    ASSERT_EQ(kSavedNames[static_cast<std::size_t>(TypeParam::kind)], own);
    for (std::size_t found = 0; found < kSavedNames.size(); ++found) {
        if (found == static_cast<std::size_t>(TypeParam::kind)) continue;
        EXPECT_EQ(restore_error<TypeParam>(state_of_kind<TypeParam>(found)),
                  "state is for a different model: expected " + own + ", found " +
                      std::string(kSavedNames[found]));
    }
    // The schema version is checked before the kind.
    const std::size_t other = TypeParam::kind == kinds::SavedKind::EwCov ? 1 : 0;
    SavedState<TypeParam> old = state_of_kind<TypeParam>(other);
    old.schema_version = 13;
    EXPECT_EQ(restore_error<TypeParam>(old), "state schema version 13 not supported (current: 19)");
}

TYPED_TEST(ModelKinds, RefusesEveryShapeLaterReadsWouldIndex) {
    using S = KindSample<TypeParam>;
    const std::vector<TypeParam> bases = S::restorable();
    for (const TypeParam& m : bases) ASSERT_EQ(restore_error(m), "");
    for (const auto& tc : S::shape_cases()) {
        ASSERT_LT(tc.base, bases.size()) << tc.what;
        TypeParam m = bases[tc.base];
        tc.edit(m);
        EXPECT_EQ(restore_error(m), S::wrong_shape) << tc.what;
    }
}

}  // namespace
}  // namespace tamsel::testing
