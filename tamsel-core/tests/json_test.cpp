// JSON writer layout and number text, and the pull reader's syntax messages,
// positions, number classes and depth budget.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/codec/json_reader.hpp"
#include "core/codec/json_writer.hpp"
#include "testing/refusal.hpp"

using namespace tamsel::codec;

namespace {

// Appends to an empty string, so the result is the number's text alone, with no separator or
// layout from JsonWriter around it. Infinities and NaN are checked through the writer instead, in
// EmptyTopLevelAndNonFinite.
std::string number_text(double v) {
    std::string s;
    append_json_number(s, v);
    return s;
}

// Plain digits run from 1e-5 ("0.00001") up to 1e15; 1e-6 and 1e16 already take an exponent, and a
// positive one carries its plus sign. A whole value keeps ".0", without which the reader would
// class it as an integer rather than f64. Negative zero keeps its sign.
TEST(JsonWriter, NumberText) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {100.0, "100.0"},
        {0.25, "0.25"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {12.5, "12.5"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e-7, "2.5e-7"},
        {1.0, "1.0"},
        {3.0, "3.0"},
        {250.0, "250.0"},
        {0.001, "0.001"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {123456789012345680.0, "1.2345678901234568e+17"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text(c.v), c.text) << c.text;
}

TEST(JsonWriter, StringEscapes) {
    std::string s;
    // The count must equal the number of characters in the literal, with each escape counted as
    // one: 14 here. Change both together.
    append_json_string(s, std::string("a\"b\\c/\n\t\x1f\x01\x7f\b\f\r", 14));
    EXPECT_EQ(s, "\"a\\\"b\\\\c/\\n\\t\\u001f\\u0001\x7f\\b\\f\\r\"");
}

// Both layouts are written by this one sequence of calls, so their texts can differ only in what
// the style adds. The caller gives a key before each value and no commas or colons; the writer
// puts those in.
void write_constraint(JsonWriter& w) {
    w.begin_object();
    w.key("lo");
    w.begin_array();
    w.number(1.0);
    w.number(2.0);
    w.end_array();
    w.key("hi");
    w.begin_array();
    w.end_array();
    w.key("sum");
    w.null();
    w.end_object();
}

// Each string is read while its writer is still alive and without a finishing call, so the text
// has to be complete once the outermost container ends. The empty "hi" array stays "[]" in the
// pretty style too, with no line break inside.
TEST(JsonWriter, CompactAndPrettyLayout) {
    std::string compact, pretty;
    JsonWriter c(compact);
    write_constraint(c);
    EXPECT_EQ(compact, R"({"lo":[1.0,2.0],"hi":[],"sum":null})");
    JsonWriter p(pretty, JsonWriter::Style::pretty);
    write_constraint(p);
    EXPECT_EQ(pretty,
              "{\n  \"lo\": [\n    1.0,\n    2.0\n  ],\n  \"hi\": [],\n  \"sum\": null\n}");
}

TEST(JsonWriter, EmptyTopLevelAndNonFinite) {
    for (auto style : {JsonWriter::Style::compact, JsonWriter::Style::pretty}) {
        std::string s;
        JsonWriter w(s, style);
        w.begin_array();
        w.end_array();
        EXPECT_EQ(s, "[]");
    }
    std::string s;
    JsonWriter w(s);
    w.begin_array();
    // number() turns a non-finite value into null, which loses which one it was. tagged() keeps it
    // as a string, drops the sign of a NaN, and still writes a finite 1.5 as a bare number.
    w.number(INFINITY);
    w.number(NAN);
    w.tagged(INFINITY);
    w.tagged(-INFINITY);
    w.tagged(-NAN);
    w.tagged(1.5);
    // The largest 64-bit value, 2^64 - 1, has no exact double: written by way of one it would come
    // out as 2^64, ending in 616 instead of 615.
    w.uint(18446744073709551615u);
    w.sint(-5);
    w.boolean(true);
    w.end_array();
    EXPECT_EQ(s, R"([null,null,"inf","-inf","nan",1.5,18446744073709551615,-5,true])");
}

// Runs `read` over `text` and returns the message it fails with.
template <class F>
std::string failure(std::string_view text, F read) {
    // Nothing checks that `read` used up the text, so a case passes with "no failure" even if
    // characters follow the value, as the " 7" in SkipChecksForm does.
    JsonReader r(text);
    return tamsel::testing::refusal_of<JsonError>([&] { read(r); });
}

// Reads one value of any shape by walking it with the pull calls.
void walk(JsonReader& r) {
    // The first character alone picks the call. Whatever opens no other kind of value, a stray x
    // as much as a digit or a minus sign, falls to read_number, which has to refuse what is not a
    // number.
    const int c = r.peek();
    if (c == '[') {
        r.begin_array("a sequence");
        while (r.next_element()) walk(r);
        r.end_array();
    } else if (c == '{') {
        r.begin_object("a map");
        std::string key;
        // next_key leaves the colon unread, so colon() must come before the value is walked. The
        // recursion for a nested value uses `key` of its own.
        while (r.next_key(key)) {
            r.colon();
            walk(r);
        }
        r.end_object();
    } else if (c == '"') {
        r.read_string("a string");
    } else if (c == 'n') {
        r.read_null("unit");
    } else if (c == 't' || c == 'f') {
        r.read_bool("a boolean");
    } else {
        r.read_number("a number");
    }
}

TEST(JsonReader, SyntaxMessagesAndPositions) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[x]", "expected value at line 1 column 2"},
        {"{\n  \"a\": x}", "expected value at line 2 column 8"},
        {"[\n1,\n\n  ?]", "expected value at line 4 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text, walk), c.message) << c.text;
}

TEST(JsonReader, DecodedStrings) {
    // The raw literal leaves the escapes for the reader to decode. The last two are a surrogate
    // pair joined into one code point: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in
    // UTF-8.
    JsonReader r(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
    EXPECT_EQ(r.read_string("a string"), "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
}

// Without a point or exponent, a number is u64 up to 2^64 - 1 and, if negative, i64 down to -2^63;
// one step beyond either it becomes f64. "-0" is f64 because an integer could not keep the sign.
// Too small a number reads as zero, whereas too large a one such as 1e400 is refused.
TEST(JsonReader, NumberClasses) {
    const struct {
        const char* text;
        JsonNumber::Kind kind;
        double value;
    } cases[] = {
        {"0", JsonNumber::Kind::u64, 0},
        {"18446744073709551615", JsonNumber::Kind::u64, 18446744073709551615.0},
        {"18446744073709551616", JsonNumber::Kind::f64, 18446744073709551616.0},
        {"-1", JsonNumber::Kind::i64, -1},
        {"-9223372036854775808", JsonNumber::Kind::i64, -9223372036854775808.0},
        {"-9223372036854775809", JsonNumber::Kind::f64, -9223372036854775809.0},
        {"-0", JsonNumber::Kind::f64, -0.0},
        {"1.0", JsonNumber::Kind::f64, 1.0},
        {"1e0", JsonNumber::Kind::f64, 1.0},
        {"2.5E-3", JsonNumber::Kind::f64, 0.0025},
        {"1e-400", JsonNumber::Kind::f64, 0.0},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         JsonNumber::Kind::f64, 0.0},
        {"0.1", JsonNumber::Kind::f64, 0.1},
    };
    for (const auto& c : cases) {
        JsonReader r(c.text);
        const JsonNumber n = r.read_number("f64");
        // 2^64 - 1 and 2^64 round to the same double, so only the kind tells those two cases
        // apart.
        EXPECT_EQ(n.kind, c.kind) << c.text;
        EXPECT_EQ(n.as_double(), c.value) << c.text;
        // -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(n.as_double()), std::signbit(c.value)) << c.text;
    }
    JsonReader r("-9223372036854775808");
    EXPECT_EQ(r.read_number("i64").i, std::numeric_limits<std::int64_t>::min());
}

// A scalar is read to its end before the mismatch is reported, so the column is that of its last
// character. A list or map is not entered, which leaves column 0. An x begins no value, so the
// syntax message comes instead of a type mismatch.
TEST(JsonReader, InvalidTypeNamesWhatWasFound) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"12.5", "invalid type: floating point `12.5`, expected a string at line 1 column 4"},
        {"1e16", "invalid type: floating point `1e16`, expected a string at line 1 column 4"},
        {"-7", "invalid type: integer `-7`, expected a string at line 1 column 2"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
        {" true", "invalid type: boolean `true`, expected a string at line 1 column 5"},
        {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
        {"{}", "invalid type: map, expected a string at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text, [](JsonReader& r) { r.read_string("a string"); }), c.message) << c.text;
    // The string is decoded and then escaped again for the message, so the tab shows as \t.
    EXPECT_EQ(failure("\"a\\tb\"", [](JsonReader& r) { r.read_number("f64"); }),
              "invalid type: string \"a\\tb\", expected f64 at line 1 column 6");
}

// nested(2, "1") gives "[[1]]". `levels` must not be negative, since the cast would turn it into a
// huge length.
std::string nested(int levels, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonReader, DepthBudget) {
    EXPECT_EQ(failure(nested(127), walk), "no failure");
    // The column is that of the 128th opening bracket: the refusal comes on entering that level,
    // before any closing bracket is read.
    EXPECT_EQ(failure(nested(128), walk), "recursion limit exceeded at line 1 column 128");
    // Skipping checks form only and takes no budget, however deep.
    const std::string deep = nested(5000, "1") + " 2";
    JsonReader r(deep);
    r.skip_value();
    // Reading the 2 shows that the skip stopped right behind the last bracket.
    EXPECT_EQ(r.read_number("u64").u, 2u);
}

// The messages match those of the pull calls except for a trailing comma in a list: skipping
// reports "expected value" at the same column, where walk gets "trailing comma".
TEST(JsonReader, SkipChecksForm) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"a":[1,{"b":null}],"c":"\u0041"} 7)", "no failure"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[[1]", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[{\"a\"", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[\"a\\q\"]", "invalid escape at line 1 column 5"},
        {"nulx", "expected ident at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text, [](JsonReader& r) { r.skip_value(); }), c.message) << c.text;
}

TEST(JsonReader, EndOfContainers) {
    // Closing the list after one of its two elements is an error at the 2, the first character
    // after the comma.
    EXPECT_EQ(failure("[1,2]", [](JsonReader& r) {
                  r.begin_array("a pair");
                  r.next_element();
                  r.read_number("u64");
                  r.end_array();
              }),
              "trailing characters at line 1 column 4");
    // With nothing but the bracket after the comma, the fault is the comma and not a surplus
    // element.
    EXPECT_EQ(failure("[1,]", [](JsonReader& r) {
                  r.begin_array("a pair");
                  r.next_element();
                  r.read_number("u64");
                  r.end_array();
              }),
              "trailing comma at line 1 column 4");
}

}  // namespace
