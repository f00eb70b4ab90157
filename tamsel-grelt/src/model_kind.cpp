/*
 * Turns a decoded value into a ModelKind and names the kind it holds. read_value finds the kind in
 * a map's "type" entry or a list's first element, takes that part out and hands the rest to
 * read_options, which picks a reader from kReaders. One number serves as variant index, table
 * index and registry position, and the static asserts below hold the three together.
 */
#include "grelt/model_kind.hpp"

#include <utility>

#include "core/codec/codec.hpp"
#include "core/error.hpp"
#include "core/wire_names.hpp"
#include "grelt/options/form_codecs.hpp"

namespace tamsel::grelt {

namespace {

using codec::Dialect;
using codec::Value;
using codec::ValueIn;

// The option records stand in the registry's kind order.
template <std::size_t... I>
constexpr bool in_registry_order(std::index_sequence<I...>) {
    return ((static_cast<std::size_t>(std::variant_alternative_t<I, ModelKind::Options>::spec_kind) == I) && ...);
}
static_assert(ModelKind::count == kinds::kKindCount);
// A record moved in the variant but not in the registry would make options.index() look up another
// kind's name, so a mismatch stops the build.
static_assert(in_registry_order(std::make_index_sequence<ModelKind::count>{}));

using KindReader = ModelKind (*)(Value&, Dialect);

// A kind's options read by its declaration, named as a struct variant of
// ModelKind in the refusals.
template <std::size_t I>
ModelKind read_alternative(Value& content, Dialect s) {
    using K = std::variant_alternative_t<I, ModelKind::Options>;
    K options;
    codec::read_record(ValueIn{content, s}, options, "struct variant ModelKind::" + std::string(kinds::info(K::spec_kind).variant));
    // The alternative is built by position, so the result's index is I, the same number that chose
    // this reader.
    return ModelKind{ModelKind::Options(std::in_place_index<I>, std::move(options))};
}

template <std::size_t... I>
constexpr std::array<KindReader, ModelKind::count> make_readers(std::index_sequence<I...>) {
    return {&read_alternative<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<ModelKind::count>{});

// The kind named by "type" (or the first element of the list form).
std::size_t read_kind_tag(Value& tag, Dialect s) {
    switch (tag.kind) {
        case Value::Kind::text: return wire::model_kind.from_name(tag.s);
        case Value::Kind::bytes:
            // Bytes and integer tags name a kind in msgpack alone; under JSON both break out to
            // the type refusal below.
            if (s == Dialect::msgpack) return wire::model_kind.from_bytes(tag.s);
            break;
        case Value::Kind::uint:
            if (s == Dialect::msgpack) return wire::model_kind.from_index(tag.u);
            break;
        default: break;
    }
    codec::refuse_type(ValueIn{tag, s}, codec::expect::variant_identifier);
}

// A bytes key counts as "type" in msgpack alone; elsewhere it stays among the options.
bool is_type_key(const Value& key, Dialect s) {
    return key.s == "type" &&
           (key.kind == Value::Kind::text || (key.kind == Value::Kind::bytes && s == Dialect::msgpack));
}

}  // namespace

const std::array<std::string_view, ModelKind::count>& ModelKind::type_names() { return kinds::kKindWords; }

std::string_view ModelKind::type_name() const { return kinds::kKindWords[options.index()]; }

std::string_view ModelKind::variant_name() const { return kinds::kKindVariants[options.index()]; }

ModelKind ModelKind::read_options(std::size_t kind, Value&& content, Dialect dialect) {
    // The table lookup itself is unchecked, so an index equal to count, which the streaming
    // readers use for "no kind yet", must stop here.
    if (kind >= count) throw Internal("model kind index out of range");
    return kReaders[kind](content, dialect);
}

ModelKind ModelKind::read_value(Value&& value, Dialect dialect) {
    if (value.kind == Value::Kind::map) {
        // Stays empty until "type" is met, which may be after other entries; a value already there
        // marks a second "type" as a duplicate.
        std::optional<std::size_t> kind;
        Value content = Value::of(Value::Kind::map);
        for (auto& [key, option] : value.entries) {
            if (is_type_key(key, dialect)) {
                if (kind) throw Refusal(codec::duplicate_field("type"));
                kind = read_kind_tag(option, dialect);
            } else {
                content.entries.emplace_back(std::move(key), std::move(option));
            }
        }
        if (!kind) throw Refusal(codec::missing_field("type"));
        return read_options(*kind, std::move(content), dialect);
    }
    if (value.kind == Value::Kind::list) {
        if (value.items.empty()) throw Refusal(codec::missing_field("type"));
        const std::size_t kind = read_kind_tag(value.items.front(), dialect);
        // With the tag gone the options start at position 0: [kind, 5, 7] is passed on as [5, 7].
        value.items.erase(value.items.begin());
        return read_options(kind, std::move(value), dialect);
    }
    codec::refuse_type(ValueIn{value, dialect}, expecting);
}

}  // namespace tamsel::grelt
