#pragma once
// The decode error vocabulary: how a message names the value a reader found
// and what it expected, and the fixed message shapes built from them. Both
// decoders (MessagePack and JSON) and every record reader use these.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::codec {

// What a reader found where it expected something else.
struct Found {
    enum class Kind {
        boolean,
        unsigned_int,
        signed_int,
        float_msgpack,  // a float met by the MessagePack decoder
        float_json,     // a float met by the JSON reader
        string,
        bytes,
        unit,  // MessagePack nil
        null,  // JSON null
        sequence,
        map,
        newtype_struct,  // a MessagePack extension value
        unit_variant,
    };
    Kind kind;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string s;

    static Found boolean_(bool v) {
        Found f{Kind::boolean};
        f.b = v;
        return f;
    }
    static Found unsigned_(std::uint64_t v) {
        Found f{Kind::unsigned_int};
        f.u = v;
        return f;
    }
    static Found signed_(std::int64_t v) {
        Found f{Kind::signed_int};
        f.i = v;
        return f;
    }
    static Found float_msgpack(double v) {
        Found f{Kind::float_msgpack};
        f.f = v;
        return f;
    }
    static Found float_json(double v) {
        Found f{Kind::float_json};
        f.f = v;
        return f;
    }
    static Found string_(std::string_view v) {
        Found f{Kind::string};
        f.s = v;
        return f;
    }
    static Found of(Kind k) { return Found{k}; }
    explicit Found(Kind k) : kind(k) {}
};

// "integer `5`", "floating point `2.0`", "string \"ab\"", "unit value", ...
std::string describe(const Found& found);

// The message shapes.
std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// The float-text refusal of the number-or-tag floats.
std::string bad_float_tag(std::string_view text);

// A list of names in an expected part: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "struct Pca with 3 elements"; "... with 1 element" for one.
std::string with_elements(std::string_view expecting, std::size_t n);

// The expecting texts of the plain kinds.
namespace expect {
inline constexpr std::string_view f64 = "f64";
inline constexpr std::string_view u8 = "u8";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view usize = "usize";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view option = "option";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view field_identifier = "field identifier";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view newtype_variant = "newtype variant";
inline constexpr std::string_view struct_variant = "struct variant";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view single_key_map = "map with a single key";
inline constexpr std::string_view inf_number = "a number or \"inf\"/\"-inf\"";
inline constexpr std::string_view tagged_float = "a number, or \"inf\" / \"-inf\" / \"nan\"";
inline constexpr std::string_view tagged_list = "a sequence of numbers or \"inf\" / \"-inf\" / \"nan\"";
inline constexpr std::string_view tagged_lists = "a sequence of sequences of numbers or tags";
inline constexpr std::string_view tagged_optional_lists = "a sequence of nulls or sequences of numbers or tags";
inline constexpr std::string_view tagged_optional_list = "null or a sequence of numbers or tags";
}  // namespace expect

// "2 elements in sequence", "1 element in sequence": the surplus of a list
// form read from a decoded value.
std::string elements_in_sequence(std::size_t n);

// "a tuple of size 2", "an array of length 5", "variant index 0 <= i < 21".
std::string tuple_of_size(std::size_t n);
std::string array_of_length(std::size_t n);
std::string variant_index_range(std::size_t n);

}  // namespace tamsel::codec
