/*
 * Strips or finds white space by whole UTF-8 characters. The trimmed results are views into the
 * caller's text, which must outlive them. Bytes that do not decode count as ordinary text, so they
 * stop a trim.
 */
#include "core/text/trim.hpp"

#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::text {

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const CodePoint cp = decode_at(s, pos);
        if (!cp.valid || !is_white_space(cp.value)) break;
        pos += cp.length;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the lead byte of the last character; a white-space
        // character is at most three bytes long.
        std::size_t start = end - 1;
        // For the bytes E3 80 80 (U+3000) start moves back twice, to E3.
        while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const CodePoint cp = decode_at(s.substr(0, end), start);
        // The decoded character must end exactly at end; otherwise the bytes after it would be cut
        // off unexamined.
        if (!cp.valid || start + cp.length != end || !is_white_space(cp.value)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool contains_white_space(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const CodePoint cp = decode_at(s, pos);
        if (cp.valid && is_white_space(cp.value)) return true;
        pos += cp.length;
    }
    return false;
}

}  // namespace tamsel::text
