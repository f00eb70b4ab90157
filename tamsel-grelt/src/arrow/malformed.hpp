#pragma once
// The refusal of foreign Arrow data that breaks the format's own rules: an
// internal failure, since no caller of the module can mend it.
#include <string_view>

namespace tamsel::grelt::arrow {

// Throws Internal: "malformed Arrow data in column {field quoted}: {what}".
[[noreturn]] void malformed(std::string_view field, std::string_view what);

}  // namespace tamsel::grelt::arrow
