#pragma once
// Records and enums for the generic codec (included by codec/codec.hpp; see
// there for how they are declared).
#include <bitset>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/poll.hpp"
#include "core/codec/enum_head.hpp"
#include "core/codec/setting_names.hpp"

namespace tamsel::codec {

namespace detail {

template <class>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;
template <class X>
inline constexpr bool is_optional<Boxed<X>> = true;

template <class>
inline constexpr bool is_omit_if = false;
template <class P>
inline constexpr bool is_omit_if<OmitIf<P>> = true;

template <class>
inline constexpr bool is_in_msgpack = false;
template <class O>
inline constexpr bool is_in_msgpack<InMsgpack<O>> = true;

template <class>
inline constexpr bool is_via = false;
template <class M>
inline constexpr bool is_via<Via<M>> = true;

template <class>
inline constexpr bool is_names_places = false;
template <class F>
inline constexpr bool is_names_places<NamesPlaces<F>> = true;

// Calls fn(index, name, field, options...) for every field in order; the
// fields are const when the record is.
template <class Fn>
struct EachField {
    Fn fn;
    std::size_t i = 0;
    template <class X, class... O>
    void operator()(std::string_view name, X& field, const O&... opts) {
        fn(i++, name, field, opts...);
    }
};
template <class T, class Fn>
void each_field(T& rec, Fn fn) {
    EachField<Fn> v{fn};
    fields(v, rec);
}

// Calls fn(name, field, options...) for the field at position p only.
template <class T, class Fn>
void field_at(T& rec, std::size_t p, Fn fn) {
    each_field(rec, [&](std::size_t i, std::string_view name, auto& field, const auto&... opts) {
        if (i == p) fn(name, field, opts...);
    });
}

// ---- record traits ----

template <class T>
constexpr bool denies_unknown() {
    if constexpr (requires { T::codec_deny_unknown; })
        return T::codec_deny_unknown;
    else
        return false;
}

template <class T>
constexpr bool fields_defaulted() {
    if constexpr (requires { T::codec_fields_defaulted; })
        return T::codec_fields_defaulted;
    else
        return false;
}

template <class T>
constexpr bool is_tuple_record() {
    if constexpr (requires { T::codec_tuple; })
        return T::codec_tuple;
    else
        return false;
}

// Whether an absent field of record T takes its default, in a map and past
// the end of an array.
template <class T, class X, class... O>
inline constexpr bool map_optional =
    map_defaulted<O...> || ((is_optional<X> || fields_defaulted<T>()) && !has_option<Required, O...>);
template <class T, class X, class... O>
inline constexpr bool seq_optional =
    seq_defaulted<O...> || (fields_defaulted<T>() && !has_option<Required, O...>);

struct FieldName {
    std::string_view name;
    std::vector<std::string_view> aliases;
};

template <class T>
const std::vector<FieldName>& field_names() {
    static const std::vector<FieldName> names = [] {
        std::vector<FieldName> out;
        const T rec{};
        each_field(rec, [&](std::size_t, std::string_view name, const auto&, const auto&... opts) {
            FieldName f{name, {}};
            (
                [&] {
                    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(opts)>, Alias>)
                        f.aliases.push_back(opts.name);
                }(),
                ...);
            out.push_back(std::move(f));
        });
        return out;
    }();
    return names;
}

template <class T>
const std::vector<std::string_view>& plain_field_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& f : field_names<T>()) out.push_back(f.name);
        return out;
    }();
    return names;
}

// The position of the field a key names, or the field count for none.
template <class T>
std::size_t position_of(std::string_view key) {
    const auto& names = field_names<T>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].name == key) return i;
        for (const auto a : names[i].aliases)
            if (a == key) return i;
    }
    return names.size();
}

// Whether one option makes a writer of type W leave the field out. A plain
// function rather than a lambda over the value, which clang would check
// against every option.
template <class W, class X, class Opt>
bool omits(const X& v, const Opt& opt) {
    if constexpr (std::is_same_v<Opt, OmitEmpty>) {
        return v.empty();
    } else if constexpr (std::is_same_v<Opt, OmitNone>) {
        return !v.has_value();
    } else if constexpr (is_omit_if<Opt>) {
        if constexpr (std::is_invocable_v<decltype(opt.pred)>)
            return opt.pred();
        else
            return opt.pred(v);
    } else if constexpr (is_in_msgpack<Opt>) {
        if constexpr (std::is_same_v<W, MsgpackWriter>)
            return omits<W>(v, opt.opt);
        else
            return false;
    } else {
        return false;
    }
}

// Whether a writer of type W leaves the field out.
template <class W, class X, class... O>
bool omitted(const X& v, const O&... opts) {
    return (omits<W>(v, opts) || ...);
}

