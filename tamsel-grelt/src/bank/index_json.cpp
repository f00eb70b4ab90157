/*
 * Writes output entries and coefficient fields as JSON arrays with one object per record, in the
 * order of the input. A shared helper opens and closes the array and objects, and a callback per
 * record type writes the members. The put overloads choose the JSON form from the member's C++
 * type.
 */
#include "grelt/bank/index_json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec/json_writer.hpp"

namespace tamsel::grelt::bank {

namespace {

using codec::JsonWriter;

void put(JsonWriter& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
}

void put(JsonWriter& w, std::string_view key, std::uint64_t v) {
    w.key(key);
    w.uint(v);
}

// A float that is not finite is written as null by the writer itself.
void put(JsonWriter& w, std::string_view key, double v) {
    w.key(key);
    w.number(v);
}

// An absent value keeps its key and is written as null. The overloads for plain values must stay
// above this template, because the inner call would not find a later one for a type such as
// double.
template <class T>
void put(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
    if (v) {
        put(w, key, *v);
    } else {
        w.key(key);
        w.null();
    }
}

// The decay and grid tags both records carry, in the same order.
template <class R>
void put_decay_and_grid(JsonWriter& w, const R& r) {
    // The order of these calls is the member order in the JSON text.
    put(w, "halflife", r.halflife);
    put(w, "lam", r.lam);
    put(w, "ridge", r.ridge);
    put(w, "feature_set", r.feature_set);
    put(w, "lambda", r.lambda);
}

template <class R, class Fn>
std::string json_list(std::span<const R> records, Fn write_members) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const R& r : records) {
        w.begin_object();
        write_members(w, r);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace

std::string output_index_json(std::span<const OutputEntry> entries) {
    return json_list(entries, [](JsonWriter& w, const OutputEntry& e) {
        put(w, "field", e.field);
        put(w, "kind", e.kind);
        put(w, "target", e.target);
        put_decay_and_grid(w, e);
        put(w, "quantile", e.quantile);
        // Unlike the other optional members, the lag is left out entirely when absent, so readers
        // must not expect the key.
        if (e.lag) put(w, "lag", *e.lag);
        w.key("columns");
        // Null means that no columns are recorded, which stays distinct from an empty array.
        if (e.columns) {
            w.begin_array();
            for (const std::string& c : *e.columns) w.string(c);
            w.end_array();
        } else {
            w.null();
        }
        put(w, "dtype", dtype_name(e.dtype));
    });
}

std::string coef_fields_json(std::span<const CoefField> fields) {
    return json_list(fields, [](JsonWriter& w, const CoefField& c) {
        put(w, "field", c.field);
        put(w, "position", c.position);
        put(w, "name", c.name);
        put(w, "target", c.target);
        put_decay_and_grid(w, c);
        put(w, "term", c.term);
    });
}

}  // namespace tamsel::grelt::bank
