#pragma once
// UTF-8 decoding and encoding.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point: its value and how many bytes it took. An invalid
// sequence decodes as U+FFFD with `valid` false, taking its maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte), so that
// decoding resumes where the standard replacement rule says it does.
struct CodePoint {
    char32_t value;
    std::size_t length;
    bool valid;
};

// Decodes the sequence starting at s[pos]; requires pos < s.size().
CodePoint decode_at(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of c (a scalar value up to U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// True when every byte sequence of s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace tamsel::text