template <class X, class... O>
void set_default(X& v, const O&... opts) {
    (
        [&] {
            if constexpr (is_default_to<std::remove_cvref_t<decltype(opts)>>) v = opts.make();
        }(),
        ...);
}

template <class T>
void run_after_read(T& rec) {
    if constexpr (requires { after_read(rec); }) after_read(rec);
}

// A field that a writer may leave out must read back when absent.
template <class T, class X, class... O>
constexpr void check_omittable() {
    constexpr bool omittable = has_option<OmitEmpty, O...> || has_option<OmitNone, O...> || (is_omit_if<O> || ...) ||
                               (is_in_msgpack<O> || ...);
    static_assert(!omittable || map_optional<T, X, O...>,
                  "a field left out of the output needs a default in the map form (map_default or defaulted)");
}

template <class W>
void write_key(W& w, std::string_view name) {
    if constexpr (std::is_same_v<W, MsgpackWriter>)
        w.str(name);
    else
        w.key(name);
}

}  // namespace detail

template <class T>
std::string record_expecting() {
    return "struct " + std::string(T::codec_name);
}

// ---- writing ----

// The fields a writer of type W writes.
template <class W, class T>
std::size_t written_field_count(const T& rec) {
    std::size_t n = 0;
    detail::each_field(rec, [&]<class X, class... O>(std::size_t, std::string_view, const X& f, const O&... opts) {
        detail::check_omittable<T, X, O...>();
        n += !detail::omitted<W>(f, opts...);
    });
    return n;
}

namespace detail {

template <class W, class T>
void write_fields(W& w, const T& rec) {
    each_field(rec, [&]<class X, class... O>(std::size_t, std::string_view name, const X& f, const O&... opts) {
        if (omitted<W>(f, opts...)) return;
        write_key(w, name);
        Codec<X, flavour_of<O...>>::write(w, f);
    });
}

// A map of the record's fields, after a leading tag entry when one is given.
template <class W, class T>
void write_map(W& w, const T& rec, std::string_view tag_key, const std::string_view* tag) {
    if constexpr (std::is_same_v<W, MsgpackWriter>)
        w.map_header(written_field_count<W>(rec) + (tag ? 1 : 0));
    else
        w.begin_object();
    if (tag) {
        write_key(w, tag_key);
        if constexpr (std::is_same_v<W, MsgpackWriter>)
            w.str(*tag);
        else
            w.string(*tag);
    }
    write_fields(w, rec);
    if constexpr (std::is_same_v<W, JsonWriter>) w.end_object();
}

}  // namespace detail

template <class W, class T>
void write_record(W& w, const T& rec) {
    detail::write_map(w, rec, {}, nullptr);
}

// An internally tagged record: the entry tag_key: tag first, then the fields.
template <class W, class T>
void write_tagged_record(W& w, std::string_view tag_key, std::string_view tag, const T& rec) {
    detail::write_map(w, rec, tag_key, &tag);
}

// ---- reading ----

