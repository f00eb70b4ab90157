#pragma once
// Unicode character properties, from generated range tables
// (text/unicode_tables.cpp, made by scripts/gen_unicode_tables.py).

namespace tamsel::text {

// The Unicode Character Database version the tables come from, e.g. "15.0.0".
extern const char* const kUnicodeVersion;

// White_Space.
bool is_white_space(char32_t c);
// Alphabetic.
bool is_alphabetic(char32_t c);
// Grapheme_Extend: combining marks and the like, which attach to the
// character before them.
bool is_grapheme_extend(char32_t c);
// False for controls, formats, surrogates, private use, unassigned code
// points, line and paragraph separators and every space but U+0020.
bool is_printable(char32_t c);

}  // namespace tamsel::text
