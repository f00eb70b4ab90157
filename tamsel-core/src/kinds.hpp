#pragma once
// The model kinds, listed once. Every other list of kinds — the spec's
// `type` words, the spec model enum, the saved-model enum and the names a
// restore refusal uses, the live model variant, `model_kinds()`, the kind
// facts the spec layer derives defaults from — is read off these two tables,
// so adding a kind is one row here plus its own files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamsel::kinds {

// The saved-model variants in their saved order. The first is the bare
// co-moment accumulator, which no spec builds; the other twenty are the live
// models in dispatch order (live model i is saved as variant i + 1).
enum class Saved : std::uint8_t {
    EwCov, EwRidge, Rls, Lasso, Kalman, Robust, Ftrl, EwCovModel, Sgd, Pa, Holt,
    KMeans, Micro, EwClass, SeqTest, Marginal, Deco, Rcov, Hmm, CorrChange, Bocpd,
};

// The optional operations of a live model, beyond the ones every kind has.
// Each flag stands for one concept of live_model.hpp, named beside it; a
// kind offers exactly the ones its row declares, checked both ways at
// compile time, so a misspelt method is an error rather than a silent
// fallback to the dispatch's default.
struct Capabilities {
    bool coef = false;             // HasCoef: coef(out)
    bool target_weights = false;   // HasTargetWeights: target_weights(out)
    bool gram = false;             // HasGram: gram()
    bool window = false;           // HasWindow: enforce_window_budget, window_account, win
    bool own_outputs = false;      // NamesOwnOutputs: output_names
    bool sharded_rows = false;     // PushesShardedRows and FlushesHeldRows: push_row, flush_held
    bool forgets_on_break = false; // ForgetsOnBreak: on_break()
    bool closes_blocks = false;    // ClosesBlocks: close_block()
    bool blends_sessions = false;  // BlendsSessions: session_blend()
    bool error_inflation = false;  // HasErrorInflation: inflation_table, error_inflation
    bool coef_support = false;     // HasCoefSupport: coef_support()
    bool solve_failures = false;   // CountsSolveFailures: solve_failures

