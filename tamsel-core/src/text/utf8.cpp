/*
 * Decodes, encodes and checks UTF-8. The validity check and the lossy decoder both walk a text
 * through decode_at, stepping by the length it reports; that is at least 1 even for a bad byte, so
 * each walk ends. No state is kept between calls.
 */
#include "core/text/utf8.hpp"

namespace tamsel::text {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

CodePoint decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};

    // Length of the sequence and the allowed range of its second byte, which
    // excludes overlong forms, surrogates and values above U+10FFFF.
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0F;
        // E0 80 80 would spell U+0000 in three bytes; its second byte is below A0, so it fails
        // with length 1.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF can start no sequence.
        return {kReplacementChar, 1, false};
    }

    std::size_t len = 1;
    while (len < need) {
        // A sequence cut off by the end of the text counts the bytes matched so far: a final E2 82
        // is one error of length 2.
        if (pos + len >= s.size()) return {kReplacementChar, len, false};
        const auto b = static_cast<unsigned char>(s[pos + len]);
        const bool ok = len == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        // The failing byte is left out of the length, since it may start the next character: E2 41
        // gives length 1, then 'A'.
        if (!ok) return {kReplacementChar, len, false};
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
        ++len;
    }
    return {value, len, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const CodePoint cp = decode_at(s, pos);
        if (!cp.valid) return false;
        pos += cp.length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Not an upper bound: one bad byte becomes three in the output.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const CodePoint cp = decode_at(bytes, pos);
        if (cp.valid)
            out.append(bytes.substr(pos, cp.length));
        else
            append_utf8(out, kReplacementChar);
        pos += cp.length;
    }
    return out;
}

}  // namespace tamsel::text