namespace detail {

// The step a refusal of field `name` takes down through record T, whose
// fields lie in `scope`.
template <class T, class... O>
ReadPlace field_place(std::string_view name, const SettingScope& scope, const O&... opts) {
    ReadPlace at;
    at.field = name;
    at.per_instance = has_option<PerInstance, O...>;
    if constexpr (all_settings<T>() || marks_setting<O...>) at.setting = setting_name(name, scope, opts...);
    return at;
}

// Lets a field's names_places name the way of a refusal inside it.
template <class... O>
void name_places(std::vector<ReadPlace>& place, const O&... opts) {
    (
        [&] {
            if constexpr (is_names_places<O>) opts.name(place);
        }(),
        ...);
}

// A MessagePack refusal records the field it was reading on its way out;
// nothing is paid unless one is thrown.
template <class T, class R>
void read_field(R& r, T& rec, std::size_t p) {
    field_at(rec, p, [&]<class X, class... O>(std::string_view name, X& f, const O&... opts) {
        if constexpr (std::is_same_v<R, MsgpackReader>) {
            const auto read_in = [&](const SettingScope& scope) {
                try {
                    Codec<X, flavour_of<O...>>::read(r, f);
                } catch (Refusal& e) {
                    e.place.push_back(field_place<T>(name, scope, opts...));
                    name_places(e.place, opts...);
                    throw;
                }
            };
            if constexpr (((is_settings_of<O> || is_fixed_setting<O>) || ...)) {
                // The settings inside take the names this field's scope gives.
                const ScopeInside inside = r.scope_inside(opts...);
                read_in(inside.outer());
            } else {
                read_in(r.setting_scope());
            }
        } else {
            Codec<X, flavour_of<O...>>::read(r, f);
        }
    });
}

template <class T>
void read_field(ValueIn in, T& rec, std::size_t p) {
    field_at(rec, p, [&]<class X, class... O>(std::string_view, X& f, const O&...) { Codec<X, flavour_of<O...>>::read(in, f); });
}

template <class T>
void field_from_byte(T& rec, std::size_t p, std::uint8_t b) {
    field_at(rec, p, [&]<class X, class... O>(std::string_view, X& f, const O&...) {
        Codec<X, flavour_of<O...>>::from_byte(b, f);
    });
}

// After a map: defaults for the absent fields that have one; the message for
// the first absent field that has none, in declaration order.
template <class T, std::size_t M>
std::optional<std::string> settle_map(T& rec, const std::bitset<M>& seen) {
    std::optional<std::string> missing;
    each_field(rec, [&]<class X, class... O>(std::size_t i, std::string_view name, X& f, const O&... opts) {
        if (seen[i] || missing) return;
        if constexpr (map_optional<T, X, O...>)
            set_default(f, opts...);
        else
            missing = missing_field(name);
    });
    return missing;
}

// After a positional form of `given` elements: defaults for the fields past
// its end that have one; the message for the first that has none.
template <class T>
std::optional<std::string> settle_seq(T& rec, std::size_t given, std::string_view expecting) {
    std::optional<std::string> missing;
    const std::size_t n = field_names<T>().size();
    each_field(rec, [&]<class X, class... O>(std::size_t i, std::string_view, X& f, const O&... opts) {
        if (i < given || missing) return;
        if constexpr (seq_optional<T, X, O...>)
            set_default(f, opts...);
        else
            missing = invalid_length(i, with_elements(expecting, n));
    });
    return missing;
}

// A record key in MessagePack: text or bytes naming a field, or an unsigned
// position; the field count for a key that names none (refused instead by
// records that deny unknown keys).
template <class T>
std::size_t read_field_key(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    const std::size_t n = field_names<T>().size();
    if (marker::is_str(m) || marker::is_bin(m)) {
        const auto b = r.read_bytes(r.read_length(m));
        const std::string_view key(reinterpret_cast<const char*>(b.data()), b.size());
        const std::size_t p = position_of<T>(key);
        if (p == n && denies_unknown<T>())
            MsgpackReader::fail(unknown_field(text::decode_lossy(key), plain_field_names<T>()));
        return p;
    }
    if (marker::is_uint(m)) {
        const std::uint64_t p = r.read_int(m).u;
        if (p >= n && denies_unknown<T>())
            MsgpackReader::fail(invalid_value(Found::unsigned_(p), "field index 0 <= i < " + std::to_string(n)));
        return p < n ? static_cast<std::size_t>(p) : n;
    }
    r.refuse(m, expect::field_identifier);
}

// The same for a decoded key: text or bytes by name, an index key (8 or 64
// bits) by position.
template <class T>
std::size_t value_field_key(ValueIn key) {
    const std::size_t n = field_names<T>().size();
    const Value& k = key.node;
    if (k.kind == Value::Kind::text || k.kind == Value::Kind::bytes) {
        const std::size_t p = position_of<T>(k.s);
        if (p == n && denies_unknown<T>())
            throw Refusal(unknown_field(k.kind == Value::Kind::text ? k.s : text::decode_lossy(k.s),
                                        plain_field_names<T>()));
        return p;
    }
    if (!is_index_key(k)) refuse_type(key, expect::field_identifier);
    if (k.u >= n && denies_unknown<T>()) refuse_value(key, "field index 0 <= i < " + std::to_string(n));
    return k.u < n ? static_cast<std::size_t>(k.u) : n;
}

// Records hold at most this many fields (the map form keeps one bit each).
inline constexpr std::size_t kMaxFields = 64;

template <class T>
std::size_t checked_field_count() {
    const std::size_t n = field_names<T>().size();
    if (n > kMaxFields) throw Internal("a record declares more fields than the codec supports");
    return n;
}

}  // namespace detail

