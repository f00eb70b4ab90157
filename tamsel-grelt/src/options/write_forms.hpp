#pragma once
// Writers of one option value in its form, to JSON (compact or pretty, by the
// writer's style) and to MessagePack. Numbers that may be non-finite are
// written with words ("inf", "-inf", "nan"); plain numbers are written as
// they are (MessagePack) or as null when not finite (JSON).
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/json_writer.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

using codec::JsonWriter;
using codec::MsgpackWriter;

// A number with words in MessagePack: a finite value as float 64, else the
// str "inf", "-inf" or "nan".
void write_tagged(MsgpackWriter& w, double v);

// One declaration per form, for either writer (instantiated for both).
template <class W> void write(form::Number, double v, W& w);
template <class W> void write(form::InfNumber, double v, W& w);
template <class W> void write(form::Count, std::uint64_t v, W& w);
template <class W> void write(form::Count32, std::uint32_t v, W& w);
template <class W> void write(form::Seed, std::uint64_t v, W& w);
template <class W> void write(form::Flag, bool v, W& w);
template <class W> void write(form::Text, const std::string& v, W& w);
template <class W> void write(form::SpanForm, const Span& v, W& w);
template <class W> void write(form::ClockSpanForm, const ClockSpan& v, W& w);
template <class W> void write(form::FloatListForm, const FloatList& v, W& w);
template <class W> void write(form::WindowBudgetForm, const WindowBudget& v, W& w);
template <class W> void write(form::ShardsForm, const Shards& v, W& w);
template <class W> void write(form::TargetGapsForm, TargetGaps v, W& w);
template <class W> void write(form::ColumnGroupForm, const ColumnGroup& v, W& w);

template <class E, class T>
void write(form::List<E>, const std::vector<T>& v, JsonWriter& w) {
    w.begin_array();
    for (const T& element : v) write(E{}, element, w);
    w.end_array();
}

template <class E, class T>
void write(form::List<E>, const std::vector<T>& v, MsgpackWriter& w) {
    w.array_header(v.size());
    for (const T& element : v) write(E{}, element, w);
}

// The JSON and MessagePack "absent" values.
inline void write_absent(JsonWriter& w) { w.null(); }
inline void write_absent(MsgpackWriter& w) { w.nil(); }

}  // namespace tamsel::grelt::options
