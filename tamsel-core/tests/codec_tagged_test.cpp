// The internally tagged reader over a small variant of declared records, with
// a tag key of its own: the tag anywhere among the keys or leading a list,
// in JSON text, MessagePack and decoded values, with the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "codec_fixture.hpp"
#include "core/codec/tagged.hpp"
#include "core/base/error.hpp"

using namespace tamsel::codec;
using codec_fixture::hx;

namespace tagged_fixture {

struct Circle {
    static constexpr std::string_view codec_name = "Circle";
    static constexpr bool codec_deny_unknown = true;
    double r = 0;
    bool operator==(const Circle&) const = default;
};
template <class V, Self<Circle> R>
void fields(V& v, R& c) {
    v("r", c.r);
}

struct Square {
    static constexpr std::string_view codec_name = "Square";
    double side = 0;
    std::uint64_t turns = 7;
    bool operator==(const Square&) const = default;
};
template <class V, Self<Square> R>
void fields(V& v, R& s) {
    v("side", s.side);
    v("turns", s.turns, defaulted);
}

using Shape = std::variant<Circle, Square>;
constexpr std::array<std::string_view, 2> kWords{"circle", "square"};
constexpr TagShape kTag{"kind", kWords, "internally tagged enum Shape"};

Shape from_content(TaggedContent&& t, Dialect d) {
    return read_alternative<Shape>(t.index, ValueIn{t.content, d}, []<class A>(std::type_identity<A>) {
        return "struct variant Shape::" + std::string(A::codec_name);
    });
}

Shape from_json(const std::string& text) {
    JsonReader r(text);
    return from_content(read_tagged(r, kTag), Dialect::json);
}
Shape from_msgpack(const std::string& hex_bytes) {
    const auto bytes = hx(hex_bytes);
    MsgpackReader r(bytes);
    return from_content(read_tagged(r, kTag), Dialect::msgpack);
}
Shape from_value(const std::string& text) {
    JsonReader r(text);
    return from_content(read_tagged(read_value(r), Dialect::json, kTag), Dialect::json);
}

template <class Fn>
std::string failure(Fn fn) {
    try {
        fn();
    } catch (const tamsel::Refusal& e) {
        return e.message();
    }
    return "no refusal";
}

}  // namespace tagged_fixture

using namespace tagged_fixture;

TEST(TaggedReader, TheTagAnywhereAmongTheKeysOrLeadingAList) {
    const Shape circle{Circle{2.5}};
    const Shape square{Square{3.0, 7}};
    EXPECT_EQ(from_json(R"({"r":2.5,"kind":"circle"})"), circle);
    EXPECT_EQ(from_json(R"(["square",3.0])"), square);
    EXPECT_EQ(from_value(R"({"side":3.0,"kind":"square"})"), square);
    EXPECT_EQ(from_value(R"(["circle",2.5])"), circle);
    // {"r": 2.5, "kind": "circle"}; a bin key "kind" and the tag as index 1.
    EXPECT_EQ(from_msgpack("82 a1 72 cb 40 04 00 00 00 00 00 00 a4 6b 69 6e 64 a6 63 69 72 63 6c 65"), circle);
    EXPECT_EQ(from_msgpack("82 c4 04 6b 69 6e 64 01 a4 73 69 64 65 cb 40 08 00 00 00 00 00 00"), square);
}

TEST(TaggedReader, Refusals) {
    struct Case {
        const char* json;
        std::string message;
    };
    const Case cases[] = {
        {R"({"r":1.0})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"circle","kind":"circle"})", "duplicate field `kind`"},
        {R"({"kind":"oval"})", "unknown variant `oval`, expected `circle` or `square`"},
        {R"({"kind":"circle","x":1})", "unknown field `x`, expected `r`"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
    };
    for (const Case& c : cases) {
        // Decoded values refuse with the bare message; JSON text adds its place.
        EXPECT_EQ(failure([&] { from_value(c.json); }), c.message) << c.json;
        EXPECT_TRUE(failure([&] { from_json(c.json); }).starts_with(c.message)) << c.json;
    }
    // A bad tag is refused before a broken option is read.
    EXPECT_EQ(failure([&] { from_msgpack("82 a1 72 a1 78 a4 6b 69 6e 64 a4 6f 76 61 6c"); }),
              "unknown variant `oval`, expected `circle` or `square`");
    EXPECT_EQ(failure([&] { from_msgpack("91 05"); }), "invalid value: integer `5`, expected variant index 0 <= i < 2");
}
