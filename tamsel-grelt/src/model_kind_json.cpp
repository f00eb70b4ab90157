// Reading a `model` value from JSON text: the first stage finds the kind as
// soon as "type" is read and keeps every other member whole; the second reads
// the kind's options from what was kept.
#include "codec/json_reader.hpp"
#include "model_kind.hpp"
#include "options/decode_json.hpp"
#include "spec_path.hpp"
#include "wire_names.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

std::size_t read_tag(codec::JsonReader& r) {
    if (r.peek() != '"') r.fail_invalid_type_any(kVariantIdentifier);
    const std::string word = r.read_string(kVariantIdentifier);
    const std::size_t kind = wire::model_kind.find(word);
    if (kind == wire::model_kind.size())
        r.fail(codec::unknown_variant(word, wire::model_kind.names));
    return kind;
}

}  // namespace

ModelKind ModelKind::read_spec_json(codec::JsonReader& r, FieldPath& path) {
    constexpr std::string_view expected = "internally tagged enum ModelKind";
    const int c = r.peek();
    std::size_t kind = count;
    options::Node content;
    if (c == '{') {
        r.begin_object(expected);
        content = options::Node::map();
        std::string key;
        while (r.next_key(key)) {
            if (key == "type") {
                if (kind != count) r.fail(codec::duplicate_field("type"));
                r.colon();
                PathGuard guard(path, "type");
                kind = read_tag(r);
            } else {
                r.colon();
                options::Node value;
                {
                    PathGuard guard(path, key);
                    value = options::decode_json(r, path);
                }
                content.add(options::Node::text(std::move(key)), std::move(value));
            }
            key.clear();
        }
        if (kind == count) r.fail(codec::missing_field("type"));
        r.end_object();
    } else if (c == '[') {
        r.begin_array(expected);
        if (!r.next_element()) r.fail(codec::missing_field("type"));
        {
            PathGuard guard(path, std::uint64_t{0});
            kind = read_tag(r);
        }
        content = options::Node::list();
        for (std::uint64_t i = 1; r.next_element(); ++i) {
            PathGuard guard(path, i);
            content.items.push_back(options::decode_json(r, path));
        }
        r.end_array();
    } else {
        r.fail_invalid_type(expected);
    }
    return read_options(kind, std::move(content), Source::json);
}

ModelKind ModelKind::read_json(codec::JsonReader& r) {
    FieldPath unused;
    return read_spec_json(r, unused);
}

}  // namespace tamsel