// Reads a record whose first marker m has been taken; `expecting` names it
// in messages ("struct Pca", "struct variant SgdLoss::Huber").
template <class T>
void read_record(MsgpackReader& r, std::uint8_t m, T& out, std::string_view expecting) {
    using detail::kMaxFields;
    T rec{};
    const std::size_t n = detail::checked_field_count<T>();
    if (marker::is_map(m)) {
        const std::uint32_t entries = r.read_length(m);
        r.enter();
        std::bitset<kMaxFields> seen;
        for (std::uint32_t k = 0; k < entries; ++k) {
            const std::size_t p = detail::read_field_key<T>(r);
            if (p == n) {
                r.skip();
                continue;
            }
            if (seen[p]) MsgpackReader::fail(duplicate_field(detail::field_names<T>()[p].name));
            seen[p] = true;
            detail::read_field(r, rec, p);
        }
        if (auto missing = detail::settle_map(rec, seen)) MsgpackReader::fail(*missing);
        r.leave();
    } else if (marker::is_array(m)) {
        const std::uint32_t given = r.read_length(m);
        r.enter();
        for (std::size_t p = 0; p < n && p < given; ++p) detail::read_field(r, rec, p);
        if (auto missing = detail::settle_seq(rec, given, expecting)) MsgpackReader::fail(*missing);
        if (given > n) MsgpackReader::fail("array had incorrect length, expected " + std::to_string(n));
        r.leave();
    } else if (marker::is_bin(m)) {
        // Positional form over bytes: one element per byte, surplus ignored.
        const auto bytes = r.read_bytes(r.read_length(m));
        for (std::size_t p = 0; p < n && p < bytes.size(); ++p) detail::field_from_byte(rec, p, bytes[p]);
        if (auto missing = detail::settle_seq(rec, bytes.size(), expecting)) MsgpackReader::fail(*missing);
    } else {
        r.refuse(m, expecting);
    }
    detail::run_after_read(rec);
    out = std::move(rec);
}

// Reads a record from JSON text: an object, or an array of its fields in
// order. Each key stands on the reader's path while its value is read.
template <class T>
void read_record(JsonReader& r, T& out, std::string_view expecting) {
    using detail::kMaxFields;
    T rec{};
    const std::size_t n = detail::checked_field_count<T>();
    const int c = r.peek();
    if (c == '{') {
        r.begin_object(expecting);
        std::bitset<kMaxFields> seen;
        std::string key;
        while (true) {
            {
                auto place = JsonPlace::unreadable(r);
                if (!r.next_key(key)) break;
            }
            const std::size_t p = detail::position_of<T>(key);
            if (p == n && detail::denies_unknown<T>()) {
                JsonPlace place(r, key);
                r.abandon_object();
                r.fail(unknown_field(key, detail::plain_field_names<T>()));
            }
            if (p < n && seen[p]) {
                r.abandon_object();
                r.fail(duplicate_field(detail::field_names<T>()[p].name));
            }
            JsonPlace place(r, key);
            r.colon();
            if (p == n) {
                r.skip_value();
                continue;
            }
            seen[p] = true;
            detail::read_field(r, rec, p);
        }
        if (auto missing = detail::settle_map(rec, seen)) {
            r.abandon_object();
            r.fail(*missing);
        }
        r.end_object();
    } else if (c == '[') {
        r.begin_array(expecting);
        std::size_t given = 0;
        while (given < n && r.next_element()) {
            JsonPlace place(r, std::uint64_t{given});
            detail::read_field(r, rec, given++);
        }
        if (auto missing = detail::settle_seq(rec, given, expecting)) {
            r.abandon_array();
            r.fail(*missing);
        }
        r.end_array();
    } else {
        if (c < 0) r.fail_at_next("EOF while parsing a value");
        r.fail_invalid_type(expecting);
    }
    try {
        detail::run_after_read(rec);
    } catch (const JsonError&) {
        throw;
    } catch (const Refusal& e) {
        r.fail(e.message());
    }
    out = std::move(rec);
}

// Reads a record from a decoded value: a map keyed as in MessagePack, or a
// list of its fields in order; more elements than fields are refused with
// "invalid length {}, expected {} elements in sequence" once they are read.
template <class T>
void read_record(ValueIn in, T& out, std::string_view expecting) {
    using detail::kMaxFields;
    T rec{};
    const std::size_t n = detail::checked_field_count<T>();
    Value& node = in.node;
    if (node.kind == Value::Kind::map) {
        std::bitset<kMaxFields> seen;
        for (auto& [key, value] : node.entries) {
            const std::size_t p = detail::value_field_key<T>(in.at(key));
            if (p == n) continue;
            if (seen[p]) throw Refusal(duplicate_field(detail::field_names<T>()[p].name));
            seen[p] = true;
            detail::read_field(in.at(value), rec, p);
        }
        if (auto missing = detail::settle_map(rec, seen)) throw Refusal(*missing);
    } else if (node.kind == Value::Kind::list) {
        const std::size_t given = node.items.size();
        for (std::size_t p = 0; p < n && p < given; ++p) detail::read_field(in.at(node.items[p]), rec, p);
        if (auto missing = detail::settle_seq(rec, given, expecting)) throw Refusal(*missing);
        if (given > n) throw Refusal(invalid_length(given, elements_in_sequence(n)));
    } else {
        refuse_type(in, expecting);
    }
    detail::run_after_read(rec);
    out = std::move(rec);
}

// ---- tuple records: an array of exactly their fields ----

