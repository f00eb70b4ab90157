// The declaration vocabulary beyond plain records: records whose fields are
// defaulted unless required, tuple records, shared field groups, omission in
// MessagePack only, enums over a bare std::variant with a projected payload,
// and the reader of decoded values, with literal bytes and exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec_fixture.hpp"
#include "core/base/shared.hpp"
#include "testing/refusal.hpp"

using namespace tamsel::codec;
using codec_fixture::hex;
using codec_fixture::hx;

namespace decl_fixture {

// A group of fields two records share.
struct Window {
    std::optional<double> span;
    std::optional<std::uint64_t> every;
};
template <class V, Self<Window> R>
void fields(V& v, R& w) {
    v("span", w.span);
    v("every", w.every, count);
}

// A pair written as [name, [items]].
struct Named {
    static constexpr std::string_view codec_name = "Named";
    static constexpr bool codec_tuple = true;
    std::string name;
    std::vector<std::string> items;
    bool operator==(const Named&) const = default;
};
template <class V, Self<Named> R>
void fields(V& v, R& n) {
    v("name", n.name);
    v("items", n.items);
}

// Two budgets over plain payload structs, as a bare variant.
struct Thin {
    double mib = 0;
};
struct Refuse {
    double mib = 0;
};
using Budget = std::variant<Thin, Refuse>;
constexpr std::string_view codec_enum_name(const Budget&) { return "Budget"; }
template <class V, Self<Budget> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, "thin", e, via(&Thin::mib), inf_text);
    v(std::in_place_index<1>, "refuse", e, via(&Refuse::mib), inf_text);
}

enum class Gaps { own_rows, pairwise };
constexpr UnitEnum<2> codec_enum(Gaps) { return {"Gaps", {"own_rows", "pairwise"}}; }

// Options-like: unknown keys refused, every field defaulted but the
// required one, a shared group in the middle.
struct Opts : Window {
    static constexpr std::string_view codec_name = "Opts";
    static constexpr bool codec_deny_unknown = true;
    static constexpr bool codec_fields_defaulted = true;
    std::vector<double> path;
    bool flag = true;
    Gaps gaps = Gaps::own_rows;
    std::optional<Budget> budget;
    std::optional<Named> group;
};
template <class V, Self<Opts> R>
void fields(V& v, R& o) {
    v("path", o.path, required);
    v("flag", o.flag);
    flatten<Window>(v, o);
    v("gaps", o.gaps);
    v("budget", o.budget);
    v("group", o.group);
}

// A table that MessagePack writes shorter than JSON.
struct Table {
    static constexpr std::string_view codec_name = "Table";
    std::string column;
    std::optional<std::string> against;
    std::optional<std::string> name;
};
template <class V, Self<Table> R>
void fields(V& v, R& t) {
    v("column", t.column);
    v("against", t.against, in_msgpack(omit_none));
    v("name", t.name, in_msgpack(omit_if([&t] { return t.name == t.column; })));
}

// The same record with its optional parts held inline and boxed: the two
// must read and write the same bytes.
template <template <class> class Opt>
struct Holder {
    static constexpr std::string_view codec_name = "Holder";
    double x = 0;
    Opt<Named> named;
    Opt<Budget> budget;
};
template <class V, class R>
    requires std::same_as<std::remove_const_t<R>, Holder<std::optional>> ||
             std::same_as<std::remove_const_t<R>, Holder<tamsel::Boxed>>
void fields(V& v, R& h) {
    v("x", h.x);
    v("named", h.named, defaulted);
    v("budget", h.budget, defaulted, omit_none);
}

// The same record with its parts held inline and shared: the two must read
// and write the same bytes and refuse with the same messages.
template <class T>
using Inline = T;
template <template <class> class Hold>
struct Keeper {
    static constexpr std::string_view codec_name = "Keeper";
    double x = 0;
    Hold<Named> named;
    Hold<Table> table;
};
template <class V, class R>
    requires std::same_as<std::remove_const_t<R>, Keeper<Inline>> ||
             std::same_as<std::remove_const_t<R>, Keeper<tamsel::Shared>>
void fields(V& v, R& k) {
    v("x", k.x);
    v("named", k.named);
    v("table", k.table, defaulted);
}

}  // namespace decl_fixture

