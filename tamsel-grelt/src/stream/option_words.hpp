#pragma once
// The words of the model options that name a choice (a loss, a schedule, a
// rule, a statistic), and the readers that turn them into the models' own
// enums. One table per option serves the spec rules, which name the
// accepted words in their messages, and model construction alike.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ftrl.hpp"
#include "core/pa.hpp"
#include "core/sgd.hpp"
#include "core/wire_names.hpp"
#include "grelt/model_kind.hpp"

namespace tamsel::grelt::stream {

// The accepted words of each option, in the order of the variants they name.
// They are the saved names, except three: "adagrad" (saved ada_grad),
// "lagcorr" (lag_corr) and "linf" (l_inf).
namespace words {
inline constexpr const auto& ftrl_loss = wire::names::ftrl_loss;
inline constexpr const auto& sgd_loss = wire::names::sgd_loss;
inline constexpr std::array<std::string_view, 3> sgd_schedule{"constant", "inv_scaling", "adagrad"};
inline constexpr const auto& pa_mode = wire::names::pa_mode;
inline constexpr const auto& seed_rule = wire::names::seed_rule;
inline constexpr const auto& serial_rule = wire::names::serial_rule;
inline constexpr const auto& bin_rule = wire::names::bin_rule;
inline constexpr std::array<std::string_view, 8> ew_cov_stat{"mean", "var",          "std",   "cov",
                                                             "corr", "partial_corr", "mahal", "lagcorr"};
inline constexpr const auto& corrchange_kind = wire::names::corr_change_kind;
inline constexpr std::array<std::string_view, 2> change_norm{"l1", "linf"};
inline constexpr const auto& deco_dynamics = wire::names::deco_dynamics;
inline constexpr const auto& rcov_kind = wire::names::rcov_kind;
inline constexpr const auto& bocpd_emission = wire::names::bocpd_emission;

static_assert(sgd_schedule.size() == wire::names::learning_rate.size());
static_assert(ew_cov_stat.size() == wire::names::ew_cov_stat.size());
static_assert(change_norm.size() == wire::names::change_norm.size());
}  // namespace words

// The position of `word` among `accepted`, matched whole and byte for byte
// (case counts); none for any other text.
std::optional<std::size_t> word_position(std::string_view word,
                                         std::span<const std::string_view> accepted);

// The position of `word` among `accepted`; any other text is refused
// (Refusal) with `unknown`, a message whose one {} takes the quoted word.
std::size_t known_word(std::string_view word, std::span<const std::string_view> accepted,
                       std::string_view unknown);

// The variant an optional word names, `fallback` when it is absent.
template <class E>
E option_word(const std::optional<std::string>& word, E fallback,
              std::span<const std::string_view> accepted, std::string_view unknown) {
    return word ? static_cast<E>(known_word(*word, accepted, unknown)) : fallback;
}

// The accepted words joined by ", ", as the spec rules list them.
std::string joined_words(std::span<const std::string_view> accepted);

}  // namespace tamsel::grelt::stream
