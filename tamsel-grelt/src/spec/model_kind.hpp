#pragma once
// A spec's model: its kind and that kind's options, tagged in JSON by "type".
// The 21 alternatives stand in the kind list's order; a variant index is a
// position in that list. Each kind's options are declared once (its
// `fields` declaration); every reader and writer below walks them.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grelt/spec/options/all_options.hpp"  // generated: every kind's option record

namespace tamsel::codec {
class JsonReader;     // pull reader over JSON text
class JsonWriter;     // compact or pretty JSON output
class MsgpackWriter;  // MessagePack output
class MsgpackReader;  // MessagePack pull decoder
struct Value;         // a decoded value held whole
enum class Dialect;   // which reader's wording a refusal takes
}  // namespace tamsel::codec

namespace tamsel::grelt {

namespace detail {

template <class Seq>
struct KindOptions;
template <std::size_t... I>
struct KindOptions<std::index_sequence<I...>> {
    using type = std::variant<typename options::OptionsOf<static_cast<kinds::Kind>(I)>::type...>;
};

}  // namespace detail

struct ModelKind {
    // One alternative per registry kind, in the registry's order.
    using Options = detail::KindOptions<std::make_index_sequence<kinds::kKindCount>>::type;
    static constexpr std::size_t count = std::variant_size_v<Options>;

    Options options;

    // What a refusal of a value that is no model says it expected.
    static constexpr std::string_view expecting = "internally tagged enum ModelKind";

    // The kind words in variant order ("ew_ridge", ..., "bocpd").
    static const std::array<std::string_view, count>& type_names();
    // The kind word ("ew_ridge") and variant name ("EwRidge") of this model.
    std::string_view type_name() const;
    std::string_view variant_name() const;
    std::size_t index() const { return options.index(); }
    kinds::Kind kind() const { return static_cast<kinds::Kind>(options.index()); }
    // The registry's facts about this kind.
    const kinds::KindInfo& info() const { return kinds::info(kind()); }

    template <class K>
    bool is() const { return std::holds_alternative<K>(options); }
    template <class K>
    const K& as() const { return std::get<K>(options); }
    template <class K>
    K& as() { return std::get<K>(options); }

    bool operator==(const ModelKind&) const = default;

    // ---- Reading -------------------------------------------------------
    // A spec's `model` value from JSON text (spec JSON, or the JSON export):
    // an object tagged by "type" anywhere among the options, or an array led
    // by the kind word. The reader stands at the value and is left just after
    // it. On a reader that follows a path, failures of the kind word and JSON
    // syntax inside a member's value record deeper places ("type", 0, a key
    // and indexes), while the options' own refusals (Refusal, no position)
    // stay at the value's own place.
    static ModelKind read_json(codec::JsonReader& reader);
    // The same value in the bank state file: a MessagePack map or array.
    static ModelKind read_msgpack(codec::MsgpackReader& reader);

    // A `model` value decoded whole (state file or JSON export): a map holding
    // "type" and the options, or an array led by the kind word. Failures
    // throw Refusal with the bare message, worded for the value found as the
    // dialect's reader words it (the two differ only there).
    static ModelKind read_value(codec::Value&& value, codec::Dialect dialect);
    // The options of a known kind (a variant index), the "type" entry already
    // taken out: a map of options or a list of them in declaration order,
    // read by the kind's declaration.
    static ModelKind read_options(std::size_t kind, codec::Value&& content, codec::Dialect dialect);

    // ---- Writing -------------------------------------------------------
    // The `model` object as compact JSON text: "type" first, then every
    // option in declaration order (absent ones as null, but for those the
    // declaration leaves out).
    void write_json(std::string& out) const;
    void write_json(codec::JsonWriter& out) const;
    // The same map in MessagePack.
    void write_msgpack(codec::MsgpackWriter& out) const;
};

}  // namespace tamsel::grelt