    friend constexpr bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct SavedInfo {
    std::string_view variant;  // as saved: "EwRidge"
    std::string_view name;     // as a restore refusal names it: "ew_ridge"
    Capabilities offers;       // the live model's optional operations (none for the accumulator)
};

inline constexpr std::array<SavedInfo, 21> kSaved{{
    {"EwCov", "ew_cov_accumulator", {}},
    {"EwRidge", "ew_ridge", {.coef = true, .target_weights = true, .gram = true, .window = true,
                             .blends_sessions = true, .error_inflation = true, .coef_support = true,
                             .solve_failures = true}},
    {"Rls", "rls", {.coef = true}},
    {"Lasso", "lasso", {.coef = true, .target_weights = true, .gram = true, .window = true, .solve_failures = true}},
    {"Kalman", "kalman", {.coef = true, .target_weights = true}},
    {"Robust", "robust", {.coef = true, .target_weights = true, .solve_failures = true}},
    {"Ftrl", "ftrl", {.coef = true}},
    {"EwCovModel", "ew_cov", {.gram = true, .window = true, .own_outputs = true, .forgets_on_break = true}},
    {"Sgd", "sgd", {.coef = true}},
    {"Pa", "pa", {.coef = true}},
    {"Holt", "holt", {.coef = true, .target_weights = true}},
    {"KMeans", "kmeans", {.coef = true}},
    {"Micro", "micro", {.coef = true}},
    {"EwClass", "ew_class", {.coef = true, .window = true, .solve_failures = true}},
    {"SeqTest", "seqtest", {}},
    {"Marginal", "marginal", {.window = true, .sharded_rows = true, .forgets_on_break = true}},
    {"Deco", "deco", {.coef = true}},
    {"Rcov", "rcov", {.forgets_on_break = true, .closes_blocks = true}},
    {"Hmm", "hmm", {.coef = true, .own_outputs = true, .solve_failures = true}},
    {"CorrChange", "corrchange", {.forgets_on_break = true}},
    {"Bocpd", "bocpd", {.own_outputs = true, .solve_failures = true}},
}};
inline constexpr std::size_t kSavedCount = kSaved.size();
// The live models: every saved variant but the bare accumulator.
inline constexpr std::size_t kLiveCount = kSavedCount - 1;

constexpr std::size_t index(Saved s) { return static_cast<std::size_t>(s); }
constexpr std::size_t live_index(Saved s) { return index(s) - 1; }
constexpr const Capabilities& offers(Saved s) { return kSaved[index(s)].offers; }

// The core class of each saved row: the bare accumulator for the first, the
// live model for the others. Each class's header specialises it beside the
// class; core/live_models.hpp gathers them all.
template <Saved S>
struct ModelOf;

// The spec kinds in their fixed order (the order of `model_kinds()` and of
// the spec's model enum).
enum class Kind : std::uint8_t {
    EwRidge, Lasso, Kalman, Huber, Quantile, Ftrl, EwCov, Sgd, Pa, Holt, Rls,
    KMeans, Micro, EwClass, SeqTest, Marginal, Deco, Rcov, Hmm, CorrChange, Bocpd,
};

// The warm-up count a kind gets when the spec gives no `min_periods`.
enum class Warmup : std::uint8_t {
    None,               // 0
    One,                // 1
    Three,              // 3
    FeaturesPlusOne,    // one more than the features
    ModelRow,           // the features, plus one for the intercept
};

struct KindInfo {
    std::string_view word;     // the spec's `type`
    std::string_view variant;  // the spec model enum's variant name
    Saved model;               // the live model it builds, as saved
    Warmup warmup;
    bool learns_from_target;   // false: its target comes from a feature (or a named column)
    bool predicts;             // false: no predictions, so no residuals
    bool reports_coefficients;
    bool decays_without_setting;  // with neither halflife nor lam: no decay, instead of a refusal
};

inline constexpr std::array<KindInfo, 21> kKinds{{
    // word          variant       model                 warmup                    target predicts coef   no-decay
    {"ew_ridge",   "EwRidge",    Saved::EwRidge,    Warmup::None,            true,  true,  true,  false},
    {"lasso",      "Lasso",      Saved::Lasso,      Warmup::ModelRow,        true,  true,  true,  false},
    {"kalman",     "Kalman",     Saved::Kalman,     Warmup::ModelRow,        true,  true,  true,  false},
    {"huber",      "Huber",      Saved::Robust,     Warmup::ModelRow,        true,  true,  true,  false},
    {"quantile",   "Quantile",   Saved::Robust,     Warmup::ModelRow,        true,  true,  true,  false},
    {"ftrl",       "Ftrl",       Saved::Ftrl,       Warmup::ModelRow,        true,  true,  true,  false},
    {"ew_cov",     "EwCov",      Saved::EwCovModel, Warmup::FeaturesPlusOne, false, false, false, false},
    {"sgd",        "Sgd",        Saved::Sgd,        Warmup::ModelRow,        true,  true,  true,  false},
    {"pa",         "Pa",         Saved::Pa,         Warmup::ModelRow,        true,  true,  true,  false},
    {"holt",       "Holt",       Saved::Holt,       Warmup::FeaturesPlusOne, true,  true,  true,  false},
    {"rls",        "Rls",        Saved::Rls,        Warmup::ModelRow,        true,  true,  true,  false},
    {"kmeans",     "KMeans",     Saved::KMeans,     Warmup::FeaturesPlusOne, false, false, true,  false},
    {"micro",      "Micro",      Saved::Micro,      Warmup::FeaturesPlusOne, false, false, true,  false},
    {"ew_class",   "EwClass",    Saved::EwClass,    Warmup::FeaturesPlusOne, true,  false, true,  false},
    {"seqtest",    "SeqTest",    Saved::SeqTest,    Warmup::None,            true,  false, false, true},
    {"marginal",   "Marginal",   Saved::Marginal,   Warmup::Three,           true,  false, false, false},
    {"deco",       "Deco",       Saved::Deco,       Warmup::Three,           false, false, true,  false},
    {"rcov",       "Rcov",       Saved::Rcov,       Warmup::None,            false, false, false, true},
    {"hmm",        "Hmm",        Saved::Hmm,        Warmup::None,            false, false, true,  false},
    {"corrchange", "CorrChange", Saved::CorrChange, Warmup::None,            false, false, false, true},
    {"bocpd",      "Bocpd",      Saved::Bocpd,      Warmup::One,             false, false, false, true},
}};
inline constexpr std::size_t kKindCount = kKinds.size();

constexpr const KindInfo& info(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

// One column of a table as an array, for the enum name lists.
template <class Row, std::size_t N>
constexpr std::array<std::string_view, N> column(const std::array<Row, N>& table,
                                                 std::string_view Row::*member) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = table[i].*member;
    return out;
}

inline constexpr auto kKindWords = column(kKinds, &KindInfo::word);
inline constexpr auto kKindVariants = column(kKinds, &KindInfo::variant);
inline constexpr auto kSavedVariants = column(kSaved, &SavedInfo::variant);
inline constexpr auto kSavedNames = column(kSaved, &SavedInfo::name);

// Every saved variant but the accumulator is built by some spec kind.
constexpr bool every_live_model_is_built() {
    for (std::size_t s = 1; s < kSavedCount; ++s) {
        bool built = false;
        for (const KindInfo& k : kKinds) built = built || index(k.model) == s;
        if (!built) return false;
    }
    return true;
}
static_assert(every_live_model_is_built());

}  // namespace tamsel::kinds
