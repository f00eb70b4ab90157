#pragma once
// The wire names of every stored enumeration, and the matchers that turn a
// name (text or bytes) or an index into a variant. Names are matched whole,
// byte for byte; no enum has an alias.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/kinds.hpp"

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

// The names in index order, usable at compile time (an enum's codec
// declaration takes its variant names from here).
namespace names {

// Spec enums (lower-case names).
inline constexpr const auto& model_kind = kinds::kKindWords;
inline constexpr std::array<std::string_view, 2> on_clock_reset{"error", "reset_state"};
inline constexpr std::array<std::string_view, 2> group_close{"monotone", "session"};
inline constexpr std::array<std::string_view, 2> drift_action{"flag", "reset"};
inline constexpr std::array<std::string_view, 3> relative{"difference", "ratio", "log_ratio"};
inline constexpr std::array<std::string_view, 2> target_gaps{"own_rows", "pairwise"};
inline constexpr std::array<std::string_view, 2> window_budget{"thin", "refuse"};

// Saved-state enums (capitalised names).
inline constexpr const auto& model_state = kinds::kSavedVariants;
inline constexpr std::array<std::string_view, 2> decay{"Halflife", "Lam"};
inline constexpr std::array<std::string_view, 2> clock_value{"F64", "Ns"};
inline constexpr std::array<std::string_view, 2> instant{"Number", "Nanos"};
inline constexpr std::array<std::string_view, 2> time_kind{"Numeric", "Temporal"};

// Enums of the saved model configurations (lower-case names).
inline constexpr std::array<std::string_view, 2> change_norm{"l1", "l_inf"};
inline constexpr std::array<std::string_view, 2> corr_change_kind{"monitor", "window"};
inline constexpr std::array<std::string_view, 2> alpha_adjust{"bonferroni", "none"};
inline constexpr std::array<std::string_view, 3> pa_mode{"pa", "pa1", "pa2"};
inline constexpr std::array<std::string_view, 3> learning_rate{"constant", "inv_scaling", "ada_grad"};
inline constexpr std::array<std::string_view, 6> sgd_loss{
    "squared", "huber", "quantile", "epsilon_insensitive", "poisson", "logistic"};
inline constexpr std::array<std::string_view, 2> ftrl_loss{"logistic", "squared"};
inline constexpr std::array<std::string_view, 2> robust_loss{"huber", "quantile"};
inline constexpr std::array<std::string_view, 2> deco_dynamics{"ew", "linear"};
inline constexpr std::array<std::string_view, 3> rcov_kind{"plain", "kernel", "preavg"};
inline constexpr std::array<std::string_view, 1> rcov_kernel{"parzen"};
inline constexpr std::array<std::string_view, 3> bocpd_emission{"gaussian", "diag", "robust"};
inline constexpr std::array<std::string_view, 8> ew_cov_stat{
    "mean", "var", "std", "cov", "corr", "partial_corr", "mahal", "lag_corr"};
inline constexpr std::array<std::string_view, 3> covariance{"full", "shared", "diagonal"};
inline constexpr std::array<std::string_view, 4> seed_rule{"first", "farthest", "kmeanspp", "lloyd"};
inline constexpr std::array<std::string_view, 2> bin_rule{"quantile", "fixed"};
inline constexpr std::array<std::string_view, 2> serial_rule{"truncated", "geometric"};
}  // namespace names

// Spec enums (lower-case names).
inline constexpr EnumNames model_kind{names::model_kind};
inline constexpr EnumNames on_clock_reset{names::on_clock_reset};
inline constexpr EnumNames relative{names::relative};
inline constexpr EnumNames target_gaps{names::target_gaps};
inline constexpr EnumNames window_budget{names::window_budget};

// Saved-state enums (capitalised names).
inline constexpr EnumNames model_state{names::model_state};
inline constexpr EnumNames decay{names::decay};
inline constexpr EnumNames clock_value{names::clock_value};
inline constexpr EnumNames instant{names::instant};
inline constexpr EnumNames time_kind{names::time_kind};

// Enums of the saved model configurations (lower-case names).
inline constexpr EnumNames change_norm{names::change_norm};
inline constexpr EnumNames corr_change_kind{names::corr_change_kind};
inline constexpr EnumNames alpha_adjust{names::alpha_adjust};
inline constexpr EnumNames pa_mode{names::pa_mode};
inline constexpr EnumNames learning_rate{names::learning_rate};
inline constexpr EnumNames sgd_loss{names::sgd_loss};
inline constexpr EnumNames ftrl_loss{names::ftrl_loss};
inline constexpr EnumNames robust_loss{names::robust_loss};
inline constexpr EnumNames deco_dynamics{names::deco_dynamics};
inline constexpr EnumNames rcov_kind{names::rcov_kind};
inline constexpr EnumNames rcov_kernel{names::rcov_kernel};
inline constexpr EnumNames bocpd_emission{names::bocpd_emission};
inline constexpr EnumNames ew_cov_stat{names::ew_cov_stat};
inline constexpr EnumNames covariance{names::covariance};
inline constexpr EnumNames seed_rule{names::seed_rule};
inline constexpr EnumNames bin_rule{names::bin_rule};
inline constexpr EnumNames serial_rule{names::serial_rule};

}  // namespace tamsel::wire
