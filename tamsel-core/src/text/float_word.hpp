#pragma once
// The words that stand for non-finite numbers wherever a spec value may be a
// number or text: "inf", "+inf", "infinity", "+infinity", "-inf", "-infinity"
// and "nan", ASCII letters in any case, nothing trimmed.
#include <optional>
#include <string_view>

namespace tamsel::text {

// The word's value, or nothing when the text is no float word. "nan" gives
// the positive quiet NaN (bits 0x7FF8000000000000).
std::optional<double> float_word(std::string_view text);

}  // namespace tamsel::text