namespace detail {

template <class T>
struct TupleRecord {
    static std::size_t size() { return field_names<T>().size(); }
    static std::string expecting() { return tuple_of_size(size()); }
    template <class W>
    static void write(W& w, const T& rec) {
        write_positional(w, size(), [&] {
            each_field(rec, [&]<class X, class... O>(std::size_t, std::string_view, const X& f, const O&...) {
                Codec<X, flavour_of<O...>>::write(w, f);
            });
        });
    }
    template <class R>
    static void read(R& r, T& out) {
        T rec{};
        const auto element = [&](R& in, std::size_t i) { read_field(in, rec, i); };
        if constexpr (std::is_same_v<R, MsgpackReader>)
            read_positional(r, size(), expecting(), element,
                            [&](std::size_t i, std::uint8_t b) { field_from_byte(rec, i, b); });
        else
            read_positional(r, size(), expecting(), element);
        out = std::move(rec);
    }
    // A decoded list: too few elements are refused before any is read, too
    // many after all are.
    static void read(ValueIn in, T& out) {
        const std::size_t n = size();
        if (in.node.kind != Value::Kind::list) refuse_type(in, expecting());
        auto& items = in.node.items;
        if (items.size() < n) throw Refusal(invalid_length(items.size(), expecting()));
        T rec{};
        for (std::size_t i = 0; i < n; ++i) read_field(in.at(items[i]), rec, i);
        if (items.size() > n) throw Refusal(invalid_length(items.size(), elements_in_sequence(n)));
        out = std::move(rec);
    }
};

}  // namespace detail

namespace detail {

template <class T, Flavour F>
struct RecordCodec {
    static std::string expecting() {
        if constexpr (detail::is_tuple_record<T>())
            return detail::TupleRecord<T>::expecting();
        else
            return record_expecting<T>();
    }
    template <class W>
    static void write(W& w, const T& v) {
        if constexpr (detail::is_tuple_record<T>())
            detail::TupleRecord<T>::write(w, v);
        else
            write_record(w, v);
    }
    static void read(MsgpackReader& r, T& v) {
        if constexpr (detail::is_tuple_record<T>())
            detail::TupleRecord<T>::read(r, v);
        else
            read_record(r, r.take(), v, expecting());
    }
    static void read(JsonReader& r, T& v) {
        if constexpr (detail::is_tuple_record<T>())
            detail::TupleRecord<T>::read(r, v);
        else
            read_record(r, v, expecting());
    }
    static void read(ValueIn in, T& v) {
        if constexpr (detail::is_tuple_record<T>())
            detail::TupleRecord<T>::read(in, v);
        else
            read_record(in, v, expecting());
    }
    static void from_byte(std::uint8_t b, T&) { refuse_byte(b, expecting()); }
};

}  // namespace detail

// ---- enums ----

namespace detail {

// Calls fn(index constant, name, variant member, options...) for every
// variant of a data enum.
template <class Fn>
struct EachVariant {
    Fn fn;
    template <std::size_t I, class Var, class... O>
    void operator()(std::in_place_index_t<I> idx, std::string_view name, Var& var, const O&... opts) {
        fn(idx, name, var, opts...);
    }
};
template <class E, class Fn>
void each_variant(E& e, Fn fn) {
    EachVariant<Fn> v{fn};
    variants(v, e);
}

template <std::size_t I, class Var>
using Alternative = std::variant_alternative_t<I, std::remove_const_t<Var>>;

// A unit variant's alternative: codec::Unit, or a named empty type built on it.
template <class A>
inline constexpr bool is_unit = std::is_base_of_v<Unit, A>;

template <std::size_t I, class Var, class... O>
constexpr VariantKind kind_of() {
    if constexpr (is_unit<Alternative<I, Var>>) return VariantKind::unit;
    if constexpr (has_option<StructVariant, O...>) return VariantKind::struct_variant;
    return VariantKind::newtype;
}

// The payload of an alternative: itself, or the member `via` names.
template <class A>
A& payload_of(A& alt) {
    return alt;
}
template <class A, class O, class... Rest>
decltype(auto) payload_of(A& alt, const O& o, const Rest&... rest) {
    if constexpr (is_via<O>)
        return (alt.*(o.member));
    else
        return payload_of(alt, rest...);
}

template <class E>
struct DataEnumShape {
    std::vector<std::string_view> names;
    std::vector<VariantKind> kinds;
    EnumShape shape() const { return {names, kinds}; }
};

template <class E>
const DataEnumShape<E>& data_enum_shape() {
    static const DataEnumShape<E> s = [] {
        DataEnumShape<E> out;
        E e{};
        each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view name,
                                                                    Var&, const O&...) {
            out.names.push_back(name);
            out.kinds.push_back(kind_of<I, Var, O...>());
        });
        return out;
    }();
    return s;
}

template <class E, class Alt>
std::string struct_variant_expecting() {
    return "struct variant " + std::string(enum_name<E>()) + "::" + std::string(Alt::codec_name);
}

