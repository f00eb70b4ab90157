// Writing a spec as JSON: its 37 fields in declaration order, an absent
// setting as null, numbers that may be infinite as "inf"/"-inf"/"nan" and
// durations as the text the user wrote, so that the text reads back to the
// same record.
#include "core/codec/json_writer.hpp"
#include "grelt/options/table.hpp"
#include "grelt/options/write_forms.hpp"
#include "grelt/spec.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt {

namespace {

using codec::JsonWriter;
using options::write;

// An enum's word, from the same names its reader matches.
template <class E>
std::string_view word(const wire::EnumNames& words, E value) {
    return words.names[static_cast<std::size_t>(value)];
}

void write(form::SessionGapForm, const SessionGap& g, JsonWriter& w) {
    if (g.is_reset())
        w.string("reset");
    else
        write(form::span, *g.gap, w);
}

void write(form::OnClockResetForm, OnClockReset v, JsonWriter& w) {
    w.string(word(wire::on_clock_reset, v));
}

// A plain entry as its column name; any other as the full table.
void write(form::TargetsForm, const Targets& targets, JsonWriter& w) {
    w.begin_array();
    for (const TargetSpec& t : targets.entries) {
        if (!t.relative_to && t.name == t.column) {
            w.string(t.column);
            continue;
        }
        w.begin_object();
        w.key("column");
        w.string(t.column);
        w.key("relative_to");
        // `relative` is only meaningful (and only read back) with relative_to.
        if (t.relative_to) {
            w.string(*t.relative_to);
            w.key("relative");
            w.string(word(wire::relative, t.relative));
        } else {
            w.null();
            w.key("relative");
            w.null();
        }
        w.key("name");
        w.string(t.name);
        w.end_object();
    }
    w.end_array();
}

void write(form::ModelForm, const ModelKind& m, JsonWriter& w) { m.write_json(w); }

template <class T, class F>
void write_field(const T& field, F f, JsonWriter& w) {
    if constexpr (options::is_optional<T>::value) {
        if (!field) return w.null();
        write(f, *field, w);
    } else {
        write(f, field, w);
    }
}

}  // namespace

void Spec::write_json(JsonWriter& w) const {
    w.begin_object();
    spec_fields(*this, [&](const char* name, const auto& field, auto f) {
        w.key(name);
        write_field(field, f, w);
    });
    w.end_object();
}

std::string Spec::to_json() const {
    std::string out;
    JsonWriter w(out);
    write_json(w);
    return out;
}

}  // namespace tamsel::grelt
