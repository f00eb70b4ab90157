#pragma once
// The option words of the model kinds that the spec rules check before any
// model is built, and the option parsers whose refusals the rules report
// behind "spec {}: ". Each returns the refusal text, or nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grelt/spec.hpp"

namespace tamsel::grelt::spec {

bool is_sgd_loss(std::string_view w);
std::string sgd_loss_words();  // "squared, huber, ..., logistic"
bool is_sgd_schedule(std::string_view w);
bool is_pa_mode(std::string_view w);
bool is_ew_cov_stat(std::string_view w);
std::string ew_cov_stat_words();
bool is_seed_rule(std::string_view w);
std::string seed_rule_words();

// The ew_class / hmm covariance word.
std::optional<std::string> covariance_error(const std::string& word);

std::optional<std::string> deco_options_error(const Spec& s);
std::optional<std::string> rcov_kind_error(const Spec& s);
std::optional<std::string> hmm_options_error(const Spec& s);
std::optional<std::string> corrchange_kind_error(const Spec& s);
std::optional<std::string> bocpd_emission_error(const Spec& s);

}  // namespace tamsel::grelt::spec
