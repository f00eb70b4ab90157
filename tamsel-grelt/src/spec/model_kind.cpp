#include "grelt/spec/model_kind.hpp"

#include <utility>

#include "core/codec/tagged.hpp"
#include "core/base/error.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/form_codecs.hpp"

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
static_assert(in_registry_order(std::make_index_sequence<ModelKind::count>{}));

// The "type" tag: the kind words name the option records in variant order.
constexpr codec::TagShape kTag{"type", wire::names::model_kind, ModelKind::expecting};

ModelKind from_content(codec::TaggedContent&& t, Dialect dialect) {
    return ModelKind::read_options(t.index, std::move(t.content), dialect);
}

}  // namespace

const std::array<std::string_view, ModelKind::count>& ModelKind::type_names() { return kinds::kKindWords; }

std::string_view ModelKind::type_name() const { return kinds::kKindWords[options.index()]; }

std::string_view ModelKind::variant_name() const { return kinds::kKindVariants[options.index()]; }

// A kind's options read by its declaration, named as a struct variant of
// ModelKind in the refusals.
ModelKind ModelKind::read_options(std::size_t kind, Value&& content, Dialect dialect) {
    if (kind >= count) throw Internal("model kind index out of range");
    return ModelKind{codec::read_alternative<Options>(kind, ValueIn{content, dialect}, []<class K>(std::type_identity<K>) {
        return "struct variant ModelKind::" + std::string(kinds::info(K::spec_kind).variant);
    })};
}

ModelKind ModelKind::read_value(Value&& value, Dialect dialect) {
    return from_content(codec::read_tagged(std::move(value), dialect, kTag), dialect);
}

ModelKind ModelKind::read_json(codec::JsonReader& r) {
    return from_content(codec::read_tagged(r, kTag), Dialect::json);
}

ModelKind ModelKind::read_msgpack(codec::MsgpackReader& r) {
    return from_content(codec::read_tagged(r, kTag), Dialect::msgpack);
}

}  // namespace tamsel::grelt
