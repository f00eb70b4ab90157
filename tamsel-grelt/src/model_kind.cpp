#include "model_kind.hpp"

#include <utility>

#include "error.hpp"
#include "options/table.hpp"
#include "wire_names.hpp"

namespace tamsel {

namespace {

using options::Node;
using options::Source;

template <std::size_t... I>
constexpr auto make_type_names(std::index_sequence<I...>) {
    return std::array<std::string_view, ModelKind::count>{
        std::string_view(std::variant_alternative_t<I, ModelKind::Options>::type)...};
}

template <std::size_t... I>
constexpr auto make_variant_names(std::index_sequence<I...>) {
    return std::array<std::string_view, ModelKind::count>{
        std::string_view(std::variant_alternative_t<I, ModelKind::Options>::variant)...};
}

constexpr auto kTypeNames = make_type_names(std::make_index_sequence<ModelKind::count>{});
constexpr auto kVariantNames = make_variant_names(std::make_index_sequence<ModelKind::count>{});

using KindReader = ModelKind (*)(Node&, Source);

template <std::size_t I>
ModelKind read_alternative(Node& content, Source s) {
    using K = std::variant_alternative_t<I, ModelKind::Options>;
    return ModelKind{ModelKind::Options(std::in_place_index<I>, options::read_kind<K>(content, s))};
}

template <std::size_t... I>
constexpr std::array<KindReader, ModelKind::count> make_readers(std::index_sequence<I...>) {
    return {&read_alternative<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<ModelKind::count>{});

// The kind named by "type" (or the first element of the list form).
std::size_t read_kind_tag(const Node& tag, Source s) {
    switch (tag.kind) {
        case Node::Kind::text: return wire::model_kind.from_name(tag.s);
        case Node::Kind::bytes:
            if (s == Source::msgpack) return wire::model_kind.from_bytes(tag.s);
            break;
        case Node::Kind::uint:
            if (s == Source::msgpack) return wire::model_kind.from_index(tag.u);
            break;
        default: break;
    }
    options::refuse_type(tag, s, "variant identifier");
}

bool is_type_key(const Node& key, Source s) {
    return key.s == "type" &&
           (key.kind == Node::Kind::text || (key.kind == Node::Kind::bytes && s == Source::msgpack));
}

}  // namespace

// The kind list is the variant order; the wire names must agree with it.
static_assert(kTypeNames.size() == 21);

const std::array<std::string_view, ModelKind::count>& ModelKind::type_names() { return kTypeNames; }

std::string_view ModelKind::type_name() const { return kTypeNames[options.index()]; }

std::string_view ModelKind::variant_name() const { return kVariantNames[options.index()]; }

ModelKind ModelKind::read_options(std::size_t kind, Node&& content, Source source) {
    if (kind >= count) throw Internal("model kind index out of range");
    return kReaders[kind](content, source);
}

ModelKind ModelKind::read_value(Node&& value, Source source) {
    if (value.kind == Node::Kind::map) {
        std::optional<std::size_t> kind;
        Node content = Node::map();
        for (std::size_t e = 0; e < value.entry_count(); ++e) {
            if (is_type_key(value.key(e), source)) {
                if (kind) throw Refusal("duplicate field `type`");
                kind = read_kind_tag(value.value(e), source);
            } else {
                content.add(std::move(value.key(e)), std::move(value.value(e)));
            }
        }
        if (!kind) throw Refusal("missing field `type`");
        return read_options(*kind, std::move(content), source);
    }
    if (value.kind == Node::Kind::list) {
        if (value.items.empty()) throw Refusal("missing field `type`");
        const std::size_t kind = read_kind_tag(value.items.front(), source);
        Node content = Node::list();
        content.items.reserve(value.items.size() - 1);
        for (std::size_t i = 1; i < value.items.size(); ++i) content.items.push_back(std::move(value.items[i]));
        return read_options(kind, std::move(content), source);
    }
    options::refuse_type(value, source, "internally tagged enum ModelKind");
}

}  // namespace tamsel
