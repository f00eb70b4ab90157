#pragma once
// The model kinds. Their rows are listed once, in core/kinds.def; every list
// of kinds — the enums and tables here, the spec's `type` words, the spec
// model enum, the saved-model enum and the names a restore refusal uses, the
// live model variant, `model_kinds()`, the kind facts the spec layer derives
// defaults from, the build's include lists — is made from those rows, so
// adding a kind is one row there plus its own files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamsel::kinds {

// The saved-model variants in their saved order (kinds.def's saved rows).
enum class SavedKind : std::uint8_t {
#define TAMSEL_SAVED_ROW(variant, ...) variant,
#include "core/kinds.def"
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

inline constexpr auto kSaved = std::to_array<SavedInfo>({
#define TAMSEL_SAVED_ROW(variant, name, ...) {#variant, #name, {__VA_ARGS__}},
#include "core/kinds.def"
});
inline constexpr std::size_t kSavedCount = kSaved.size();
// The live models: every saved variant but the bare accumulator.
inline constexpr std::size_t kLiveCount = kSavedCount - 1;

constexpr std::size_t index(SavedKind s) { return static_cast<std::size_t>(s); }
constexpr std::size_t live_index(SavedKind s) { return index(s) - 1; }
constexpr const Capabilities& offers(SavedKind s) { return kSaved[index(s)].offers; }

// The core class of each saved row: the bare accumulator for the first, the
// live model for the others. Each class's header specialises it beside the
// class; core/live_models.hpp gathers them all.
template <SavedKind S>
struct ModelOf;

// The spec kinds in their fixed order (kinds.def's kind rows: the order of
// `model_kinds()` and of the spec's model enum).
enum class Kind : std::uint8_t {
#define TAMSEL_KIND_ROW(word, variant, ...) variant,
#include "core/kinds.def"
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
    SavedKind model;              // the live model it builds, as saved
    Warmup warmup;
    bool learns_from_target;   // false: its target comes from a feature (or a named column)
    bool predicts;             // false: no predictions, so no residuals
    bool reports_coefficients;
    bool decays_without_setting;  // with neither halflife nor lam: no decay, instead of a refusal
};

inline constexpr auto kKinds = std::to_array<KindInfo>({
#define TAMSEL_KIND_ROW(word, variant, model, warmup, target, predicts, coef, no_decay) \
    {#word, #variant, SavedKind::model, Warmup::warmup, target, predicts, coef, no_decay},
#include "core/kinds.def"
});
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
