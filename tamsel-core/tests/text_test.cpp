#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text/quote.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

using namespace tamsel::text;
using namespace std::string_literals;

namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(Quoted, EscapesAndPassThrough) {
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain name_1", "\"plain name_1\""},
        {"a\"b\\c'd", "\"a\\\"b\\\\c'd\""},
        {"\t\r\n"s + '\0', "\"\\t\\r\\n\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\u0085", "\"\\u{85}\""},                    // NEL, a C1 control
        {"a\u00a0b\u3000c", "\"a\\u{a0}b\\u{3000}c\""},  // spaces other than ASCII
        {"\u200b\u200d\u00ad", "\"\\u{200b}\\u{200d}\\u{ad}\""},  // format characters
        {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},   // line, paragraph separator
        {"\ue000\U000F0000", "\"\\u{e000}\\u{f0000}\""},  // private use
        {"\u0378\U0010FFFF", "\"\\u{378}\\u{10ffff}\""},  // unassigned
        {"e\u0301", "\"e\\u{301}\""},                 // combining acute accent
        {"\u20dd", "\"\\u{20dd}\""},                  // enclosing mark
        {"\u09be", "\"\\u{9be}\""},                   // spacing mark that extends a grapheme
        {"\u0903", "\"\u0903\""},                     // spacing mark that does not
        {"\u00e9t\u00e9 \u65e5\u672c \U0001F600 \u03bcs", "\"\u00e9t\u00e9 \u65e5\u672c \U0001F600 \u03bcs\""},
        {"\xff" "a\xc3", "\"\ufffda\ufffd\""},        // invalid bytes show as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.input), c.expected) << c.input;
}

TEST(Quoted, List) {
    const std::vector<std::string> names = {"a", "b\"c", ""};
    EXPECT_EQ(quoted_list(names), "[\"a\", \"b\\\"c\", \"\"]");
    EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
}