// Reads the payload of variant `index` into the enum's variant member, from
// a reader positioned at the payload (MessagePack, JSON, or a decoded value).
template <class E, class R>
void read_payload(R& r, E& e, std::size_t index) {
    each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view, Var& var,
                                                              const O&... opts) {
        if (I != index) return;
        using Alt = Alternative<I, Var>;
        auto& alt = var.template emplace<I>();
        constexpr VariantKind kind = kind_of<I, Var, O...>();
        if constexpr (kind == VariantKind::unit) {
            if constexpr (std::is_same_v<R, JsonReader>)
                r.read_null(expect::unit);
            else
                read_unit_payload(r);
        } else if constexpr (kind == VariantKind::struct_variant) {
            if constexpr (std::is_same_v<R, MsgpackReader>)
                read_record(r, r.take(), alt, struct_variant_expecting<E, Alt>());
            else
                read_record(r, alt, struct_variant_expecting<E, Alt>());
        } else {
            auto& payload = payload_of(alt, opts...);
            Codec<std::remove_cvref_t<decltype(payload)>, flavour_of<O...>>::read(r, payload);
        }
    });
}

template <class E, class Fn>
void for_active_variant(const E& e, Fn fn) {
    each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view name,
                                                              Var& var, const O&... opts) {
        if (var.index() != I) return;
        using Alt = Alternative<I, Var>;
        if constexpr (is_unit<Alt>)
            fn(name, true, [](auto&) {});
        else
            fn(name, false, [&](auto& w) {
                const auto& payload = payload_of(std::get<I>(var), opts...);
                Codec<std::remove_cvref_t<decltype(payload)>, flavour_of<O...>>::write(w, payload);
            });
    });
}

template <class E>
void read_payload_unit(E& e, std::size_t index) {
    each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view, Var& var,
                                                              const O&...) {
        if constexpr (is_unit<Alternative<I, Var>>)
            if (I == index) var.template emplace<I>();
    });
}

// The step a refusal of a data enum's payload takes: the variant, named by
// the option it stands for where it names one.
template <class E>
ReadPlace variant_place(E& e, std::size_t index, const SettingScope& scope) {
    ReadPlace at;
    each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view name, Var&,
                                                              const O&... opts) {
        if (I != index) return;
        at.field = name;
        if constexpr ((is_spec_option<O> || ...)) at.setting = setting_name(name, scope, opts...);
    });
    return at;
}

template <class E, Flavour F>
struct DataEnumCodec {
    static std::string expecting() { return "enum " + std::string(enum_name<E>()); }
    template <class W>
    static void write(W& w, const E& e) {
        detail::for_active_variant(e, [&](std::string_view name, bool unit, auto write_payload) {
            if constexpr (std::is_same_v<W, MsgpackWriter>) {
                if (unit) return w.str(name);
                w.map_header(1);
                w.str(name);
                write_payload(w);
            } else {
                if (unit) return w.string(name);
                w.begin_object();
                w.key(name);
                write_payload(w);
                w.end_object();
            }
        });
    }
    static void read(MsgpackReader& r, E& e) {
        const VariantHead head = read_enum_head(r, detail::data_enum_shape<E>().shape());
        if (!head.payload) return detail::read_payload_unit(e, head.index);
        try {
            detail::read_payload(r, e, head.index);
        } catch (Refusal& x) {
            x.place.push_back(detail::variant_place(e, head.index, r.setting_scope()));
            throw;
        }
    }
    static void read(JsonReader& r, E& e) {
        const auto& shape = detail::data_enum_shape<E>();
        const VariantHead head = read_enum_head(r, shape.shape());
        if (!head.payload) return detail::read_payload_unit(e, head.index);
        {
            JsonPlace place(r, shape.names[head.index]);
            detail::read_payload(r, e, head.index);
        }
        finish_enum_object(r);
    }
    static void read(ValueIn in, E& e) {
        const ValueHead head = read_enum_head(in, detail::data_enum_shape<E>().shape());
        if (!head.payload) return detail::read_payload_unit(e, head.index);
        ValueIn payload = in.at(*head.payload);
        detail::read_payload(payload, e, head.index);
    }
    static void from_byte(std::uint8_t b, E&) { refuse_byte(b, expecting()); }
};

}  // namespace detail

// ---- records and enums compiled once ----

// A record or data enum large enough that compiling its writers and readers
// in every file that uses it costs more than a call: it declares
//   void codec_outlined(std::type_identity<T>);
// (found by argument-dependent lookup) beside its declarations, and one
// library file includes core/codec/outlined.hpp and instantiates
// `template struct codec::Outlined<T>;`. Elsewhere the plain flavour calls
// those instances and compiles none of the walk; a missing instance fails
// the link. A file instantiating one that holds another outlined type first
// declares `extern template struct codec::Outlined<Inner>;`, or it would
// compile the inner walk again.
template <class T>
concept OutlinedType = requires { codec_outlined(std::type_identity<T>{}); };

