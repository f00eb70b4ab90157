/*
 * Reads options that may be written in several forms (a number, a word, a list) by branching on
 * the decoded value's kind, and writes spans back out. A value of the wrong kind goes to
 * refuse_type, while a right kind with unusable content goes to refuse_value or, for a span's
 * text, to the duration parser.
 */
#include "grelt/spec/options/form_codecs.hpp"

#include "core/text/float_word.hpp"

namespace tamsel::grelt::spec {

using codec::Value;

namespace {

// A list's elements, each read by the element's form.
template <class X, codec::Flavour F>
std::vector<X> read_list(ValueIn in) {
    std::vector<X> out;
    codec::Codec<std::vector<X>, F>::read(in, out);
    return out;
}

}  // namespace

Span read_span(ValueIn in) {
    const Value& n = in.node;
    if (n.is_number()) return Span::number(n.as_double());
    if (n.kind == Value::Kind::text) {
        // Number words are tried first, so only text that float_word does not take reaches the
        // duration parser.
        if (const auto v = text::float_word(n.s)) return Span::number(*v);
        return Span::parse_text(n.s);  // the duration message, unchanged
    }
    codec::refuse_type(in, kSpanExpecting);
}

ClockSpan read_clock_span(ValueIn in) {
    if (in.node.kind == Value::Kind::list) return ClockSpan{read_list<Span, codec::Flavour::plain>(in)};
    // Checked here though read_span checks the kind too, so that the refusal names the clock
    // span's wording, not the plain span's.
    if (!in.node.is_number() && in.node.kind != Value::Kind::text) codec::refuse_type(in, kClockSpanExpecting);
    return ClockSpan{read_span(in)};
}

FloatList read_float_list(ValueIn in) {
    const Value& n = in.node;
    if (n.kind == Value::Kind::list) return FloatList{read_list<double, codec::Flavour::inf_text>(in)};
    if (n.is_number()) return FloatList{n.as_double()};
    // Past this line the value is text, so a word that is no number is refused for its value, not
    // its type.
    if (n.kind != Value::Kind::text) codec::refuse_type(in, kFloatListExpecting);
    if (const auto v = text::float_word(n.s)) return FloatList{*v};
    codec::refuse_value(in, kFloatListExpecting);
}

Shards read_shards(ValueIn in) {
    const Value& n = in.node;
    // Integers arrive as uint or sint, each in its own field, and both need a floor of 1: 0 is
    // refused in either branch, -3 in the second.
    if (n.kind == Value::Kind::uint) {
        if (n.u == 0) codec::refuse_value(in, kShardsExpecting);
        return Shards::of(n.u);
    }
    if (n.kind == Value::Kind::sint) {
        if (n.i < 1) codec::refuse_value(in, kShardsExpecting);
        return Shards::of(static_cast<std::uint64_t>(n.i));
    }
    if (n.kind == Value::Kind::text) {
        if (n.s != "auto") codec::refuse_value(in, kShardsExpecting);
        return Shards::auto_count();
    }
    codec::refuse_type(in, kShardsExpecting);
}

void write_span(MsgpackWriter& w, const Span& v) {
    // A duration is written as its stored text, not converted to a number.
    if (const auto* d = std::get_if<Span::Duration>(&v.value)) return w.str(d->text);
    w.inf_text(std::get<double>(v.value));
}

void write_span(JsonWriter& w, const Span& v) {
    if (const auto* d = std::get_if<Span::Duration>(&v.value)) return w.string(d->text);
    w.tagged(std::get<double>(v.value));
}

}  // namespace tamsel::grelt::spec