namespace {

using namespace decl_fixture;

// The refusal of a decoded JSON value read as T, or "read".
template <class T>
std::string value_failure(std::string_view json) {
    JsonReader r(json);
    Value v = read_value(r);
    try {
        T out{};
        Codec<T>::read(ValueIn{v, Dialect::json}, out);
    } catch (const tamsel::Refusal& e) {
        return e.message();
    }
    return "read";
}

template <class T>
T from_value(std::string_view json) {
    JsonReader r(json);
    Value v = read_value(r);
    T out{};
    Codec<T>::read(ValueIn{v, Dialect::json}, out);
    return out;
}

// A Boxed field is an optional one in every reader and writer; a copy of it
// holds its own value.
TEST(CodecDeclare, ABoxedFieldReadsAndWritesAsAnOptional) {
    Holder<std::optional> inline_parts;
    inline_parts.x = 1.5;
    Holder<tamsel::Boxed> boxed;
    boxed.x = 1.5;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(hex(to_msgpack(boxed)), hex(to_msgpack(inline_parts))) << round;
        EXPECT_EQ(to_json(boxed), to_json(inline_parts)) << round;
        for (const auto& back : {from_msgpack<Holder<tamsel::Boxed>>(to_msgpack(inline_parts)),
                                 from_json<Holder<tamsel::Boxed>>(to_json(inline_parts))}) {
            ASSERT_EQ(back.named.has_value(), inline_parts.named.has_value());
            if (back.named) {
                EXPECT_EQ(*back.named, *inline_parts.named);
            }
            ASSERT_EQ(back.budget.has_value(), inline_parts.budget.has_value());
            if (back.budget) {
                ASSERT_TRUE(std::holds_alternative<Thin>(*back.budget));
                EXPECT_EQ(std::get<Thin>(*back.budget).mib, 2.0);
            }
        }
        inline_parts.named = Named{"n", {"a", "b"}};
        inline_parts.budget = Thin{2};
        boxed.named = Named{"n", {"a", "b"}};
        boxed.budget = Thin{2};
    }
    EXPECT_EQ(hex(to_msgpack(boxed)),
              "83 a1 78 cb 3f f8 00 00 00 00 00 00 a5 6e 61 6d 65 64 92 a1 6e 92 a1 61 "
              "a1 62 a6 62 75 64 67 65 74 81 a4 74 68 69 6e cb 40 00 00 00 00 00 00 00");
    Holder<tamsel::Boxed> copy = boxed;
    copy.named->items.push_back("c");
    EXPECT_EQ(boxed.named->items.size(), 2u);
    copy = Holder<tamsel::Boxed>{};
    EXPECT_FALSE(copy.named.has_value());
    EXPECT_TRUE(boxed.named.has_value());
}

// A Shared field is its value in every reader and writer, refusals included;
// a value read takes a block of its own.
TEST(CodecDeclare, ASharedFieldReadsAndWritesAsItsValue) {
    Keeper<Inline> plain;
    plain.x = 1.5;
    plain.named = Named{"n", {"a", "b"}};
    plain.table.column = "col";
    plain.table.name = "col";
    Keeper<tamsel::Shared> shared;
    shared.x = 1.5;
    shared.named = plain.named;
    shared.table = plain.table;
    const std::string bytes =
        "83 a1 78 cb 3f f8 00 00 00 00 00 00 a5 6e 61 6d 65 64 92 a1 6e 92 a1 61 a1 62 "
        "a5 74 61 62 6c 65 81 a6 63 6f 6c 75 6d 6e a3 63 6f 6c";
    const std::string json = R"({"x":1.5,"named":["n",["a","b"]],"table":{"column":"col","against":null,"name":"col"}})";
    EXPECT_EQ(hex(to_msgpack(plain)), bytes);
    EXPECT_EQ(hex(to_msgpack(shared)), bytes);
    EXPECT_EQ(to_json(plain), json);
    EXPECT_EQ(to_json(shared), json);
    EXPECT_EQ(to_json(shared, JsonWriter::Style::pretty), to_json(plain, JsonWriter::Style::pretty));
    // Each reader reads the two alike; the MessagePack form leaves out a
    // name equal to its column.
    const auto read_both = [](auto read) { return std::pair{read(Keeper<Inline>{}), read(Keeper<tamsel::Shared>{})}; };
    const auto forms = {
        read_both([&](auto k) { return from_msgpack<decltype(k)>(to_msgpack(plain)); }),
        read_both([&](auto k) { return from_json<decltype(k)>(json); }),
        read_both([&](auto k) { return from_value<decltype(k)>(json); }),
        read_both([](auto k) { return from_json<decltype(k)>(R"([1.5,["n",["a","b"]]])"); }),
    };
    for (const auto& [in_plain, in_shared] : forms) {
        EXPECT_EQ(in_shared.x, 1.5);
        EXPECT_EQ(*in_shared.named, plain.named);
        EXPECT_FALSE(in_shared.named.same_block(shared.named));
        EXPECT_EQ(in_shared.table->column, in_plain.table.column);
        EXPECT_EQ(in_shared.table->against, in_plain.table.against);
        EXPECT_EQ(in_shared.table->name, in_plain.table.name);
    }

    // Each reader refuses a wrong value, a missing field and a byte standing
    // for a record alike.
    const auto both = [](auto read) {
        using tamsel::testing::refusal_of;
        return std::pair{refusal_of([&] { read(Keeper<Inline>{}); }),
                         refusal_of([&] { read(Keeper<tamsel::Shared>{}); })};
    };
    const auto cases = std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
        {"invalid type: integer `7`, expected a tuple of size 2 at line 1 column 16",
         both([](auto k) { k = from_json<decltype(k)>(R"({"x":1,"named":7})"); })},
        {"missing field `named` at line 1 column 7",
         both([](auto k) { k = from_json<decltype(k)>(R"({"x":1})"); })},
        {"invalid length 1, expected a tuple of size 2",
         both([](auto k) { k = from_value<decltype(k)>(R"({"x":1,"named":["n"]})"); })},
        {"invalid type: integer `1`, expected a tuple of size 2",
         both([](auto k) { k = from_msgpack<decltype(k)>(hx("c4 02 01 01")); })},
        {"invalid type: integer `7`, expected struct Table",
         both([](auto k) { k = from_msgpack<decltype(k)>(hx("93 01 92 a1 6e 90 07")); })},
    };
    for (const auto& [message, got] : cases) {
        EXPECT_EQ(got.first, message);
        EXPECT_EQ(got.second, message);
    }
}

