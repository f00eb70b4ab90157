// Reading a `model` value from JSON text: the first stage finds the kind as
// soon as "type" is read and keeps every other member whole; the second reads
// the kind's options from what was kept.
#include "core/codec/json_reader.hpp"
#include "core/codec/value.hpp"
#include "grelt/model_kind.hpp"
#include "grelt/spec_path.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt {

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

// Each member's key and each element's index stands on the path while its
// value (and a member's colon) is read, and an unreadable key while a key is
// read, so that a syntax failure records the path of the innermost value or
// key being read; a fault between elements stays with the list.
class PathPlaces final : public codec::JsonPlaces {
public:
    explicit PathPlaces(FieldPath& path) : path_(path) {}
    bool key(codec::JsonReader& r, std::string& key) override {
        auto guard = PathGuard::unreadable(path_);
        return JsonPlaces::key(r, key);
    }
    codec::Value member(codec::JsonReader& r, std::string_view key) override {
        PathGuard guard(path_, key);
        return JsonPlaces::member(r, key);
    }
    codec::Value element(codec::JsonReader& r, std::uint64_t index) override {
        PathGuard guard(path_, index);
        return JsonPlaces::element(r, index);
    }

private:
    FieldPath& path_;
};

}  // namespace

ModelKind ModelKind::read_spec_json(codec::JsonReader& r, FieldPath& path) {
    constexpr std::string_view expected = "internally tagged enum ModelKind";
    const int c = r.peek();
    std::size_t kind = count;
    PathPlaces places(path);
    codec::Value content;
    if (c == '{') {
        r.begin_object(expected);
        content.kind = codec::Value::Kind::map;
        std::string key;
        while (places.key(r, key)) {
            if (key == "type") {
                if (kind != count) r.fail(codec::duplicate_field("type"));
                PathGuard guard(path, "type");
                r.colon();
                kind = read_tag(r);
            } else {
                codec::Value value = places.member(r, key);
                content.entries.emplace_back(codec::Value::of_text(std::move(key)), std::move(value));
            }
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
        content.kind = codec::Value::Kind::list;
        for (std::uint64_t i = 1; r.next_element(); ++i) content.items.push_back(places.element(r, i));
        r.end_array();
    } else {
        r.fail_invalid_type(expected);
    }
    return read_options(kind, std::move(content), codec::Dialect::json);
}

ModelKind ModelKind::read_json(codec::JsonReader& r) {
    FieldPath unused;
    return read_spec_json(r, unused);
}

}  // namespace tamsel::grelt
