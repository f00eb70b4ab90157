#pragma once
// How the option value forms are written and read: a span as its number
// (with words) or its duration text; a clock span or a float list as one
// value or a list; shards as a count or "auto". Scalars are read as decoded
// values, so a form takes the same values with the same messages in the
// state file, the JSON export and spec JSON.
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/codec/codec.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::spec {

using codec::JsonReader;
using codec::JsonWriter;
using codec::MsgpackReader;
using codec::MsgpackWriter;
using codec::ValueIn;

inline constexpr std::string_view kSpanExpecting =
    "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"";
inline constexpr std::string_view kClockSpanExpecting =
    "a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)";
inline constexpr std::string_view kFloatListExpecting = "a number or a list of numbers (\"inf\" allowed)";
inline constexpr std::string_view kShardsExpecting = "a number of shards of at least 1, or \"auto\"";

// A number or a float word is a span in clock units; any other text is read
// as a duration, whose refusal is the message.
Span read_span(ValueIn in);
ClockSpan read_clock_span(ValueIn in);
FloatList read_float_list(ValueIn in);
Shards read_shards(ValueIn in);

void write_span(MsgpackWriter& w, const Span& v);
void write_span(JsonWriter& w, const Span& v);

}  // namespace tamsel::grelt::spec

namespace tamsel::grelt {

namespace spec {

// The forms of one value or a list of them (the variant's two alternatives):
// how each value is written, spans plainly and floats as spec values.
template <class T>
inline constexpr codec::Flavour one_form = codec::Flavour::plain;
template <>
inline constexpr codec::Flavour one_form<FloatList> = codec::Flavour::inf_text;
template <class T>
concept OneOrList = std::is_same_v<T, ClockSpan> || std::is_same_v<T, FloatList>;

}  // namespace spec

// The forms as the codec reads and writes them.
inline std::string_view codec_form_expecting(std::type_identity<Span>) { return spec::kSpanExpecting; }
inline void codec_read_form(codec::ValueIn in, Span& v) { v = spec::read_span(in); }
template <class W>
void codec_write_form(W& w, const Span& v) {
    spec::write_span(w, v);
}

inline std::string_view codec_form_expecting(std::type_identity<ClockSpan>) { return spec::kClockSpanExpecting; }
inline void codec_read_form(codec::ValueIn in, ClockSpan& v) { v = spec::read_clock_span(in); }
inline std::string_view codec_form_expecting(std::type_identity<FloatList>) { return spec::kFloatListExpecting; }
inline void codec_read_form(codec::ValueIn in, FloatList& v) { v = spec::read_float_list(in); }

template <class W, spec::OneOrList T>
void codec_write_form(W& w, const T& v) {
    using One = std::variant_alternative_t<0, decltype(v.value)>;
    using List = std::variant_alternative_t<1, decltype(v.value)>;
    if (const auto* one = std::get_if<0>(&v.value))
        codec::Codec<One, spec::one_form<T>>::write(w, *one);
    else
        codec::Codec<List, spec::one_form<T>>::write(w, std::get<1>(v.value));
}
// JSON text reads the list where it stands, its elements on the reader's path.
template <spec::OneOrList T>
void codec_read_form_list(codec::JsonReader& r, T& v) {
    std::variant_alternative_t<1, decltype(v.value)> list;
    codec::Codec<decltype(list), spec::one_form<T>>::read(r, list);
    v = T{std::move(list)};
}

inline std::string_view codec_form_expecting(std::type_identity<Shards>) { return spec::kShardsExpecting; }
inline void codec_read_form(codec::ValueIn in, Shards& v) { v = spec::read_shards(in); }
template <class W>
void codec_write_form(W& w, const Shards& v) {
    if (!v.automatic) return w.uint(v.count);
    codec::Codec<std::string>::write(w, "auto");
}

}  // namespace tamsel::grelt