TEST(CodecDeclare, DefaultedFieldsAndAFlattenedGroupInEveryReader) {
    const Opts written = [] {
        Opts o;
        o.path = {1.0};
        o.every = 4;
        o.gaps = Gaps::pairwise;
        o.budget = Refuse{256};
        return o;
    }();
    const std::string json = to_json(written);
    EXPECT_EQ(json, R"({"path":[1.0],"flag":true,"span":null,"every":4,"gaps":"pairwise",)"
                    R"("budget":{"refuse":256.0},"group":null})");
    EXPECT_EQ(hex(to_msgpack(written)),
              hex(hx("87 'path' 91 cb 3ff0000000000000 'flag' c3 'span' c0 'every' 04 'gaps' 'pairwise' "
                     "'budget' 81 'refuse' cb 4070000000000000 'group' c0")));
    for (const Opts& back : {from_json<Opts>(json), from_msgpack<Opts>(to_msgpack(written)), from_value<Opts>(json)}) {
        EXPECT_EQ(back.path, written.path);
        EXPECT_EQ(back.every, 4u);
        EXPECT_EQ(back.gaps, Gaps::pairwise);
        ASSERT_TRUE(back.budget && back.budget->index() == 1);
        EXPECT_EQ(std::get<1>(*back.budget).mib, 256.0);
    }
    // Absent fields keep their defaults in the map and array forms alike;
    // only the required one is missed.
    const Opts bare = from_json<Opts>(R"({"path":[]})");
    EXPECT_TRUE(bare.flag);
    EXPECT_FALSE(bare.every.has_value());
    EXPECT_TRUE(from_json<Opts>(R"([[2]])").flag);
    EXPECT_TRUE(from_value<Opts>(R"([[2]])").flag);
    EXPECT_EQ(value_failure<Opts>("{}"), "missing field `path`");
    EXPECT_EQ(value_failure<Opts>("[]"), "invalid length 0, expected struct Opts with 7 elements");
    try {
        from_json<Opts>("[]");
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.bare, "invalid length 0, expected struct Opts with 7 elements");
    }
    EXPECT_EQ(value_failure<Opts>(R"({"path":[],"flag":null})"), "invalid type: null, expected a boolean");
}

TEST(CodecDeclare, DecodedValueKeysAndSurplus) {
    const auto mp_failure = [](std::string_view bytes) {
        auto b = hx(bytes);
        MsgpackReader r(b);
        Value v = read_value(r, BadUtf8::as_bytes);
        try {
            Opts o;
            Codec<Opts>::read(ValueIn{v, Dialect::msgpack}, o);
        } catch (const tamsel::Refusal& e) {
            return e.message();
        }
        return std::string("read");
    };
    const char* names = "one of `path`, `flag`, `span`, `every`, `gaps`, `budget`, `group`";
    EXPECT_EQ(mp_failure("81 'Path' 90"), std::string("unknown field `Path`, expected ") + names);
    EXPECT_EQ(mp_failure("81 c4 02 61ff 90"), std::string("unknown field `a\xEF\xBF\xBD`, expected ") + names);
    EXPECT_EQ(mp_failure("81 c4 04 70617468 90"), "read");  // bytes name a field as text does
    EXPECT_EQ(mp_failure("81 00 90"), "read");            // an index of 8 bits
    EXPECT_EQ(mp_failure("81 cf 0000000000000000 90"), "read");
    EXPECT_EQ(mp_failure("81 cd 0000 90"), "invalid type: integer `0`, expected field identifier");
    EXPECT_EQ(mp_failure("81 07 90"), "invalid value: integer `7`, expected field index 0 <= i < 7");
    EXPECT_EQ(mp_failure("82 'path' 90 00 90"), "duplicate field `path`");
    EXPECT_EQ(mp_failure("c3"), "invalid type: boolean `true`, expected struct Opts");
    EXPECT_EQ(value_failure<Opts>("[[], true, null, null, \"own_rows\", null, null, 5]"),
              "invalid length 8, expected 7 elements in sequence");
    // Surplus elements are refused after the others have been read.
    EXPECT_EQ(value_failure<Opts>("[[], 5, null, null, \"own_rows\", null, null, 5]"),
              "invalid type: integer `5`, expected a boolean");
}

