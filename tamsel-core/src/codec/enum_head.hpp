#pragma once
// The part of enum reading that does not depend on the enum's C++ type: the
// forms that name a variant and the checks on them.
#include <cstddef>
#include <span>
#include <string_view>

#include "core/codec/json_reader.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/value.hpp"

namespace tamsel::codec {

// g++ 12 takes struct_variant for a shadow of the like-named field option.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class VariantKind { unit, newtype, struct_variant };
#pragma GCC diagnostic pop

struct EnumShape {
    std::span<const std::string_view> names;
    std::span<const VariantKind> kinds;
};

// Which variant a value names, and whether its payload follows (the
// one-entry map or one-key object form).
struct VariantHead {
    std::size_t index;
    bool payload;
};

// MessagePack: a one-entry map (its key read, its value next), or a bare name,
// bytes or index naming a unit variant. A map of another size fails with
// "array had incorrect length, expected {size}"; the map takes no depth.
VariantHead read_enum_head(MsgpackReader& r, const EnumShape& shape);
// A unit variant's payload in the map form: nil, else a marker error.
void read_unit_payload(MsgpackReader& r);

// JSON: a string naming a unit variant, or an object whose one key names the
// variant ('{', the key and ':' consumed; one level of depth taken). After the
// payload, finish_enum_object consumes the '}'.
VariantHead read_enum_head(JsonReader& r, const EnumShape& shape);
void finish_enum_object(JsonReader& r);

// A decoded value: a text naming a unit variant, or a map of exactly one
// entry whose key names the variant (a text, bytes, or an index key of 8 or
// 64 bits) and whose value is the payload. Anything else is refused as the
// wrong type, expecting "string or map".
struct ValueHead {
    std::size_t index;
    Value* payload;  // none for a bare name
};
ValueHead read_enum_head(ValueIn in, const EnumShape& shape);
// A unit variant's payload in the map form: null (nil) or an empty map.
void read_unit_payload(ValueIn in);

}  // namespace tamsel::codec