namespace detail {

template <class T>
using InlineCodec = std::conditional_t<Record<T>, RecordCodec<T, Flavour::plain>, DataEnumCodec<T, Flavour::plain>>;

}  // namespace detail

template <class T>
struct Outlined : detail::InlineCodec<T> {
    static void write(MsgpackWriter& w, const T& v);
    static void write(JsonWriter& w, const T& v);
    static void read(MsgpackReader& r, T& v);
    static void read(JsonReader& r, T& v);
    // Reading a decoded value stays where it is used: not every record's
    // fields read one.
    template <std::same_as<ValueIn> In>
    static void read(In in, T& v) {
        detail::InlineCodec<T>::read(in, v);
    }
};

namespace detail {

template <class T, Flavour F, class Inline>
using OutlinedOr = std::conditional_t<F == Flavour::plain && OutlinedType<T>, Outlined<T>, Inline>;

}  // namespace detail

template <class T, Flavour F>
    requires Record<T>
struct Codec<T, F> : detail::OutlinedOr<T, F, detail::RecordCodec<T, F>> {};

template <class E, Flavour F>
    requires DataEnum<E>
struct Codec<E, F> : detail::OutlinedOr<E, F, detail::DataEnumCodec<E, F>> {};

template <class E, Flavour F>
    requires UnitEnumType<E>
struct Codec<E, F> {
    static constexpr auto decl = codec_enum(E{});
    static constexpr std::size_t N = decl.variants.size();
    static constexpr std::array<VariantKind, N> kinds = [] {
        std::array<VariantKind, N> k{};
        k.fill(VariantKind::unit);
        return k;
    }();
    static EnumShape shape() { return {decl.variants, kinds}; }
    static std::string expecting() { return "enum " + std::string(decl.name); }
    static void write(MsgpackWriter& w, E e) { w.str(decl.variants[static_cast<std::size_t>(e)]); }
    static void write(JsonWriter& w, E e) { w.string(decl.variants[static_cast<std::size_t>(e)]); }
    static void read(MsgpackReader& r, E& e) {
        const VariantHead head = read_enum_head(r, shape());
        if (head.payload) read_unit_payload(r);
        e = static_cast<E>(head.index);
    }
    static void read(JsonReader& r, E& e) {
        const VariantHead head = read_enum_head(r, shape());
        if (head.payload) {
            {
                JsonPlace place(r, decl.variants[head.index]);
                r.read_null(expect::unit);
            }
            finish_enum_object(r);
        }
        e = static_cast<E>(head.index);
    }
    static void read(ValueIn in, E& e) {
        const ValueHead head = read_enum_head(in, shape());
        if (head.payload) read_unit_payload(in.at(*head.payload));
        e = static_cast<E>(head.index);
    }
    static void from_byte(std::uint8_t b, E&) { refuse_byte(b, expecting()); }
};

// ---- single-value wrapper records ----

// A record of one unnamed field (a tuple struct of one value): written and
// read as its value alone; named "tuple struct {}" where a byte stands for it.
// The value is the member `value`, or the one `codec_newtype_member` points to.
template <class T>
concept Newtype = requires(T& t) {
    { T::codec_newtype_name } -> std::convertible_to<std::string_view>;
} && (requires(T& t) { t.value; } || requires { T::codec_newtype_member; });

namespace detail {

template <class T>
decltype(auto) newtype_value(T& t) {
    if constexpr (requires { std::remove_const_t<T>::codec_newtype_member; })
        return (t.*(std::remove_const_t<T>::codec_newtype_member));
    else
        return (t.value);
}

}  // namespace detail

template <class T, Flavour F>
    requires Newtype<T>
struct Codec<T, F> {
    using Inner = Codec<std::remove_cvref_t<decltype(detail::newtype_value(std::declval<T&>()))>, F>;
    static std::string expecting() { return "tuple struct " + std::string(T::codec_newtype_name); }
    template <class W>
    static void write(W& w, const T& v) {
        Inner::write(w, detail::newtype_value(v));
    }
    template <class R>
    static void read(R& r, T& v) {
        Inner::read(r, detail::newtype_value(v));
    }
    static void read(ValueIn in, T& v) { Inner::read(in, detail::newtype_value(v)); }
    static void from_byte(std::uint8_t b, T&) { refuse_byte(b, expecting()); }
};

// ---- values kept as another value ----

// A type written and read as a value of another type the codec knows: it
// declares `S codec_as(const T&)` and `void codec_from(S&&, T&)`, found by
// argument-dependent lookup. codec_from may refuse with a Refusal, which JSON
// text reports at the reader's place.
template <class T>
concept KeptAs = requires(const T& t) { codec_as(t); };

