// Writing a model's options: the "type" entry, then every option of the kind
// in declaration order, an absent optional one as null (nil), except the
// options declared to be left out when absent.
#include <type_traits>
#include <utility>

#include "grelt/model_kind.hpp"
#include "grelt/options/table.hpp"
#include "grelt/options/write_forms.hpp"

namespace tamsel::grelt {

namespace {

using options::is_optional;

// A field that is not a std::optional always counts as present, so its sort can never cause it to
// be left out.
template <class T>
bool present(const T& field) {
    if constexpr (is_optional<T>::value)
        return field.has_value();
    else
        return true;
}

template <class T, class F, class W>
void write_value(const T& field, F f, W& w) {
    if constexpr (is_optional<T>::value) {
        // Reached for an absent option whose sort keeps its key: the key has already been written,
        // so a value must follow it.
        if (!field) return options::write_absent(w);
        options::write(f, *field, w);
    } else {
        options::write(f, field, w);
    }
}

void put_key(codec::JsonWriter& w, std::string_view key) { w.key(key); }
// A msgpack map key is an ordinary str, while the JSON writer has a call of its own for keys;
// these overloads let write_kind serve both.
void put_key(codec::MsgpackWriter& w, std::string_view key) { w.str(key); }
void put_text(codec::JsonWriter& w, std::string_view text) { w.string(text); }
void put_text(codec::MsgpackWriter& w, std::string_view text) { w.str(text); }

template <class K, class W>
void write_kind(const K& kind, W& w) {
    // For an absent field, plain gives 0 & 2 = 0 and the entry is written as null;
    // omit_when_absent gives 2 & 2 = 2 and the entry is left out.
    auto written = [](form::Sort sort, const auto& field) {
        return present(field) || (sort & form::omit_when_absent) == 0;
    };
    if constexpr (std::is_same_v<W, codec::MsgpackWriter>) {
        // A msgpack map states its entry count before its entries, so the declaration is walked
        // once just to count. The count starts at 1 for "type": three options with one left out
        // give 3.
        std::size_t entries = 1;
        auto count = [&](const char*, const auto& field, auto, form::Sort sort = form::plain) {
            entries += written(sort, field) ? 1 : 0;
        };
        K::declare(count, kind);
        w.map_header(entries);
    } else {
        w.begin_object();
    }
    put_key(w, "type");
    put_text(w, kinds::info(K::spec_kind).word);
    auto entry = [&](const char* name, const auto& field, auto f, form::Sort sort = form::plain) {
        // This must be the same test the counting walk used, or the header would promise a
        // different number of entries than follow.
        if (!written(sort, field)) return;
        put_key(w, name);
        write_value(field, f, w);
    };
    K::declare(entry, kind);
    if constexpr (std::is_same_v<W, codec::JsonWriter>) w.end_object();
}

}  // namespace

void ModelKind::write_json(codec::JsonWriter& out) const {
    std::visit([&](const auto& kind) { write_kind(kind, out); }, options);
}

void ModelKind::write_json(std::string& out) const {
    codec::JsonWriter w(out);
    write_json(w);
}

void ModelKind::write_msgpack(codec::MsgpackWriter& out) const {
    std::visit([&](const auto& kind) { write_kind(kind, out); }, options);
}

}  // namespace tamsel::grelt
