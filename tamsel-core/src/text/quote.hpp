#pragma once
// The quoted form in which messages show a user's text: between double
// quotes, with escapes for the characters a reader could not see or tell apart.
#include <string>
#include <string_view>

namespace tamsel::text {

// `"` and `\` are preceded by a backslash; tab, carriage return, line feed
// and NUL become \t, \r, \n and \0; any other non-printable character (see
// is_printable) and any grapheme extender becomes \u{hex}, the code point in
// lowercase hexadecimal. Bytes that are not valid UTF-8 show as U+FFFD.
std::string quoted(std::string_view s);
// Exact-match overloads, so that an unqualified call with a std::string or a
// literal never picks std::quoted through argument-dependent lookup.
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }
void append_quoted(std::string& out, std::string_view s);

// A list of names as messages show it: ["a", "b"], each name quoted.
template <class Range>
std::string quoted_list(const Range& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& name : names) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, std::string_view(name));
    }
    out += ']';
    return out;
}

}  // namespace tamsel::text
