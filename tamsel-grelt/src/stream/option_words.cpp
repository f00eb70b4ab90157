/*
 * Turns the choice words of model options into enums or into loss and schedule records. known_word
 * rests on word_position and throws Refusal for an unknown word; the option readers hand it a
 * table and act on the position it returns, so the order of a table carries meaning.
 */
#include "grelt/stream/option_words.hpp"

#include <fmt/format.h>

#include <string>

#include "core/error.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::stream {


std::optional<std::size_t> word_position(std::string_view word,
                                         std::span<const std::string_view> accepted) {
    for (std::size_t i = 0; i < accepted.size(); ++i)
        if (accepted[i] == word) return i;
    return std::nullopt;
}

std::size_t known_word(std::string_view word, std::span<const std::string_view> accepted,
                       std::string_view unknown) {
    if (const auto i = word_position(word, accepted)) return *i;
    // The message is a parameter, not a compile-time constant, so fmt::runtime is needed to use it
    // as a format string.
    throw Refusal(fmt::format(fmt::runtime(unknown), text::quoted(word)));
}

std::string joined_words(std::span<const std::string_view> accepted) {
    return fmt::format("{}", fmt::join(accepted, ", "));
}

FtrlLoss ftrl_loss(const options::Ftrl& o) {
    return option_word(o.loss, FtrlLoss::Logistic, words::ftrl_loss,
                       "unknown ftrl loss {}; expected \"logistic\" or \"squared\"");
}

SgdLoss sgd_loss(const options::Sgd& o) {
    // The case numbers are positions in words::sgd_loss, so reordering that table changes the loss
    // picked. Parameters that belong to another loss are ignored.
    switch (known_word(o.loss.value_or("squared"), words::sgd_loss, "unknown sgd loss {}")) {
        case 0: return {SgdLoss::Squared{}};
        case 1: return {SgdLoss::Huber{o.huber_delta.value_or(1.0)}};
        case 2:
            // Unlike huber_delta and eps, the level has no default.
            if (!o.quantile) throw Refusal("sgd: loss \"quantile\" needs a `quantile` level");
            return {SgdLoss::Quantile{*o.quantile}};
        case 3: return {SgdLoss::EpsilonInsensitive{o.eps.value_or(0.1)}};
        case 4: return {SgdLoss::Poisson{}};
        default: return {SgdLoss::Logistic{}};
    }
}

LearningRate sgd_schedule(const options::Sgd& o) {
    switch (known_word(o.schedule.value_or("constant"), words::sgd_schedule,
                       "unknown sgd schedule {}")) {
        case 0: return {LearningRate::Constant{}};
        case 1: return {LearningRate::InvScaling{o.power.value_or(0.5)}};
        // Only position 2, "adagrad", gets here, since known_word has refused any text outside the
        // table.
        default: return {LearningRate::AdaGrad{}};
    }
}

PaMode pa_mode(const options::Pa& o) {
    return option_word(o.mode, PaMode::Pa1, words::pa_mode, "unknown pa mode {}");
}

}  // namespace tamsel::grelt::stream
