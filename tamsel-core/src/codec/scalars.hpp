#pragma once
// The reading rules of the plain values in both encodings: numbers, flags,
// texts and the number-or-tag floats, with their refusals. Record, list and
// enum readers build on these.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/json_reader.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/value.hpp"

namespace tamsel::codec {

// MessagePack: a plain 64-bit float takes any integer or float marker.
double read_f64(MsgpackReader& r);
// A number-or-tag float: a number, or the text "inf", "-inf" or "nan".
double read_tagged_f64(MsgpackReader& r);
// An unsigned integer up to `max`, named `word` in messages.
std::uint64_t read_uint(MsgpackReader& r, std::uint64_t max, std::string_view word);
std::int64_t read_i64(MsgpackReader& r);
bool read_bool(MsgpackReader& r);
std::string read_string(MsgpackReader& r);

// A number; where the reader takes an export's floats, also "inf", "-inf",
// "nan" and null (the quiet NaN).
double read_f64(JsonReader& r);
double read_tagged_f64(JsonReader& r);
// A running minimum or maximum, which starts at +inf or -inf: a number or a
// float tag, or (where the reader takes an export's floats) null for that
// start.
double read_bound_f64(JsonReader& r, double start);
std::uint64_t read_uint(JsonReader& r, std::uint64_t max, std::string_view word);
std::int64_t read_i64(JsonReader& r);

// Decoded values, in the wording of their dialect: a number of any kind; a
// number or a float word (the spec values' "inf" and its kin); an unsigned
// integer up to `max` from an integer of either sign; a boolean; a text, or
// bytes that are UTF-8 text.
double read_f64(ValueIn in);
double read_inf_number(ValueIn in);
std::uint64_t read_uint(ValueIn in, std::uint64_t max, std::string_view word);
bool read_bool(ValueIn in);
std::string read_string(ValueIn in);

// The value of a number-or-tag text, or a refusal naming the text.
double float_from_tag(std::string_view text);

// A positional element (one byte of a bin) refused by a field of another kind.
[[noreturn]] void refuse_byte(std::uint8_t b, std::string_view expected);

// Lists reserve room ahead for at most this many bytes of elements, whatever
// count their header announces.
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// How many elements of `elem_size` bytes a list whose header announces
// `declared` may reserve ahead: no more than 1 MiB of them, and no more than
// the input could still hold (every element takes at least one byte).
inline std::size_t reserve_count(std::uint64_t declared, std::size_t remaining, std::size_t elem_size) {
    const std::uint64_t cap = std::min<std::uint64_t>(remaining, kMaxReserveBytes / elem_size);
    return static_cast<std::size_t>(std::min(declared, cap));
}

}  // namespace tamsel::codec
