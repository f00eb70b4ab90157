#pragma once
// The words of the model options that name a choice (a loss, a schedule, a
// rule, a statistic), and the readers that turn them into the models' own
// enums. Each option's words are read once, into a Choice of its enum, as
// the spec is read; the readers here take the value a word names, or refuse
// the word that names none with its option's message. One table per option
// serves the spec rules, which name the accepted words in their messages,
// and model construction alike.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire_names.hpp"
#include "grelt/spec/model_kind.hpp"
#include "grelt/spec/options/choice.hpp"

namespace tamsel::grelt::spec {

// The position of `word` among `accepted`, matched whole and byte for byte
// (case counts); none for any other text.
std::optional<std::size_t> word_position(std::string_view word,
                                         std::span<const std::string_view> accepted);

// The position of `word` among `accepted`; any other text is refused
// (Refusal) with `unknown`, a message whose one {} takes the quoted word.
std::size_t known_word(std::string_view word, std::span<const std::string_view> accepted,
                       std::string_view unknown);

// Refuses `word` (Refusal) with `unknown`, a message whose one {} takes the
// quoted word.
[[noreturn]] void refuse_word(std::string_view word, std::string_view unknown);

// The value an option's word names, none when the option is absent; a word
// that names none is refused (Refusal) with `unknown`, as known_word does.
template <class E>
std::optional<E> chosen(const std::optional<Choice<E>>& word, std::string_view unknown) {
    if (!word) return std::nullopt;
    if (!word->known()) refuse_word(word->word(), unknown);
    return word->value();
}

// The value an option's word names, `fallback` (the configuration's own
// default) when it is absent; an unknown word is refused as by chosen.
template <class E>
E option_word(const std::optional<Choice<E>>& word, E fallback, std::string_view unknown) {
    return chosen(word, unknown).value_or(fallback);
}

// The value an option's word names, `fallback` when it is absent, and none
// for a word that names none (which a rule elsewhere refuses).
template <class E>
std::optional<E> word_value(const std::optional<Choice<E>>& word, E fallback) {
    return word ? word->value() : std::optional<E>(fallback);
}

// The accepted words joined by ", ", as the spec rules list them.
std::string joined_words(std::span<const std::string_view> accepted);

}  // namespace tamsel::grelt::spec
