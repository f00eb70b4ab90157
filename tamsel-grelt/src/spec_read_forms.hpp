#pragma once
// Readers of the spec's own settings straight from JSON text, one per form.
// Scalars are interpreted by the same form readers as model options, so a
// form gives the same values and messages wherever it stands; lists are read
// element by element with each index on the path.
#include <optional>
#include <vector>

#include "core/codec/json_reader.hpp"
#include "core/codec/value.hpp"
#include "grelt/options/read_forms.hpp"
#include "grelt/spec.hpp"
#include "grelt/spec_path.hpp"

namespace tamsel::grelt::spec_read {

using codec::JsonReader;

// The forms with readers of their own (declared ahead of the generic ones,
// which call them through the optional and list wrappers).
void read_setting(JsonReader& r, FieldPath& path, SessionGap& out, form::SessionGapForm);
void read_setting(JsonReader& r, FieldPath& path, OnClockReset& out, form::OnClockResetForm);
void read_setting(JsonReader& r, FieldPath& path, Targets& out, form::TargetsForm);
void read_setting(JsonReader& r, FieldPath& path, ModelKind& out, form::ModelForm);
void read_setting(JsonReader& r, FieldPath& path, ClockSpan& out, form::ClockSpanForm);
void read_setting(JsonReader& r, FieldPath& path, FloatList& out, form::FloatListForm);

template <class T, class Form>
void read_setting(JsonReader& r, FieldPath&, T& out, Form form);
template <class T, class E>
void read_setting(JsonReader& r, FieldPath& path, std::vector<T>& out, form::List<E>);

inline bool opens_container(JsonReader& r) {
    const int c = r.peek();
    return c == '[' || c == '{';
}

// A form whose values are never arrays or objects.
template <class Form>
auto read_scalar(JsonReader& r, Form form) {
    if (opens_container(r)) r.fail_invalid_type_any(options::expecting(form));
    codec::Value n = codec::read_value(r);
    return options::read(form, n, codec::Dialect::json);
}

template <class T, class Form>
void read_setting(JsonReader& r, FieldPath&, T& out, Form form) {
    out = read_scalar(r, form);
}

// Null is "not given" for every optional setting.
template <class T, class Form>
void read_setting(JsonReader& r, FieldPath& path, std::optional<T>& out, Form form) {
    if (r.peek() == 'n') {
        r.read_null("null");
        out.reset();
        return;
    }
    T value{};
    read_setting(r, path, value, form);
    out = std::move(value);
}

template <class T, class E>
void read_setting(JsonReader& r, FieldPath& path, std::vector<T>& out, form::List<E>) {
    r.begin_array(codec::expect::sequence);
    out.clear();
    for (std::uint64_t i = 0; r.next_element(); ++i) {
        PathGuard g(path, i);
        T element{};
        read_setting(r, path, element, E{});
        out.push_back(std::move(element));
    }
    r.end_array();
}

// One value by its form, or a list whose elements each take `element`.
template <class T, class Form, class ElementForm, class Element>
T read_one_or_list(JsonReader& r, FieldPath& path, Form form) {
    if (r.peek() == '[') {
        std::vector<Element> list;
        read_setting(r, path, list, form::List<ElementForm>{});
        return T{std::move(list)};
    }
    return read_scalar(r, form);
}

inline void read_setting(JsonReader& r, FieldPath& path, ClockSpan& out, form::ClockSpanForm f) {
    out = read_one_or_list<ClockSpan, form::ClockSpanForm, form::SpanForm, Span>(r, path, f);
}

inline void read_setting(JsonReader& r, FieldPath& path, FloatList& out, form::FloatListForm f) {
    out = read_one_or_list<FloatList, form::FloatListForm, form::InfNumber, double>(
        r, path, f);
}


}  // namespace tamsel::grelt::spec_read
