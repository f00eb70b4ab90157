/*
 * Finds a word's index in a table by linear scan and turns a miss into a Refusal; known_word takes
 * its lookup from word_position and its throw from refuse_word.
 */
#include "grelt/spec/option_words.hpp"

#include <fmt/format.h>

#include <string>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::spec {

std::optional<std::size_t> word_position(std::string_view word,
                                         std::span<const std::string_view> accepted) {
    for (std::size_t i = 0; i < accepted.size(); ++i)
        if (accepted[i] == word) return i;
    return std::nullopt;
}

void refuse_word(std::string_view word, std::string_view unknown) {
    // The template is known only at run time, so fmt cannot check it while compiling; one asking
    // for a second argument throws fmt::format_error instead of Refusal.
    throw Refusal(fmt::format(fmt::runtime(unknown), text::quoted(word)));
}

std::size_t known_word(std::string_view word, std::span<const std::string_view> accepted,
                       std::string_view unknown) {
    if (const auto i = word_position(word, accepted)) return *i;
    refuse_word(word, unknown);
}

std::string joined_words(std::span<const std::string_view> accepted) {
    return fmt::format("{}", fmt::join(accepted, ", "));
}

}  // namespace tamsel::grelt::spec
