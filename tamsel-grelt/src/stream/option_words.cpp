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
    throw Refusal(fmt::format(fmt::runtime(unknown), text::quoted(word)));
}

std::string joined_words(std::span<const std::string_view> accepted) {
    return fmt::format("{}", fmt::join(accepted, ", "));
}

SeedRule kmeans_seed_rule(const options::KMeans& o) {
    return option_word(o.seed_rule, SeedRule::Lloyd, words::seed_rule,
                       "unknown kmeans seed_rule {}");
}

std::optional<SerialRule> marginal_serial_rule(const options::Marginal& o) {
    if (!o.serial_rule) return std::nullopt;
    return static_cast<SerialRule>(
        known_word(*o.serial_rule, words::serial_rule,
                   "marginal: unknown serial_rule {}; expected \"truncated\" or \"geometric\""));
}

BinRule marginal_bin_rule(const options::Marginal& o) {
    return option_word(o.bin_rule, BinRule::Quantile, words::bin_rule,
                       "marginal: unknown bin_rule {}; expected \"quantile\" or \"fixed\"");
}

EwCovStat ew_cov_stat(std::string_view word) {
    return static_cast<EwCovStat>(
        known_word(word, words::ew_cov_stat, "unknown ew_cov statistic {}"));
}

std::vector<EwCovStat> ew_cov_stats(const options::EwCov& o) {
    if (!o.stats) return EwCovCfg::default_stats();
    std::vector<EwCovStat> out;
    out.reserve(o.stats->size());
    for (const std::string& w : *o.stats) out.push_back(ew_cov_stat(w));
    return out;
}

}  // namespace tamsel::grelt::stream
