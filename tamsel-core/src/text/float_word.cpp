// The words read as non-finite numbers ("inf" and "infinity", signed or not, and "nan"), in any case.
#include "core/text/float_word.hpp"

#include <limits>

namespace tamsel::text {

namespace {

// The caller passes lower_word already in lower case, as only the letters of text are folded. The
// fold is ASCII arithmetic, so it does not depend on the locale, and other bytes must match
// exactly.
bool same_ascii_nocase(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<double> float_word(std::string_view text) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Word {
        std::string_view text;
        double value;
    };
    // Each signed infinity has its own entry and nan has none, so "+nan" matches nothing.
    static constexpr Word words[] = {
        {"inf", inf},       {"+inf", inf},       {"-inf", -inf},
        {"infinity", inf},  {"+infinity", inf},  {"-infinity", -inf},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
    };
    for (const Word& w : words)
        if (same_ascii_nocase(text, w.text)) return w.value;
    return std::nullopt;
}

}  // namespace tamsel::text
