#pragma once
// A decoded value held whole as a tree, for readers that must see a whole
// value before interpreting it (a model's options once its "type" is known).
// Integers and floats keep the width they were decoded with; maps keep their
// entries in document order, repeated keys included, with keys of any kind.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/json_reader.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/vocabulary.hpp"

namespace tamsel::codec {

struct Value {
    // Defaulted below the class, where Value is complete: clang checks that
    // std::pair<Value, Value> is complete when these are made.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    enum class Kind { null, boolean, uint, sint, f32, f64, text, bytes, list, map, ext };
    Kind kind = Kind::null;
    int width = 0;  // bits of an integer: 8, 16, 32 or 64
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;   // a float 32 is held widened
    std::string s;  // text (valid UTF-8), bytes, or an extension's data
    std::int8_t ext_type = 0;
    std::vector<Value> items;
    std::vector<std::pair<Value, Value>> entries;

    static Value of(Kind k) {
        Value v;
        v.kind = k;
        return v;
    }
    static Value of_text(std::string t) {
        Value v = of(Kind::text);
        v.s = std::move(t);
        return v;
    }

    bool is_null() const { return kind == Kind::null; }
    bool is_integer() const { return kind == Kind::uint || kind == Kind::sint; }
    bool is_number() const { return is_integer() || kind == Kind::f32 || kind == Kind::f64; }
    // An integer or float node as a 64-bit float.
    double as_double() const;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// What a MessagePack str that is not valid UTF-8 becomes: a failure with
// "string found to be invalid utf8: {}", or a bytes value (as the model
// options read it, where bytes stand for a name wherever a text does).
enum class BadUtf8 { refuse, as_bytes };

// Reads one value whole. Every list, map and extension takes one level of the
// decoder's depth budget while it is read; lists and maps reserve room for no
// more entries than the remaining input could hold, and for at most 1 MiB.
Value read_value(MsgpackReader& r, BadUtf8 bad_utf8 = BadUtf8::refuse);

// The same from JSON text: null, booleans, u64 / i64 / f64 numbers by the
// reader's classes (an integer has width 64), texts, lists, and maps with
// text keys. Each key, member and element stands at its place on the
// reader's path while it is read (json_path.hpp): a key being read at an
// unreadable key, a member's colon and value at its key, an element at its
// index.
Value read_value(JsonReader& r);

enum class Dialect { msgpack, json };
// How a message names a node that was found: "integer `5`", "unit value" (or
// "null" in JSON), "byte array", "sequence", "map", "newtype struct", ...
Found found_of(const Value& v, Dialect dialect);

// A decoded value being read as some type, and the dialect in which its
// refusals name what they found.
struct ValueIn {
    Value& node;
    Dialect dialect;
    ValueIn at(Value& inner) const { return {inner, dialect}; }
};

// "invalid type: {}, expected {}" and "invalid value: {}, expected {}" for
// the value found, as Refusals.
[[noreturn]] void refuse_type(ValueIn in, std::string_view expected);
[[noreturn]] void refuse_value(ValueIn in, std::string_view expected);

// An unsigned integer key that stands for a position (a field's, or an enum
// variant's): only the 8- and 64-bit encodings do, as in the state file.
inline bool is_index_key(const Value& key) {
    return key.kind == Value::Kind::uint && (key.width == 8 || key.width == 64);
}

}  // namespace tamsel::codec
