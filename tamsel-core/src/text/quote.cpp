/*
 * Wraps text in double quotes, decoding it one code point at a time and choosing for each an
 * escape, its original bytes or a re-encoded character.
 */
#include "core/text/quote.hpp"

#include <fmt/format.h>

#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::text {

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        const CodePoint cp = decode_at(s, pos);
        const char32_t c = cp.value;
        switch (c) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            default:
                if (is_grapheme_extend(c) || !is_printable(c))
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else if (cp.valid)
                    out.append(s.substr(pos, cp.length));
                else
                    append_utf8(out, c);
        }
        pos += cp.length;
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

}  // namespace tamsel::text
