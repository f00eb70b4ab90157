#pragma once
// How the option value forms are written and read: a span as its number
// (with words) or its duration text; a clock span or a float list as one
// value or a list; shards as a count or "auto". Scalars are read as decoded
// values, so a form takes the same values with the same messages in the
// state file, the JSON export and spec JSON.
#include <string>
#include <string_view>

#include "core/codec/codec.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::forms {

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

}  // namespace tamsel::grelt::forms

namespace tamsel::codec {

template <Flavour F>
struct Codec<grelt::Span, F> {
    static std::string expecting() { return std::string(grelt::forms::kSpanExpecting); }
    template <class W>
    static void write(W& w, const grelt::Span& v) {
        grelt::forms::write_span(w, v);
    }
    static void read(MsgpackReader& r, grelt::Span& v) { read_via_value<Codec>(r, v); }
    static void read(JsonReader& r, grelt::Span& v) { read_scalar_via_value<Codec>(r, v, expecting()); }
    static void read(ValueIn in, grelt::Span& v) { v = grelt::forms::read_span(in); }
    static void from_byte(std::uint8_t b, grelt::Span& v) { from_byte_via_value<Codec>(b, v); }
};

// One value of a form, or a list of them: the variant's two alternatives.
template <class T, class One, Flavour OneF, class C>
struct OneOrListCodec {
    using List = std::vector<One>;
    template <class W>
    static void write(W& w, const T& v) {
        if (const auto* one = std::get_if<One>(&v.value))
            Codec<One, OneF>::write(w, *one);
        else
            Codec<List, OneF>::write(w, std::get<List>(v.value));
    }
    static void read(MsgpackReader& r, T& v) { read_via_value<C>(r, v); }
    static void read(JsonReader& r, T& v) {
        if (r.peek() != '[') return read_scalar_via_value<C>(r, v, C::expecting());
        List list;
        Codec<List, OneF>::read(r, list);
        v = T{std::move(list)};
    }
    static void from_byte(std::uint8_t b, T& v) { from_byte_via_value<C>(b, v); }
};

template <Flavour F>
struct Codec<grelt::ClockSpan, F>
    : OneOrListCodec<grelt::ClockSpan, grelt::Span, Flavour::plain, Codec<grelt::ClockSpan, F>> {
    static std::string expecting() { return std::string(grelt::forms::kClockSpanExpecting); }
    static void read(ValueIn in, grelt::ClockSpan& v) { v = grelt::forms::read_clock_span(in); }
    using OneOrListCodec<grelt::ClockSpan, grelt::Span, Flavour::plain, Codec>::read;
};

template <Flavour F>
struct Codec<grelt::FloatList, F>
    : OneOrListCodec<grelt::FloatList, double, Flavour::inf_text, Codec<grelt::FloatList, F>> {
    static std::string expecting() { return std::string(grelt::forms::kFloatListExpecting); }
    static void read(ValueIn in, grelt::FloatList& v) { v = grelt::forms::read_float_list(in); }
    using OneOrListCodec<grelt::FloatList, double, Flavour::inf_text, Codec>::read;
};

template <Flavour F>
struct Codec<grelt::Shards, F> {
    static std::string expecting() { return std::string(grelt::forms::kShardsExpecting); }
    template <class W>
    static void write(W& w, const grelt::Shards& v) {
        if (!v.automatic) return w.uint(v.count);
        if constexpr (std::is_same_v<W, MsgpackWriter>)
            w.str("auto");
        else
            w.string("auto");
    }
    static void read(MsgpackReader& r, grelt::Shards& v) { read_via_value<Codec>(r, v); }
    static void read(JsonReader& r, grelt::Shards& v) { read_scalar_via_value<Codec>(r, v, expecting()); }
    static void read(ValueIn in, grelt::Shards& v) { v = grelt::forms::read_shards(in); }
    static void from_byte(std::uint8_t b, grelt::Shards& v) { from_byte_via_value<Codec>(b, v); }
};

}  // namespace tamsel::codec
