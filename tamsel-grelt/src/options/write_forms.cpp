/*
 * Writes one option value straight to a JSON or MessagePack writer, with no buffering. The empty
 * form tag selects the write overload, and the overloads share helpers that pick the right writer
 * calls at compile time. Lists are opened with their element count, which MessagePack needs up
 * front, and closed explicitly, which only JSON needs. The templates are declared in the header
 * but defined here, so other sources depend on the instantiations at the end.
 */
#include "grelt/options/write_forms.hpp"

#include <cmath>

#include "core/wire_names.hpp"

namespace tamsel::grelt::options {

// NaN is tested before the sign because NaN > 0 is false: without that test a NaN would come out
// as "-inf".
void write_tagged(MsgpackWriter& w, double v) {
    if (std::isfinite(v))
        w.f64(v);
    else if (std::isnan(v))
        w.str("nan");
    else
        w.str(v > 0 ? "inf" : "-inf");
}

namespace {

// Both outputs spell these forms alike; only the writer differs.
template <class W>
void put_tagged(W& w, double v) {
    // The choice must be made at compile time: write_tagged takes a MsgpackWriter, so an ordinary
    // if would not compile for the JSON writer.
    if constexpr (std::is_same_v<W, JsonWriter>)
        w.tagged(v);
    else
        write_tagged(w, v);
}

template <class W>
void put_text(W& w, std::string_view s) {
    if constexpr (std::is_same_v<W, JsonWriter>)
        w.string(s);
    else
        w.str(s);
}

// A duration is written from its stored text, not rebuilt from a number. A bare number takes the
// tagged path, so an infinite span becomes the word "inf" in MessagePack.
template <class W>
void put_span(const Span& v, W& w) {
    if (const auto* d = std::get_if<Span::Duration>(&v.value))
        put_text(w, d->text);
    else
        put_tagged(w, std::get<double>(v.value));
}

// In MessagePack n must equal the number of elements written next, as no end marker follows and a
// wrong count would make the reader take later values as elements. JSON ignores n.
template <class W>
void begin_list(W& w, std::size_t n) {
    if constexpr (std::is_same_v<W, JsonWriter>)
        w.begin_array();
    else
        w.array_header(n);
}

template <class W>
void end_list(W& w) {
    if constexpr (std::is_same_v<W, JsonWriter>) w.end_array();
}

// A single span is written bare, not as a list of one, so the two alternatives stay distinct in
// the output. An empty list still writes its opening, with a count of 0.
template <class W>
void put_clock_span(const ClockSpan& v, W& w) {
    if (const auto* one = std::get_if<Span>(&v.value)) return put_span(*one, w);
    const auto& list = std::get<std::vector<Span>>(v.value);
    begin_list(w, list.size());
    for (const Span& s : list) put_span(s, w);
    end_list(w);
}

template <class W>
void put_float_list(const FloatList& v, W& w) {
    if (const auto* one = std::get_if<double>(&v.value)) return put_tagged(w, *one);
    const auto& list = std::get<std::vector<double>>(v.value);
    begin_list(w, list.size());
    for (double x : list) put_tagged(w, x);
    end_list(w);
}

// The outer count is 2 because the nested column list is one element, however many names it holds:
// name "g" with columns "a" and "b" gives ["g", ["a", "b"]].
template <class W>
void put_column_group(const ColumnGroup& v, W& w) {
    begin_list(w, 2);
    put_text(w, v.name);
    begin_list(w, v.columns.size());
    for (const std::string& c : v.columns) put_text(w, c);
    end_list(w);
    end_list(w);
}

template <class W>
void put_shards(const Shards& v, W& w) {
    // When automatic is set, count is ignored and never reaches the output.
    if (v.automatic)
        put_text(w, "auto");
    else
        w.uint(v.count);
}

}  // namespace

template <class W>
void write(form::Number, double v, W& w) {
    if constexpr (std::is_same_v<W, JsonWriter>)
        w.number(v);
    else
        w.f64(v);
}
template <class W>
void write(form::InfNumber, double v, W& w) { put_tagged(w, v); }
template <class W>
void write(form::Count, std::uint64_t v, W& w) { w.uint(v); }
template <class W>
void write(form::Count32, std::uint32_t v, W& w) { w.uint(v); }
template <class W>
void write(form::Seed, std::uint64_t v, W& w) { w.uint(v); }
template <class W>
void write(form::Flag, bool v, W& w) { w.boolean(v); }
template <class W>
void write(form::Text, const std::string& v, W& w) { put_text(w, v); }
template <class W>
void write(form::SpanForm, const Span& v, W& w) { put_span(v, w); }
template <class W>
void write(form::ClockSpanForm, const ClockSpan& v, W& w) { put_clock_span(v, w); }
template <class W>
void write(form::FloatListForm, const FloatList& v, W& w) { put_float_list(v, w); }
template <class W>
void write(form::WindowBudgetForm, const WindowBudget& v, W& w) {
    // The enumerator's integer value is the index, so the enum and the name table must keep the
    // same order.
    const std::string_view policy = wire::window_budget.names[static_cast<std::size_t>(v.policy)];
    if constexpr (std::is_same_v<W, JsonWriter>) {
        w.begin_object();
        w.key(policy);
        w.tagged(v.mib);
        w.end_object();
    } else {
        // The header counts pairs, not items: 1 covers both the policy name and its amount.
        w.map_header(1);
        w.str(policy);
        write_tagged(w, v.mib);
    }
}
template <class W>
void write(form::ShardsForm, const Shards& v, W& w) { put_shards(v, w); }
template <class W>
void write(form::TargetGapsForm, TargetGaps v, W& w) {
    // Indexed by enumerator value, so reordering TargetGaps without its name table would write the
    // wrong word.
    put_text(w, wire::target_gaps.names[static_cast<std::size_t>(v)]);
}
template <class W>
void write(form::ColumnGroupForm, const ColumnGroup& v, W& w) { put_column_group(v, w); }

// A new form defined above needs a line here too, or code using it from another source will not
// link. List forms are absent because the header defines them in full.
#define TAMSEL_WRITE_FORMS(W)                                                     \
    template void write<W>(form::Number, double, W&);                             \
    template void write<W>(form::InfNumber, double, W&);                          \
    template void write<W>(form::Count, std::uint64_t, W&);                       \
    template void write<W>(form::Count32, std::uint32_t, W&);                     \
    template void write<W>(form::Seed, std::uint64_t, W&);                        \
    template void write<W>(form::Flag, bool, W&);                                 \
    template void write<W>(form::Text, const std::string&, W&);                   \
    template void write<W>(form::SpanForm, const Span&, W&);                      \
    template void write<W>(form::ClockSpanForm, const ClockSpan&, W&);            \
    template void write<W>(form::FloatListForm, const FloatList&, W&);            \
    template void write<W>(form::WindowBudgetForm, const WindowBudget&, W&);      \
    template void write<W>(form::ShardsForm, const Shards&, W&);                  \
    template void write<W>(form::TargetGapsForm, TargetGaps, W&);                 \
    template void write<W>(form::ColumnGroupForm, const ColumnGroup&, W&);
TAMSEL_WRITE_FORMS(JsonWriter)
TAMSEL_WRITE_FORMS(MsgpackWriter)
#undef TAMSEL_WRITE_FORMS

}  // namespace tamsel::grelt::options
