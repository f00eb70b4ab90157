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

struct SavedInfo {
    std::string_view variant;  // as saved: "EwRidge"
    std::string_view name;     // as a restore refusal names it: "ew_ridge"
};

inline constexpr std::array<SavedInfo, 21> kSaved{{
    {"EwCov", "ew_cov_accumulator"},
    {"EwRidge", "ew_ridge"},
    {"Rls", "rls"},
    {"Lasso", "lasso"},
    {"Kalman", "kalman"},
    {"Robust", "robust"},
    {"Ftrl", "ftrl"},
    {"EwCovModel", "ew_cov"},
    {"Sgd", "sgd"},
    {"Pa", "pa"},
    {"Holt", "holt"},
    {"KMeans", "kmeans"},
    {"Micro", "micro"},
    {"EwClass", "ew_class"},
    {"SeqTest", "seqtest"},
    {"Marginal", "marginal"},
    {"Deco", "deco"},
    {"Rcov", "rcov"},
    {"Hmm", "hmm"},
    {"CorrChange", "corrchange"},
    {"Bocpd", "bocpd"},
}};
inline constexpr std::size_t kSavedCount = kSaved.size();
// The live models: every saved variant but the bare accumulator.
inline constexpr std::size_t kLiveCount = kSavedCount - 1;

constexpr std::size_t index(Saved s) { return static_cast<std::size_t>(s); }
constexpr std::size_t live_index(Saved s) { return index(s) - 1; }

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
