#include "grelt/bank/index_json.hpp"

#include "core/codec/json_writer.hpp"

namespace tamsel::grelt::bank {

namespace {

using codec::JsonWriter;

void put(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
        w.string(*v);
    else
        w.null();
}

// A float that is not finite is written as null by the writer itself.
void put(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
    w.key(key);
    if (v)
        w.number(*v);
    else
        w.null();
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
        w.key("field");
        w.string(e.field);
        w.key("kind");
        w.string(e.kind);
        put(w, "target", e.target);
        put(w, "halflife", e.halflife);
        put(w, "lam", e.lam);
        put(w, "ridge", e.ridge);
        put(w, "feature_set", e.feature_set);
        put(w, "lambda", e.lambda);
        put(w, "quantile", e.quantile);
        if (e.lag) {
            w.key("lag");
            w.uint(*e.lag);
        }
        w.key("columns");
        if (e.columns) {
            w.begin_array();
            for (const std::string& c : *e.columns) w.string(c);
            w.end_array();
        } else {
            w.null();
        }
        w.key("dtype");
        w.string(dtype_name(e.dtype));
    });
}

std::string coef_fields_json(std::span<const CoefField> fields) {
    return json_list(fields, [](JsonWriter& w, const CoefField& c) {
        w.key("field");
        w.string(c.field);
        w.key("position");
        w.uint(c.position);
        w.key("name");
        w.string(c.name);
        w.key("target");
        w.string(c.target);
        put(w, "halflife", c.halflife);
        put(w, "lam", c.lam);
        put(w, "ridge", c.ridge);
        put(w, "feature_set", c.feature_set);
        put(w, "lambda", c.lambda);
        w.key("term");
        w.string(c.term);
    });
}

}  // namespace tamsel::grelt::bank
