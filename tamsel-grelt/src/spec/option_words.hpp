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

#include "core/wire_names.hpp"
#include "grelt/spec/model_kind.hpp"

namespace tamsel::grelt::spec {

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

}  // namespace tamsel::grelt::spec
