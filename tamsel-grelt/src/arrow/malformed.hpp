#pragma once
// The refusal of foreign Arrow data that breaks the format's own rules. The
// data is the caller's, so this is a refusal of input, never a fault of ours.
#include <string_view>

namespace tamsel::grelt::arrow {

// Throws Refusal: "malformed Arrow data in column {field quoted}: {what}".
[[noreturn]] void malformed(std::string_view field, std::string_view what);

}  // namespace tamsel::grelt::arrow