template <class T, Flavour F>
    requires KeptAs<T>
struct Codec<T, F> {
    using Kept = std::remove_cvref_t<decltype(codec_as(std::declval<const T&>()))>;
    using Inner = Codec<Kept>;
    static std::string expecting() { return Inner::expecting(); }
    template <class W>
    static void write(W& w, const T& v) {
        Inner::write(w, codec_as(v));
    }
    static void read(MsgpackReader& r, T& v) {
        Kept k{};
        Inner::read(r, k);
        codec_from(std::move(k), v);
    }
    static void read(JsonReader& r, T& v) {
        Kept k{};
        Inner::read(r, k);
        try {
            codec_from(std::move(k), v);
        } catch (const JsonError&) {
            throw;
        } catch (const Refusal& e) {
            r.fail(e.message());
        }
    }
    static void read(ValueIn in, T& v) {
        Kept k{};
        Inner::read(in, k);
        codec_from(std::move(k), v);
    }
    static void from_byte(std::uint8_t b, T&) { refuse_byte(b, expecting()); }
};

// ---- forms read by rules of their own ----

// A value form (a number or a word, a duration text, one value or a list of
// them) read by a rule over the value decoded whole, so that it takes the
// same values with the same messages in every reader. The type declares, for
// argument-dependent lookup:
//   std::string_view codec_form_expecting(std::type_identity<T>)
//   void codec_read_form(ValueIn, T&)       (refusing with a Refusal)
//   void codec_write_form(W&, const T&)     (for both writers)
// and, when JSON text reads a list form where it stands (its elements on the
// reader's path), void codec_read_form_list(JsonReader&, T&) for a '['.
template <class T>
concept ValueForm = requires(ValueIn in, T& v) { codec_read_form(in, v); };

template <class T, Flavour F>
    requires ValueForm<T>
struct Codec<T, F> {
    static std::string expecting() { return std::string(codec_form_expecting(std::type_identity<T>{})); }
    template <class W>
    static void write(W& w, const T& v) {
        codec_write_form(w, v);
    }
    static void read(MsgpackReader& r, T& v) { read_via_value<Codec>(r, v); }
    static void read(JsonReader& r, T& v) {
        if constexpr (requires { codec_read_form_list(r, v); })
            if (r.peek() == '[') return codec_read_form_list(r, v);
        read_scalar_via_value<Codec>(r, v, expecting());
    }
    static void read(ValueIn in, T& v) { codec_read_form(in, v); }
    static void from_byte(std::uint8_t b, T& v) { from_byte_via_value<Codec>(b, v); }
};

// ---- entry points ----

// A value as a whole document; `poll`, when given, is looked at as the
// bytes grow (MsgpackWriter::poll_every).
template <class T, Flavour F = Flavour::plain>
std::vector<std::uint8_t> to_msgpack(const T& v, const Poll& poll = {}) {
    std::vector<std::uint8_t> out;
    MsgpackWriter w(out);
    w.poll_every(poll);
    Codec<T, F>::write(w, v);
    return out;
}

template <class T, Flavour F = Flavour::plain>
std::string to_json(const T& v, JsonWriter::Style style = JsonWriter::Style::compact) {
    std::string out;
    JsonWriter w(out, style);
    Codec<T, F>::write(w, v);
    return out;
}

// Reads one value: MessagePack from the front of the input, bytes after it
// left alone; JSON as the whole text, whitespace alone allowed after it. A
// MessagePack reading looks at `poll`, when given, as it goes
// (MsgpackReader::poll_every).
template <class T, Flavour F = Flavour::plain>
T from_msgpack(std::span<const std::uint8_t> bytes, std::uint16_t depth = MsgpackReader::kDefaultDepth,
               const Poll& poll = {}) {
    MsgpackReader r(bytes, depth);
    r.poll_every(poll);
    T v{};
    Codec<T, F>::read(r, v);
    return v;
}

// Reads a file's one MessagePack document, which must be all of the input:
// bytes after it are refused ("{} bytes follow the end of the document"),
// since a file holding more than its document is not the file that was
// written.
template <class T, Flavour F = Flavour::plain>
T from_msgpack_document(std::span<const std::uint8_t> bytes, std::uint16_t depth = MsgpackReader::kDefaultDepth,
                        const Poll& poll = {}) {
    MsgpackReader r(bytes, depth);
    r.poll_every(poll);
    T v{};
    Codec<T, F>::read(r, v);
    r.expect_end();
    return v;
}

template <class T, Flavour F = Flavour::plain>
T from_json(std::string_view text, int depth = JsonReader::kDefaultDepth) {
    JsonReader r(text, depth);
    T v{};
    Codec<T, F>::read(r, v);
    if (r.peek() >= 0) r.fail_at_next("trailing characters");
    return v;
}

}  // namespace tamsel::codec
