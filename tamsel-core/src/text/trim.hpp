#pragma once
// Removing Unicode White_Space from the ends of a UTF-8 text.
#include <string_view>

namespace tamsel::text {

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when any character of s is White_Space.
bool contains_white_space(std::string_view s);

}  // namespace tamsel::text
