/*
 * Resolves which variant of an enum the input names, from MessagePack, JSON or a decoded value, by
 * matching against the shape's names. A bare name is accepted for a unit variant alone. The keyed
 * form reports that a payload follows without looking at the variant's kind, so the caller reads
 * that payload next, through read_unit_payload where a MessagePack or decoded variant is a unit.
 * In JSON the caller must then call finish_enum_object, which closes the object and gives back its
 * depth.
 */
#include "core/codec/enum_head.hpp"

#include "core/text/utf8.hpp"

namespace tamsel::codec {

namespace {

// No match is reported as names.size(), one past the last index, so callers must test for it
// before indexing kinds.
std::size_t match_name(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

// A variant named by text, bytes or index (marker m just taken).
std::size_t read_variant_id(MsgpackReader& r, std::uint8_t m, std::span<const std::string_view> names) {
    if (marker::is_str(m) || marker::is_bin(m)) {
        const auto b = r.read_bytes(r.read_length(m));
        const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        const std::size_t i = match_name(s, names);
        // The bytes may not be valid text, so the message shows a lossy decoding.
        if (i == names.size()) MsgpackReader::fail(unknown_variant(text::decode_lossy(s), names));
        return i;
    }
    if (marker::is_uint(m)) {
        const MsgpackInt v = r.read_int(m);
        // Checked before the narrowing cast: with 3 names, 2 passes and 3 is refused.
        if (v.u >= names.size()) MsgpackReader::fail(invalid_value(v.found(), variant_index_range(names.size())));
        return static_cast<std::size_t>(v.u);
    }
    r.refuse(m, expect::variant_identifier);
}

// The refusal of a bare name for a variant that carries a payload.
std::string bare_refusal(VariantKind kind) {
    return invalid_type(Found::of(Found::Kind::unit_variant),
                        kind == VariantKind::newtype ? expect::newtype_variant : expect::struct_variant);
}

}  // namespace

VariantHead read_enum_head(MsgpackReader& r, const EnumShape& shape) {
    const std::uint8_t m = r.take();
    if (marker::is_map(m)) {
        const std::uint32_t n = r.read_length(m);
        if (n != 1) MsgpackReader::fail("array had incorrect length, expected " + std::to_string(n));
        return {read_variant_id(r, r.take(), shape.names), true};
    }
    const std::size_t i = read_variant_id(r, m, shape.names);
    // Indexing by i needs kinds to run parallel to names.
    if (shape.kinds[i] != VariantKind::unit) MsgpackReader::fail(bare_refusal(shape.kinds[i]));
    return {i, false};
}

void read_unit_payload(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    if (m != marker::nil) MsgpackReader::wrong_marker(m);
}

VariantHead read_enum_head(JsonReader& r, const EnumShape& shape) {
    const int c = r.peek();
    if (c < 0) r.fail_at_next("EOF while parsing a value");
    if (c == '"') {
        const std::string name = r.read_string(expect::variant_identifier);
        const std::size_t i = match_name(name, shape.names);
        if (i == shape.names.size()) r.fail(unknown_variant(name, shape.names));
        if (shape.kinds[i] != VariantKind::unit) r.fail(bare_refusal(shape.kinds[i]));
        return {i, false};
    }
    if (c != '{') r.fail_at_next("expected value");
    // Takes the level of depth that finish_enum_object gives back with leave, once the payload is
    // read.
    r.enter();
    r.eat();
    const int k = r.peek();
    if (k == '}') r.fail_at_next("expected value");
    if (k < 0) r.fail_at_next("EOF while parsing an object");
    if (k != '"') r.fail_at_next("key must be a string");
    const std::string name = r.read_string(expect::variant_identifier);
    const std::size_t i = match_name(name, shape.names);
    if (i == shape.names.size()) r.fail(unknown_variant(name, shape.names));
    r.colon();
    return {i, true};
}

void finish_enum_object(JsonReader& r) {
    const int c = r.peek();
    if (c == '}') {
        r.eat();
        r.leave();
        return;
    }
    // A second entry ends here: in {"a":1,"b":2} the comma after 1 is not '}', so the read fails.
    r.fail(c < 0 ? "EOF while parsing an object" : "expected value");
}

namespace {

// The bytes flag changes only how an unknown name is shown, not how it is matched.
std::size_t named_variant(std::string_view name, std::span<const std::string_view> names, bool bytes) {
    const std::size_t i = match_name(name, names);
    if (i == names.size()) throw Refusal(unknown_variant(bytes ? text::decode_lossy(name) : std::string(name), names));
    return i;
}

}  // namespace

// Bare bytes or a bare index are refused here, though the MessagePack overload takes them. The
// returned payload points into the node's own entry, so it holds only while that map is alive and
// its entries stay put.
ValueHead read_enum_head(ValueIn in, const EnumShape& shape) {
    Value& n = in.node;
    if (n.kind == Value::Kind::text) {
        const std::size_t i = named_variant(n.s, shape.names, false);
        if (shape.kinds[i] != VariantKind::unit) throw Refusal(bare_refusal(shape.kinds[i]));
        return {i, nullptr};
    }
    if (n.kind != Value::Kind::map) refuse_type(in, expect::string_or_map);
    if (n.entries.size() != 1) refuse_value(in, expect::single_key_map);
    auto& [key, payload] = n.entries.front();
    switch (key.kind) {
        case Value::Kind::text: return {named_variant(key.s, shape.names, false), &payload};
        case Value::Kind::bytes: return {named_variant(key.s, shape.names, true), &payload};
        default: break;
    }
    // Refusing at the key, not at the map, makes the message's place the key itself.
    if (!is_index_key(key)) refuse_type(in.at(key), expect::variant_identifier);
    if (key.u >= shape.names.size()) refuse_value(in.at(key), variant_index_range(shape.names.size()));
    return {static_cast<std::size_t>(key.u), &payload};
}

void read_unit_payload(ValueIn in) {
    const Value& n = in.node;
    // An empty map passes for a unit here, while the MessagePack overload takes nil alone.
    const bool empty_map = n.kind == Value::Kind::map && n.entries.empty();
    if (!n.is_null() && !empty_map) refuse_type(in, expect::unit);
}

}  // namespace tamsel::codec
