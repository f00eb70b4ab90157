#pragma once
// The wire names of every stored enumeration, and the matchers that turn a
// name (text or bytes) or an index into a variant. Names are matched whole,
// byte for byte; no enum has an alias.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::wire {

// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

// One enumeration's variant names, in index order.
struct EnumNames {
    std::span<const std::string_view> names;

    std::size_t size() const { return names.size(); }
    // The variant of a name given as text; refuses with "unknown variant
    // `{}`, expected {}".
    std::size_t from_name(std::string_view name) const;
    // The same for a name given as bytes; the refusal shows the bytes as
    // UTF-8 with invalid sequences replaced by U+FFFD.
    std::size_t from_bytes(std::string_view bytes) const;
    // The variant of an index; refuses one at or past the count with
    // "invalid value: integer `{}`, expected variant index 0 <= i < {}".
    std::size_t from_index(std::uint64_t index) const;
    // The name matcher without refusal: the count when nothing matches.
    std::size_t find(std::string_view name) const;
};

// Spec enums (lower-case names).
extern const EnumNames model_kind;
extern const EnumNames on_clock_reset;
extern const EnumNames relative;
extern const EnumNames target_gaps;
extern const EnumNames window_budget;

// Saved-state enums (capitalised names).
extern const EnumNames model_state;
extern const EnumNames decay;
extern const EnumNames clock_value;
extern const EnumNames instant;
extern const EnumNames time_kind;

// Enums of the saved model configurations (lower-case names).
extern const EnumNames change_norm;
extern const EnumNames corr_change_kind;
extern const EnumNames pa_mode;
extern const EnumNames learning_rate;
extern const EnumNames sgd_loss;
extern const EnumNames ftrl_loss;
extern const EnumNames robust_loss;
extern const EnumNames deco_dynamics;
extern const EnumNames rcov_kind;
extern const EnumNames bocpd_emission;
extern const EnumNames ew_cov_stat;
extern const EnumNames covariance;
extern const EnumNames seed_rule;
extern const EnumNames bin_rule;
extern const EnumNames serial_rule;

}  // namespace tamsel::wire