TEST(Utf8, LossyDecodingUsesMaximalSubparts) {
    const std::string R = "\ufffd";
    const std::vector<Case> cases = {
        {"ascii", "ascii"},
        {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
        // The standard's own example: F1 80 80 | E1 80 | C2 | 80 | 80 | BF.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xC0\xAF", R + R},              // overlong: C0 never starts a sequence
        {"\xE0\x80\x80", R + R + R},      // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},      // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xF0\x9F\x98", R},              // truncated at the end: one replacement
        {"\xF0\x9F\x98x", R + "x"},
        {"\xE2\x82", R},
        {"x\xFFy", "x" + R + "y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
    }
}

// The length of the UTF-8 forms that begin with this lead byte; 0 when none does.
std::size_t form_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Whether some scalar value's UTF-8 form begins with p[0..k): worked out from
// the definition (the shortest encoding of a value up to U+10FFFF that is not
// a surrogate) rather than from the table of allowed second bytes.
bool begins_a_form(const unsigned char* p, std::size_t k) {
    const std::size_t n = form_length(p[0]);
    if (n == 0 || k > n) return false;
    std::uint32_t v = p[0] & (0x7Fu >> (n == 1 ? 0 : n));
    for (std::size_t i = 1; i < k; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
        v = (v << 6) | (p[i] & 0x3Fu);
    }
    const std::uint32_t free_bits = 6 * static_cast<std::uint32_t>(n - k);
    const std::uint32_t lo = v << free_bits, hi = lo | ((1u << free_bits) - 1);
    const std::uint32_t shortest_min[] = {0, 0x80, 0x800, 0x10000};
    const std::uint32_t a = std::max(lo, shortest_min[n - 1]), b = std::min<std::uint32_t>(hi, 0x10FFFF);
    return a <= b && !(a >= 0xD800 && b <= 0xDFFF);
}

// Lossy decoding by the standard's rule: a well-formed sequence stands, and
// each maximal subpart (the longest prefix of some form, at least one byte)
// of an ill-formed one becomes one U+FFFD.
std::string reference_lossy(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t k = 0;
        while (pos + k < s.size() && begins_a_form(p + pos, k + 1)) ++k;
        if (k > 0 && k == form_length(p[pos]))
            out += s.substr(pos, k);
        else
            out += "\ufffd";
        pos += std::max<std::size_t>(k, 1);
    }
    return out;
}

TEST(Utf8, LossyDecodingMatchesTheStandardRuleOnEveryShortText) {
    // Every text of up to four bytes over the bytes where the rules change.
    const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                              0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                              0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::vector<std::string> texts = {""};
    for (int len = 1; len <= 4; ++len) {
        std::vector<std::string> longer;
        for (const auto& t : texts)
            if (t.size() == static_cast<std::size_t>(len - 1))
                for (unsigned char b : bytes) longer.push_back(t + static_cast<char>(b));
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    ASSERT_EQ(texts.size(), 1u + 25 + 625 + 15625 + 390625);
    for (const auto& t : texts) {
        const std::string expected = reference_lossy(t);
        ASSERT_EQ(decode_lossy(t), expected) << testing::PrintToString(t);
        ASSERT_EQ(is_valid_utf8(t), expected == t) << testing::PrintToString(t);
    }
}

TEST(Utf8, EncodeDecodeRoundTripsEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string s;
        append_utf8(s, c);
        const CodePoint cp = decode_at(s, 0);
        ASSERT_TRUE(cp.valid) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(cp.value, c);
        ASSERT_EQ(cp.length, s.size());
    }
}

TEST(Trim, UnicodeWhiteSpaceAtEitherEnd) {
    const std::string ws = " \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000";
    const std::string body = "a \u3000b";
    EXPECT_EQ(trim(ws + body + ws), body);
    EXPECT_EQ(trim_start(ws + body + ws), body + ws);
    EXPECT_EQ(trim_end(ws + body + ws), ws + body);
    EXPECT_EQ(trim(ws), "");
    EXPECT_EQ(trim(""), "");
    // Not white space: zero width space, BOM, and a 4-byte character at the end.
    EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");
    EXPECT_EQ(trim(" \U0001F600 "), "\U0001F600");
    // Invalid bytes are not white space and stop the trim.
    EXPECT_EQ(trim(" \xA0 x \x80 "), "\xA0 x \x80");
    EXPECT_TRUE(contains_white_space("a\u2003b"));
    EXPECT_FALSE(contains_white_space("a\u200bb"));
}

TEST(UnicodeTables, Properties) {
    EXPECT_STREQ(kUnicodeVersion, "15.0.0");
    for (char32_t c : {U'\t', U'\v', U' ', U'\u0085', U'\u00a0', U'\u2028', U'\u3000'}) EXPECT_TRUE(is_white_space(c));
    for (char32_t c : {U'\u200b', U'\u180e', U'x', U'\0'}) EXPECT_FALSE(is_white_space(c));
    for (char32_t c : {U'a', U'Z', U'\u00b5', U'\u03bc', U'\u65e5', U'\u0345'}) EXPECT_TRUE(is_alphabetic(c));
    for (char32_t c : {U'1', U'_', U'.', U'-', U'\u0301'}) EXPECT_FALSE(is_alphabetic(c));
    for (char32_t c : {U'\u0300', U'\u200c', U'\U000E0100', U'\U000E0020'}) EXPECT_TRUE(is_grapheme_extend(c));
    for (char32_t c : {U'a', U'\u0903', U'\u200d'}) EXPECT_FALSE(is_grapheme_extend(c));
    EXPECT_TRUE(is_printable(U' '));
    EXPECT_TRUE(is_printable(U'~'));
    EXPECT_TRUE(is_printable(U'\U0001F600'));
    EXPECT_FALSE(is_printable(U'\u00a0'));
    EXPECT_FALSE(is_printable(0xD800));   // surrogate
    EXPECT_FALSE(is_printable(0x110000));  // beyond Unicode
}

}  // namespace
