#pragma once
// Internally tagged values: a map whose tag entry (under a key such as
// "type", anywhere among the keys) names the alternative and whose other
// entries are that alternative's fields, or an array led by the tag and
// followed by the fields in order. The tag is read as soon as it is met and
// every other entry is kept whole; the alternative's declaration reads what
// was kept once the whole value has been read. So a fault in the tag, a
// second tag or no tag at all is reported before any fault of a field, and
// unknown keys are refused (or not) by the alternative's own record.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/codec/codec.hpp"

namespace tamsel::codec {

struct TagShape {
    std::string_view key;                     // the tag's key
    std::span<const std::string_view> names;  // the tag words, in alternative order
    std::string_view expecting;               // what a value of another kind is refused as not being
};

// The alternative a value names and the rest of it: a map without the tag
// entry, or a list without the leading tag.
struct TaggedContent {
    std::size_t index = 0;
    Value content;
};

// JSON text: the tag is a string; each key and index stands on the reader's
// path while its value (and a key's colon) is read, an unreadable key while
// a key is read.
TaggedContent read_tagged(JsonReader& r, const TagShape& shape);
// MessagePack: keys and tags are texts, or bytes (a str that is not UTF-8
// counts as bytes); a tag may also be a variant index. A str where the value
// should be is refused as the bytes or text it holds.
TaggedContent read_tagged(MsgpackReader& r, const TagShape& shape);
// A decoded value, worded as the dialect's reader words it.
TaggedContent read_tagged(Value&& value, Dialect dialect, const TagShape& shape);

namespace detail {

template <class Var, std::size_t I, class Expecting>
Var read_one_alternative(ValueIn content, const Expecting& expecting) {
    using A = std::variant_alternative_t<I, Var>;
    A alt;
    read_record(content, alt, expecting(std::type_identity<A>{}));
    return Var(std::in_place_index<I>, std::move(alt));
}

}  // namespace detail

// Reads alternative `index` (below the variant's size) of the variant Var
// from its content by the alternative's declaration;
// `expecting(std::type_identity<Alternative>{})` names it in refusals.
template <class Var, class Expecting>
Var read_alternative(std::size_t index, ValueIn content, const Expecting& expecting) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        using Reader = Var (*)(ValueIn, const Expecting&);
        static constexpr std::array<Reader, sizeof...(I)> readers{&detail::read_one_alternative<Var, I, Expecting>...};
        return readers[index](content, expecting);
    }(std::make_index_sequence<std::variant_size_v<Var>>{});
}

}  // namespace tamsel::codec