TEST(CodecDeclare, TupleRecords) {
    const Named n{"a", {"x", "y"}};
    EXPECT_EQ(to_json(n), R"(["a",["x","y"]])");
    EXPECT_EQ(hex(to_msgpack(n)), hex(hx("92 'a' 92 'x' 'y'")));
    EXPECT_EQ(from_json<Named>(to_json(n)), n);
    EXPECT_EQ(from_msgpack<Named>(to_msgpack(n)), n);
    EXPECT_EQ(from_value<Named>(to_json(n)), n);
    // Decoded: too few refused before any element is read, too many after.
    EXPECT_EQ(value_failure<Named>("[5]"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(value_failure<Named>("[]"), "invalid length 0, expected a tuple of size 2");
    EXPECT_EQ(value_failure<Named>(R"(["a",[1],3])"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(value_failure<Named>(R"(["a",[],3])"), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(value_failure<Named>(R"({"name":"a"})"), "invalid type: map, expected a tuple of size 2");
    // Streams: the tuple's own length rules.
    try {
        from_msgpack<Named>(hx("93 'a' 90 c0"));
        ADD_FAILURE();
    } catch (const tamsel::Refusal& e) {
        EXPECT_EQ(e.message(), "array had incorrect length, expected 2");
    }
    try {
        from_json<Named>(R"(["a"])");
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.bare, "invalid length 1, expected a tuple of size 2");
    }
}

TEST(CodecDeclare, OmissionInMessagePackOnly) {
    const Table bare{"y", std::nullopt, std::string("y")};
    EXPECT_EQ(to_json(bare), R"({"column":"y","against":null,"name":"y"})");
    EXPECT_EQ(hex(to_msgpack(bare)), hex(hx("81 'column' 'y'")));
    const Table named{"y", std::string("x"), std::string("r")};
    EXPECT_EQ(hex(to_msgpack(named)), hex(hx("83 'column' 'y' 'against' 'x' 'name' 'r'")));
    // Both forms read back to the same record.
    const Table back = from_msgpack<Table>(to_msgpack(bare));
    EXPECT_EQ(back.column, "y");
    EXPECT_FALSE(back.name.has_value());
    EXPECT_EQ(from_json<Table>(to_json(bare)).name, "y");
}

TEST(CodecDeclare, EnumsFromDecodedValues) {
    EXPECT_EQ(from_value<Gaps>(R"("pairwise")"), Gaps::pairwise);
    EXPECT_EQ(from_value<Gaps>(R"({"pairwise":null})"), Gaps::pairwise);
    EXPECT_EQ(from_value<Gaps>(R"({"pairwise":{}})"), Gaps::pairwise);
    EXPECT_EQ(value_failure<Gaps>(R"({"pairwise":1})"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(value_failure<Gaps>("{}"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_failure<Gaps>("0"), "invalid type: integer `0`, expected string or map");
    EXPECT_EQ(value_failure<Gaps>(R"("both")"), "unknown variant `both`, expected `own_rows` or `pairwise`");
    EXPECT_EQ(std::get<0>(from_value<Budget>(R"({"thin":"inf"})")).mib, INFINITY);
    EXPECT_EQ(value_failure<Budget>(R"("thin")"), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(value_failure<Budget>(R"({"thin":"x"})"), "invalid value: string \"x\", expected a number or \"inf\"/\"-inf\"");
    // The payload of a bare variant through its projected member, in every form.
    EXPECT_EQ(to_json(Budget{Refuse{-INFINITY}}), R"({"refuse":"-inf"})");
    EXPECT_EQ(hex(to_msgpack(Budget{Thin{INFINITY}})), hex(hx("81 'thin' 'inf'")));
    EXPECT_EQ(std::get<1>(from_json<Budget>(R"({"refuse":2})")).mib, 2.0);
    EXPECT_EQ(std::get<0>(from_msgpack<Budget>(hx("81 00 'Infinity'"))).mib, INFINITY);
}

}  // namespace
