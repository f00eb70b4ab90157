// Reading a `model` value from JSON text: the first stage finds the kind as
// soon as "type" is read and keeps every other member whole; the second reads
// the kind's options from what was kept.
#include "core/codec/json_path.hpp"
#include "core/codec/json_reader.hpp"
#include "core/codec/value.hpp"
#include "core/wire_names.hpp"
#include "grelt/model_kind.hpp"

namespace tamsel::grelt {

namespace {

std::size_t read_tag(codec::JsonReader& r) {
    if (r.peek() != '"') r.fail_invalid_type_any(codec::expect::variant_identifier);
    const std::string word = r.read_string(codec::expect::variant_identifier);
    const std::size_t kind = wire::model_kind.find(word);
    if (kind == wire::model_kind.size()) r.fail(codec::unknown_variant(word, wire::model_kind.names));
    return kind;
}

}  // namespace

// Each member's key and each element's index stands on the reader's path
// while its value (and a member's colon) is read, and an unreadable key while
// a key is read, so that a syntax failure records the place of the innermost
// value or key being read; a fault between elements stays with the list.
ModelKind ModelKind::read_json(codec::JsonReader& r) {
    using codec::JsonPlace;
    const int c = r.peek();
    std::size_t kind = count;
    codec::Value content;
    if (c == '{') {
        r.begin_object(expecting);
        content.kind = codec::Value::Kind::map;
        std::string key;
        while (true) {
            {
                auto place = JsonPlace::unreadable(r);
                if (!r.next_key(key)) break;
            }
            if (key == "type") {
                if (kind != count) r.fail(codec::duplicate_field("type"));
                JsonPlace place(r, "type");
                r.colon();
                kind = read_tag(r);
            } else {
                JsonPlace place(r, key);
                r.colon();
                codec::Value value = codec::read_value(r);
                content.entries.emplace_back(codec::Value::of_text(std::move(key)), std::move(value));
            }
        }
        if (kind == count) r.fail(codec::missing_field("type"));
        r.end_object();
    } else if (c == '[') {
        r.begin_array(expecting);
        if (!r.next_element()) r.fail(codec::missing_field("type"));
        {
            JsonPlace place(r, std::uint64_t{0});
            kind = read_tag(r);
        }
        content.kind = codec::Value::Kind::list;
        for (std::uint64_t i = 1; r.next_element(); ++i) {
            JsonPlace place(r, i);
            content.items.push_back(codec::read_value(r));
        }
        r.end_array();
    } else {
        r.fail_invalid_type(expecting);
    }
    return read_options(kind, std::move(content), codec::Dialect::json);
}

}  // namespace tamsel::grelt
