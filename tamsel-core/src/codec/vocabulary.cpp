/*
 * Turns what a reader found and what it expected into the text of a decode error. describe words
 * the found value, and invalid_type and invalid_value set it into a sentence; one_of does the same
 * for the names that unknown_field and unknown_variant offer. The remaining functions format a
 * count or a name, some of them giving phrases that fit the expected part of another message. All
 * of them only return strings; throwing is left to the caller.
 */
#include "core/codec/vocabulary.hpp"

#include <fmt/format.h>

#include "core/text/found_float.hpp"
#include "core/text/quote.hpp"

namespace tamsel::codec {

// Only the member that belongs to the kind is read. The two float kinds differ in the function
// that spells the number, so a Found must be made with the kind of the decoder that met it.
std::string describe(const Found& f) {
    using K = Found::Kind;
    switch (f.kind) {
        case K::boolean: return f.b ? "boolean `true`" : "boolean `false`";
        case K::unsigned_int: return fmt::format("integer `{}`", f.u);
        case K::signed_int: return fmt::format("integer `{}`", f.i);
        case K::float_msgpack: return fmt::format("floating point `{}`", text::found_float_msgpack(f.f));
        case K::float_json: return fmt::format("floating point `{}`", text::found_float_json(f.f));
        case K::string: return "string " + text::quoted(f.s);
        case K::bytes: return "byte array";
        case K::unit: return "unit value";
        case K::null: return "null";
        case K::sequence: return "sequence";
        case K::map: return "map";
        case K::newtype_struct: return "newtype struct";
        case K::unit_variant: return "unit variant";
    }
    // Reached only by a value outside the enum, which is described as an empty string.
    return {};
}

// The expected text goes in word for word, so it must read as a phrase after "expected": an
// unsigned 5 against expect::string gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Found& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Found& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// A length of 2 with tuple_of_size(3) as the expectation gives "invalid length 2, expected a tuple
// of size 3".
std::string invalid_length(std::size_t len, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// Names keep the order of the span. An empty span gives a full clause instead of a list, so
// unknown_field then ends in "expected there are no fields", and unknown_variant uses the same
// words.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no fields";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string bad_float_tag(std::string_view s) {
    return "expected a number or \"inf\"/\"-inf\"/\"nan\", got " + text::quoted(s);
}

// Only 1 takes the singular; 0 gives "with 0 elements".
std::string with_elements(std::string_view expecting, std::size_t n) {
    return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t n) {
    return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string tuple_of_size(std::size_t n) { return fmt::format("a tuple of size {}", n); }
std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }
// The upper bound is exclusive: for n = 3 the indices 0, 1 and 2 are in range.
std::string variant_index_range(std::size_t n) { return fmt::format("variant index 0 <= i < {}", n); }

}  // namespace tamsel::codec
