// The decoded value tree: widths and kinds kept, document order, depth and
// hostile counts.
#include <gtest/gtest.h>

#include "core/codec/json_path.hpp"
#include "core/codec/value.hpp"
#include "codec_fixture.hpp"
#include "testing/refusal.hpp"

using namespace tamsel::codec;
using codec_fixture::hx;
using tamsel::testing::refusal_of;

namespace {

// Builds one decoded tree from hex-like test text. The byte buffer is local and gone when this
// returns, so the checks below depend on the tree owning its strings instead of pointing into the
// input.
Value mp(const char* text) {
    const auto b = hx(text);
    MsgpackReader r(b);
    return read_value(r);
}

TEST(ValueTree, MsgpackKeepsWidthsAndOrder) {
    // 86 opens a map of six pairs, and a quoted letter stands for a whole one-letter str with its
    // header. The pairs are b: 127, 1: 256, one zero byte: -5, 1.5: [true, nil], b: extension type
    // 5, nil: 2.0.
    const Value v = mp("86 'b' 7f 01 cd 0100 c4 01 00 d0 fb ca 3fc00000 92 c3 c0 'b' d4 05 2a c0 cb 4000000000000000");
    ASSERT_EQ(v.kind, Value::Kind::map);
    ASSERT_EQ(v.entries.size(), 6u);
    EXPECT_EQ(v.entries[0].first.s, "b");
    EXPECT_EQ(v.entries[0].second.kind, Value::Kind::uint);
    // 7f carries its value in the marker byte itself and has no width of its own; it is reported
    // as 8 bits, as a one-byte integer would be.
    EXPECT_EQ(v.entries[0].second.width, 8);
    EXPECT_EQ(v.entries[1].first.u, 1u);
    EXPECT_EQ(v.entries[1].second.width, 16);
    EXPECT_EQ(v.entries[1].second.u, 256u);
    EXPECT_EQ(v.entries[2].first.kind, Value::Kind::bytes);
    EXPECT_EQ(v.entries[2].second.kind, Value::Kind::sint);
    EXPECT_EQ(v.entries[2].second.width, 8);
    EXPECT_EQ(v.entries[2].second.i, -5);
    EXPECT_EQ(v.entries[3].first.kind, Value::Kind::f32);
    EXPECT_EQ(v.entries[3].first.f, 1.5);
    EXPECT_EQ(v.entries[3].second.items.size(), 2u);
    EXPECT_EQ(v.entries[4].first.s, "b");  // a repeated key is kept
    EXPECT_EQ(v.entries[4].second.kind, Value::Kind::ext);
    EXPECT_EQ(v.entries[4].second.ext_type, 5);
    EXPECT_EQ(v.entries[5].first.kind, Value::Kind::null);
    EXPECT_EQ(v.entries[5].second.kind, Value::Kind::f64);
    // The wording follows the dialect passed in: nil is "unit value" for msgpack, while the JSON
    // test below expects "null".
    EXPECT_EQ(describe(found_of(v.entries[5].first, Dialect::msgpack)), "unit value");
    EXPECT_EQ(describe(found_of(v.entries[5].second, Dialect::msgpack)), "floating point `2.0`");
    EXPECT_EQ(describe(found_of(v.entries[4].second, Dialect::msgpack)), "newtype struct");
}

TEST(ValueTree, JsonClassesAndMessages) {
    // The repeated key "a" has to survive as a second entry, as in msgpack. Non-negative integers
    // become uint and negative ones sint, while 1e16 counts as floating point although its value
    // is whole.
    JsonReader r(R"({"a": [1, -2, 2.5, 1e16, "x", null, true], "a": {}})");
    const Value v = read_value(r);
    ASSERT_EQ(v.entries.size(), 2u);
    const auto& items = v.entries[0].second.items;
    EXPECT_EQ(items[0].kind, Value::Kind::uint);
    EXPECT_EQ(items[1].kind, Value::Kind::sint);
    EXPECT_EQ(items[2].kind, Value::Kind::f64);
    EXPECT_EQ(describe(found_of(items[3], Dialect::json)), "floating point `1e16`");
    EXPECT_EQ(describe(found_of(items[4], Dialect::json)), "string \"x\"");
    EXPECT_EQ(describe(found_of(items[5], Dialect::json)), "null");
    EXPECT_EQ(items[6].b, true);
}

// Runs the read inside refusal_of and hands back the text of the refusal, so that the cases below
// can compare exact messages. It takes a vector, so long inputs can be built without spelling them
// out.
std::string mp_failure(const std::vector<std::uint8_t>& b) {
    return refusal_of([&] {
        MsgpackReader r(b);
        read_value(r);
    });
}

TEST(ValueTree, HostileInput) {
    // The header announces 4294967295 elements but only five follow. The refusal must come from
    // the missing sixth marker, so the count cannot be used to reserve room up front.
    EXPECT_EQ(mp_failure(hx("dd ffffffff 01 02 03 04 05")), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(mp_failure(hx("df ffffffff 01 02 03 04 05")), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(mp_failure(hx("92 01 c1")), "wrong msgpack marker Reserved");
    // An extension cut before its type byte ends inside a fixed-width part;
    // one cut inside its data ends inside a payload.
    EXPECT_EQ(mp_failure(hx("c7 01")), "IO error while reading data: failed to fill whole buffer");
    EXPECT_EQ(mp_failure(hx("d4")), "IO error while reading data: failed to fill whole buffer");
    // d5 promises a type byte and two data bytes. The type is there but only one data byte
    // follows, so this ends in the payload and gets the other wording.
    EXPECT_EQ(mp_failure(hx("d5 01 00")), "IO error while reading data: unexpected end of file");
    EXPECT_EQ(mp_failure(hx("a1 ff")), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
    // Readers that take bytes wherever a text stands keep such a str as bytes.
    const auto b = hx("92 a1 ff 'x'");
    MsgpackReader lenient(b);
    // The choice is made for each str: the byte ff is not UTF-8 and turns into bytes, while its
    // valid neighbour stays text.
    const Value kept = read_value(lenient, BadUtf8::as_bytes);
    EXPECT_EQ(kept.items[0].kind, Value::Kind::bytes);
    EXPECT_EQ(kept.items[0].s, "\xff");
    EXPECT_EQ(kept.items[1].kind, Value::Kind::text);
    // 1023 nested arrays are within the depth limit and fail only for want of the next marker; the
    // 1024th level is refused for its depth.
    EXPECT_EQ(mp_failure(std::vector<std::uint8_t>(1023, 0x91)), "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(mp_failure(std::vector<std::uint8_t>(1024, 0x91)), "depth limit exceeded");
    const std::string deep(128, '[');
    JsonReader r(deep);
    EXPECT_EQ(refusal_of<JsonError>([&] { read_value(r); }), "recursion limit exceeded at line 1 column 128");
}

// A fault where a key is due stands at an unreadable key, a missing colon at
// its member's key, a fault between elements outside every element.
TEST(ValueTree, EachFaultStandsWhereItIsOnThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a" 1})", "a"},
        {R"({"a")", "a"},
        {R"({"a": 1,})", "?"},
        {R"({"a": 1 "b": 2})", "?"},
        {R"({"a": 1)", "?"},
        {R"({5: 1})", "?"},
        {R"([1,])", "."},
        {R"([{"a": [{5: 1}]}])", "[0].a[0].?"},
        {R"({"a": [1, {"b" 2}]})", "a[1].b"},
        {R"({"a": {"b": x}})", "a.b"},
        {R"({"a": [1, 2]})", "no failure"},
    };
    for (const auto& [text, place] : cases) {
        JsonReader r(text);
        JsonPath path;
        // The path has to be attached before the read starts, and it must live until the read ends
        // because the reader updates it on the way.
        r.follow(path);
        std::string at = "no failure";
        try {
            read_value(r);
        } catch (const JsonError&) {
            at = path.render();
        }
        EXPECT_EQ(at, place) << text;
        // The stack must be unwound after a failure as well as after a success.
        EXPECT_TRUE(path.stack.empty()) << text;
    }
    // Following a path changes nothing of what is read.
    JsonReader followed(R"({"a": [1, {"b": null}], "a": 2})");
    JsonPath path;
    followed.follow(path);
    const Value v = read_value(followed);
    ASSERT_EQ(v.entries.size(), 2u);
    EXPECT_EQ(v.entries[0].first.s, "a");
    EXPECT_EQ(v.entries[0].second.items[1].entries[0].first.s, "b");
    EXPECT_TRUE(v.entries[0].second.items[1].entries[0].second.is_null());
    EXPECT_EQ(v.entries[1].second.u, 2u);
    // A place is recorded only for a fault, so a clean read leaves this empty.
    EXPECT_FALSE(path.recorded.has_value());
}

}  // namespace
