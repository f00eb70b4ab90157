#pragma once
// The generic codec: one declaration per record drives every writer (MessagePack,
// compact and pretty JSON) and every reader: MessagePack (map, array and bin
// forms), JSON text (object and array forms, keeping the reader's path), and
// decoded values (a value read whole first, as a model's options are).
//
// A record declares its name and its fields in order:
//
//   struct Pca {
//       static constexpr std::string_view codec_name = "Pca";
//       std::vector<double> eig;
//       double trace = 0.0;
//       std::vector<double> loadings;
//   };
//   template <class V, codec::Self<Pca> R> void fields(V& v, R& r) {
//       v("eig", r.eig);
//       v("trace", r.trace);
//       v("loadings", r.loadings);
//   }
//
// Fields take the options, and records the traits, of field_options.hpp. A
// record may add a check run after it has been read, `void after_read(T&)`
// (found by argument-dependent lookup), which refuses with a Refusal.
//
// A unit enum declares `constexpr UnitEnum<N> codec_enum(E)` with its name
// and variant names in index order. A data enum is a struct with a
// `codec_name` and a std::variant member `value`, or a bare std::variant
// naming itself with `codec_enum_name(const E&)`, and declares its variants:
//
//   template <class V, codec::Self<Decay> E> void variants(V& v, E& e) {
//       v(std::in_place_index<0>, "Halflife", e.value, tagged);
//       v(std::in_place_index<1>, "Lam", e.value, tagged);
//   }
//
// An alternative of type codec::Unit, or of a named type derived from it, is
// a unit variant; `struct_variant` marks a record payload as a struct
// variant; any other alternative is a newtype variant carrying one value (or
// the member `via` names).
//
// A type of another layer joins the codec by a declaration of record.hpp (a
// single-value wrapper, a value kept as another, a value form read by its own
// rule), or, where no declaration says its bytes, with a specialization of
// Codec giving the members it needs: expecting(), write(MsgpackWriter&, const T&),
// write(JsonWriter&, const T&), read(MsgpackReader&, T&), read(JsonReader&,
// T&), read(ValueIn, T&) and from_byte.
//
// Value types: bool; std::uint8_t, std::uint32_t, std::uint64_t (with
// `count`: a count), std::int64_t; double (plain, or `tagged`); std::string;
// std::vector, InlineList, std::deque and Ring (lists and rings); std::array (fixed arrays);
// std::pair and std::tuple (tuples); std::optional and Boxed; Shared, as the
// value it holds; records; enums; and single-value wrappers (a
// `codec_newtype_name` and one member `value`), written as their value alone.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/error.hpp"
#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/codec/json_path.hpp"
#include "core/codec/json_reader.hpp"
#include "core/codec/json_writer.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "core/codec/scalars.hpp"
#include "core/codec/value.hpp"
#include "core/codec/vocabulary.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::codec {

// g++ 12 takes these scoped names for shadows of the like-named field options.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Flavour { plain, tagged, inf_text, count, unsigned_bits, flag, group_key, tagged_items, running_min, running_max };
#pragma GCC diagnostic pop

template <class... O>
inline constexpr Flavour flavour_of = has_option<Tagged, O...>         ? Flavour::tagged
                                      : has_option<InfText, O...>      ? Flavour::inf_text
                                      : has_option<Count, O...>        ? Flavour::count
                                      : has_option<UnsignedBits, O...> ? Flavour::unsigned_bits
                                      : has_option<Flag, O...>         ? Flavour::flag
                                      : has_option<GroupKeyText, O...> ? Flavour::group_key
                                      : has_option<TaggedItems, O...>  ? Flavour::tagged_items
                                      : has_option<RunningMin, O...>   ? Flavour::running_min
                                      : has_option<RunningMax, O...>   ? Flavour::running_max
                                                                       : Flavour::plain;


// ---- detection ----

struct FieldProbe {
    template <class T, class... O>
    void operator()(std::string_view, T&, const O&...) {}
};
struct VariantProbe {
    template <std::size_t I, class Var, class... O>
    void operator()(std::in_place_index_t<I>, std::string_view, Var&, const O&...) {}
};

template <class T>
concept Record = requires(T& t, FieldProbe& v) {
    { T::codec_name } -> std::convertible_to<std::string_view>;
    fields(v, t);
};
template <class T>
concept DataEnum = requires(T& t, VariantProbe& v) { variants(v, t); };

// A data enum's name: its codec_name, or what codec_enum_name says of a bare
// std::variant.
template <class E>
constexpr std::string_view enum_name() {
    if constexpr (requires { E::codec_name; })
        return E::codec_name;
    else
        return codec_enum_name(E{});
}
template <class T>
concept UnitEnumType = std::is_enum_v<T> && requires(T e) { codec_enum(e); };

template <class T, Flavour F = Flavour::plain>
struct Codec;

// A form whose values are scalars, read from JSON text or MessagePack as a
// decoded value is read (Codec C's read(ValueIn, T&)). In JSON a container is
// refused as the wrong type without being read through, and the decoded
// reading's refusals take the reader's position.
template <class C, class T>
void read_scalar_via_value(JsonReader& r, T& out, std::string_view expecting) {
    const int c = r.peek();
    if (c == '[' || c == '{') r.fail_invalid_type_any(expecting);
    Value n = read_value(r);
    try {
        C::read(ValueIn{n, Dialect::json}, out);
    } catch (const JsonError&) {
        throw;
    } catch (const Refusal& e) {
        r.fail(e.message());
    }
}
template <class C, class T>
void read_via_value(MsgpackReader& r, T& out) {
    Value n = read_value(r);
    C::read(ValueIn{n, Dialect::msgpack}, out);
}
// A byte of a bin read positionally, as the integer it is.
template <class C, class T>
void from_byte_via_value(std::uint8_t b, T& out) {
    Value n = Value::of(Value::Kind::uint);
    n.width = 8;
    n.u = b;
    C::read(ValueIn{n, Dialect::msgpack}, out);
}

// ---- numbers, flags, texts ----

// A plain float: in JSON one that is not finite is null, or in the export
// of a bank's state its word ("inf", "-inf", "nan"), which the export's
// read-back takes back (JsonWriter::write_export_floats,
// JsonReader::accept_export_floats); elsewhere JSON reads only a number.
template <>
struct Codec<double, Flavour::plain> {
    static std::string expecting() { return std::string(expect::f64); }
    static void write(MsgpackWriter& w, double v) { w.f64(v); }
    static void write(JsonWriter& w, double v) { w.number(v); }
    static void read(MsgpackReader& r, double& v) { v = read_f64(r); }
    static void read(JsonReader& r, double& v) { v = read_f64(r); }
    static void read(ValueIn in, double& v) { v = read_f64(in); }
    static void from_byte(std::uint8_t b, double& v) { v = b; }
};

template <>
struct Codec<double, Flavour::tagged> {
    static std::string expecting() { return std::string(expect::tagged_float); }
    static void write(MsgpackWriter& w, double v) { w.f64(v); }
    static void write(JsonWriter& w, double v) { w.tagged(v); }
    static void read(MsgpackReader& r, double& v) { v = read_tagged_f64(r); }
    static void read(JsonReader& r, double& v) { v = read_tagged_f64(r); }
    static void from_byte(std::uint8_t b, double& v) { v = b; }
};

// A running bound: written as a plain float, read as a tagged one, and in
// the read-back of an export also null as the infinity it starts from.
template <Flavour F>
    requires(F == Flavour::running_min || F == Flavour::running_max)
struct Codec<double, F> {
    static constexpr double start = F == Flavour::running_min ? std::numeric_limits<double>::infinity()
                                                              : -std::numeric_limits<double>::infinity();
    static std::string expecting() { return std::string(expect::tagged_float); }
    static void write(MsgpackWriter& w, double v) { w.f64(v); }
    static void write(JsonWriter& w, double v) { w.number(v); }
    static void read(MsgpackReader& r, double& v) { v = read_tagged_f64(r); }
    static void read(JsonReader& r, double& v) { v = read_bound_f64(r, start); }
    static void from_byte(std::uint8_t b, double& v) { v = b; }
};

// Spec values: a number, or one of the float words ("inf", "Infinity", ...).
template <>
struct Codec<double, Flavour::inf_text> {
    static std::string expecting() { return std::string(expect::inf_number); }
    static void write(MsgpackWriter& w, double v) { w.inf_text(v); }
    static void write(JsonWriter& w, double v) { w.tagged(v); }
    static void read(MsgpackReader& r, double& v) { read_via_value<Codec>(r, v); }
    static void read(JsonReader& r, double& v) { read_scalar_via_value<Codec>(r, v, expect::inf_number); }
    static void read(ValueIn in, double& v) { v = read_inf_number(in); }
    static void from_byte(std::uint8_t b, double& v) { from_byte_via_value<Codec>(b, v); }
};

template <class U, Flavour F>
    requires((std::is_same_v<U, std::uint8_t> && F != Flavour::flag) || std::is_same_v<U, std::uint32_t> ||
             std::is_same_v<U, std::uint64_t>)
struct Codec<U, F> {
    static constexpr std::string_view word = F == Flavour::count            ? expect::usize
                                             : std::is_same_v<U, std::uint8_t>  ? expect::u8
                                             : std::is_same_v<U, std::uint32_t> ? expect::u32
                                                                                : expect::u64;
    static std::string expecting() { return std::string(word); }
    static void write(MsgpackWriter& w, U v) { w.uint(v); }
    static void write(JsonWriter& w, U v) { w.uint(v); }
    static void read(MsgpackReader& r, U& v) { v = static_cast<U>(read_uint(r, std::numeric_limits<U>::max(), word)); }
    static void read(JsonReader& r, U& v) { v = static_cast<U>(read_uint(r, std::numeric_limits<U>::max(), word)); }
    static void read(ValueIn in, U& v) { v = static_cast<U>(read_uint(in, std::numeric_limits<U>::max(), word)); }
    static void from_byte(std::uint8_t b, U& v) { v = b; }
};

template <Flavour F>
struct Codec<std::int64_t, F> {
    static std::string expecting() { return std::string(expect::i64); }
    static void write(MsgpackWriter& w, std::int64_t v) { w.sint(v); }
    static void write(JsonWriter& w, std::int64_t v) { w.sint(v); }
    static void read(MsgpackReader& r, std::int64_t& v) { v = read_i64(r); }
    static void read(JsonReader& r, std::int64_t& v) { v = read_i64(r); }
    static void from_byte(std::uint8_t b, std::int64_t& v) { v = b; }
};

// A signed key held as the bits of an unsigned one: written and read as that
// unsigned integer, so every value comes back bit for bit.
template <>
struct Codec<std::int64_t, Flavour::unsigned_bits> {
    using Bits = Codec<std::uint64_t, Flavour::plain>;
    static std::string expecting() { return Bits::expecting(); }
    template <class W>
    static void write(W& w, std::int64_t v) {
        Bits::write(w, static_cast<std::uint64_t>(v));
    }
    template <class R>
    static void read(R& r, std::int64_t& v) {
        std::uint64_t u = 0;
        Bits::read(r, u);
        v = static_cast<std::int64_t>(u);
    }
    static void read(ValueIn in, std::int64_t& v) {
        std::uint64_t u = 0;
        Bits::read(in, u);
        v = static_cast<std::int64_t>(u);
    }
    static void from_byte(std::uint8_t b, std::int64_t& v) { v = b; }
};

template <Flavour F>
struct Codec<bool, F> {
    static std::string expecting() { return std::string(expect::boolean); }
    static void write(MsgpackWriter& w, bool v) { w.boolean(v); }
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
    static void read(MsgpackReader& r, bool& v) { v = read_bool(r); }
    static void read(JsonReader& r, bool& v) { v = r.read_bool(expect::boolean); }
    static void read(ValueIn in, bool& v) { v = read_bool(in); }
    static void from_byte(std::uint8_t b, bool&) { refuse_byte(b, expect::boolean); }
};

// A 0/1 code held in a byte, as a boolean.
template <>
struct Codec<std::uint8_t, Flavour::flag> {
    using Bool = Codec<bool, Flavour::plain>;
    static std::string expecting() { return Bool::expecting(); }
    template <class W>
    static void write(W& w, std::uint8_t v) {
        Bool::write(w, v != 0);
    }
    template <class R>
    static void read(R& r, std::uint8_t& v) {
        bool b = false;
        Bool::read(r, b);
        v = b ? 1 : 0;
    }
    static void read(ValueIn in, std::uint8_t& v) {
        bool b = false;
        Bool::read(in, b);
        v = b ? 1 : 0;
    }
    static void from_byte(std::uint8_t b, std::uint8_t& v) {
        bool x = false;
        Bool::from_byte(b, x);
        v = x ? 1 : 0;
    }
};

template <Flavour F>
struct Codec<std::string, F> {
    static std::string expecting() { return std::string(expect::string); }
    static void write(MsgpackWriter& w, const std::string& v) { w.str(v); }
    static void write(JsonWriter& w, const std::string& v) { w.string(v); }
    static void read(MsgpackReader& r, std::string& v) { v = read_string(r); }
    static void read(JsonReader& r, std::string& v) { v = r.read_string(expect::string); }
    static void read(ValueIn in, std::string& v) { v = read_string(in); }
    static void from_byte(std::uint8_t b, std::string&) { refuse_byte(b, expect::string); }
};

// ---- optional values ----

// std::optional and Boxed alike: nil for none, else the value itself.
template <class Opt, class X, Flavour F>
struct OptionalCodec {
    using Inner = Codec<X, F>;
    static std::string expecting() {
        if constexpr (F == Flavour::tagged && std::is_same_v<X, std::vector<double>>)
            return std::string(expect::tagged_optional_list);
        return std::string(expect::option);
    }
    static void write(MsgpackWriter& w, const Opt& v) {
        if (v)
            Inner::write(w, *v);
        else
            w.nil();
    }
    static void write(JsonWriter& w, const Opt& v) {
        if (v)
            Inner::write(w, *v);
        else
            w.null();
    }
    static void read(MsgpackReader& r, Opt& v) {
        if (r.peek() == marker::nil) {
            r.take();
            v.reset();
            return;
        }
        v.emplace();
        Inner::read(r, *v);
    }
    static void read(JsonReader& r, Opt& v) {
        if (r.peek() == 'n') {
            r.read_null(expect::unit);
            v.reset();
            return;
        }
        v.emplace();
        Inner::read(r, *v);
    }
    static void read(ValueIn in, Opt& v) {
        if (in.node.is_null()) {
            v.reset();
            return;
        }
        v.emplace();
        Inner::read(in, *v);
    }
    static void from_byte(std::uint8_t b, Opt&) { refuse_byte(b, expecting()); }
};

template <class X, Flavour F>
struct Codec<std::optional<X>, F> : OptionalCodec<std::optional<X>, X, F> {};
template <class X, Flavour F>
struct Codec<Boxed<X>, F> : OptionalCodec<Boxed<X>, X, F> {};

// A shared value is its value alone in every reader and writer; a value read
// takes a block of its own.
template <class X, Flavour F>
struct Codec<Shared<X>, F> {
    using Inner = Codec<X, F>;
    static std::string expecting() { return Inner::expecting(); }
    template <class W>
    static void write(W& w, const Shared<X>& v) {
        Inner::write(w, *v);
    }
    static void read(MsgpackReader& r, Shared<X>& v) { read_into(r, v); }
    static void read(JsonReader& r, Shared<X>& v) { read_into(r, v); }
    static void read(ValueIn in, Shared<X>& v) { read_into(in, v); }
    static void from_byte(std::uint8_t b, Shared<X>& v) {
        X x{};
        Inner::from_byte(b, x);
        v = std::move(x);
    }

private:
    template <class R>
    static void read_into(R&& r, Shared<X>& v) {
        X x{};
        Inner::read(std::forward<R>(r), x);
        v = std::move(x);
    }
};

// A group's key: nil for the null group, else its text.
template <>
struct Codec<std::optional<std::string>, Flavour::group_key> : Codec<std::optional<std::string>, Flavour::plain> {
    static std::string expecting() { return "tuple struct GroupKey"; }
    static void from_byte(std::uint8_t b, std::optional<std::string>&) { refuse_byte(b, expecting()); }
};

// ---- lists and rings ----

template <class L, class X, Flavour F>
struct ListCodec {
    using Elem = Codec<X, F == Flavour::tagged_items ? Flavour::tagged : F>;
    static std::string expecting() {
        if constexpr (F == Flavour::tagged) {
            if constexpr (std::is_same_v<X, double>) return std::string(expect::tagged_list);
            if constexpr (std::is_same_v<X, std::vector<double>>) return std::string(expect::tagged_lists);
            if constexpr (std::is_same_v<X, std::optional<std::vector<double>>>)
                return std::string(expect::tagged_optional_lists);
        }
        return std::string(expect::sequence);
    }
    template <class W>
    static void write(W& w, const L& v) {
        if constexpr (std::is_same_v<W, MsgpackWriter>)
            w.array_header(v.size());
        else
            w.begin_array();
        for (const X& x : v) Elem::write(w, x);
        if constexpr (std::is_same_v<W, JsonWriter>) w.end_array();
    }
    static void read(MsgpackReader& r, L& out) {
        const std::uint8_t m = r.take();
        L list;
        if (marker::is_array(m)) {
            const std::uint32_t n = r.read_length(m);
            r.enter();
            if constexpr (requires { list.reserve(1); })
                list.reserve(reserve_count(n, r.remaining(), sizeof(X)));
            for (std::uint32_t i = 0; i < n; ++i) {
                X x{};
                try {
                    Elem::read(r, x);
                } catch (Refusal& e) {
                    e.place.push_back(ReadPlace::entry(i));
                    throw;
                }
                list.push_back(std::move(x));
            }
            r.leave();
        } else if (marker::is_bin(m)) {
            for (const std::uint8_t b : r.read_bytes(r.read_length(m))) {
                X x{};
                Elem::from_byte(b, x);
                list.push_back(std::move(x));
            }
        } else {
            r.refuse(m, expecting());
        }
        out = std::move(list);
    }
    static void read(JsonReader& r, L& out) {
        L list;
        r.begin_array(expecting());
        for (std::uint64_t i = 0; r.next_element(); ++i) {
            JsonPlace place(r, i);
            X x{};
            Elem::read(r, x);
            list.push_back(std::move(x));
        }
        r.end_array();
        out = std::move(list);
    }
    static void read(ValueIn in, L& out) {
        if (in.node.kind != Value::Kind::list) refuse_type(in, expecting());
        L list;
        if constexpr (requires { list.reserve(1); })
            list.reserve(std::min(in.node.items.size(), kMaxReserveBytes / sizeof(X)));
        for (Value& element : in.node.items) {
            X x{};
            Elem::read(in.at(element), x);
            list.push_back(std::move(x));
        }
        out = std::move(list);
    }
    static void from_byte(std::uint8_t b, L&) { refuse_byte(b, expecting()); }
};

template <class X, Flavour F>
struct Codec<std::vector<X>, F> : ListCodec<std::vector<X>, X, F> {};
template <class X, Flavour F>
struct Codec<std::deque<X>, F> : ListCodec<std::deque<X>, X, F> {};
template <class X, Flavour F>
struct Codec<InlineList<X>, F> : ListCodec<InlineList<X>, X, F> {};

// ---- tuples and fixed arrays: exactly N elements ----

namespace detail {

template <class Tup, Flavour F, class W, std::size_t... I>
void write_each(W& w, const Tup& t, std::index_sequence<I...>) {
    (Codec<std::remove_cvref_t<decltype(std::get<I>(t))>, F>::write(w, std::get<I>(t)), ...);
}

// Calls f(element) for element i of a tuple-like value.
template <class Tup, class Fn, std::size_t... I>
void at_index(Tup& t, std::size_t i, Fn&& f, std::index_sequence<I...>) {
    ((i == I ? (f(std::get<I>(t)), 0) : 0), ...);
}

// No element names the tuple it stands in.
struct Unnamed {
    std::string operator()(std::size_t) const { return {}; }
};

}  // namespace detail

// Exactly n elements in order, shared by tuples, fixed arrays and records
// written as tuples: `element(reader, i)` reads element i where it stands,
// `byte(i, b)` takes element i from a bin read positionally, and `name(i)`,
// asked only on a refusal inside element i, is what the step to it is called.
template <class W, class Each>
void write_positional(W& w, std::size_t n, Each each) {
    if constexpr (std::is_same_v<W, MsgpackWriter>)
        w.array_header(n);
    else
        w.begin_array();
    each();
    if constexpr (std::is_same_v<W, JsonWriter>) w.end_array();
}

template <class Element, class Byte, class Name = detail::Unnamed>
void read_positional(MsgpackReader& r, std::size_t n, std::string_view expecting, Element element, Byte byte,
                     Name name = {}) {
    const std::uint8_t m = r.take();
    if (marker::is_array(m)) {
        const std::uint32_t given = r.read_length(m);
        r.enter();
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= given) MsgpackReader::fail(invalid_length(i, expecting));
            try {
                element(r, i);
            } catch (Refusal& e) {
                ReadPlace at = ReadPlace::entry(i);
                at.name = name(i);
                e.place.push_back(std::move(at));
                throw;
            }
        }
        if (given > n) MsgpackReader::fail("array had incorrect length, expected " + std::to_string(n));
        r.leave();
    } else if (marker::is_bin(m)) {
        const auto bytes = r.read_bytes(r.read_length(m));
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= bytes.size()) MsgpackReader::fail(invalid_length(i, expecting));
            byte(i, bytes[i]);
        }
    } else {
        r.refuse(m, expecting);
    }
}

template <class Element>
void read_positional(JsonReader& r, std::size_t n, std::string_view expecting, Element element) {
    r.begin_array(expecting);
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.next_element()) {
            r.abandon_array();
            r.fail(invalid_length(i, expecting));
        }
        JsonPlace place(r, std::uint64_t{i});
        element(r, i);
    }
    r.end_array();
}

// A value that names the pair it heads (a group's key) declares, for
// argument-dependent lookup, `std::string codec_entry_name(const X&)`: what a
// message calls it.
template <class X>
concept EntryName = requires(const X& x) {
    { codec_entry_name(x) } -> std::convertible_to<std::string>;
};

template <class Tup, std::size_t N, Flavour F, bool IsArray>
struct FixedCodec {
    static std::string expecting() { return IsArray ? array_of_length(N) : tuple_of_size(N); }
    template <class W>
    static void write(W& w, const Tup& v) {
        write_positional(w, N, [&] { detail::write_each<Tup, F>(w, v, std::make_index_sequence<N>{}); });
    }
    template <class R>
    static void read(R& r, Tup& out) {
        Tup t{};
        const auto element = [&](R& in, std::size_t i) {
            detail::at_index(t, i, [&](auto& e) { Codec<std::remove_cvref_t<decltype(e)>, F>::read(in, e); },
                             std::make_index_sequence<N>{});
        };
        if constexpr (std::is_same_v<R, MsgpackReader>)
            read_positional(
                r, N, expecting(), element,
                [&](std::size_t i, std::uint8_t b) {
                    detail::at_index(t, i,
                                     [&](auto& e) { Codec<std::remove_cvref_t<decltype(e)>, F>::from_byte(b, e); },
                                     std::make_index_sequence<N>{});
                },
                [&](std::size_t i) { return name_of_entry(t, i); });
        else
            read_positional(r, N, expecting(), element);
        out = std::move(t);
    }
    static void from_byte(std::uint8_t b, Tup&) { refuse_byte(b, expecting()); }

private:
    // A refusal inside a later element of a tuple headed by a name, which
    // is read by then, is placed by that name: the value of a keyed entry
    // is named by its key, at no cost until a refusal.
    static std::string name_of_entry(const Tup& t, std::size_t i) {
        if constexpr (N > 1 && !IsArray) {
            using Head = std::remove_cvref_t<std::tuple_element_t<0, Tup>>;
            if constexpr (EntryName<Head>)
                if (i > 0) return codec_entry_name(std::get<0>(t));
        }
        return {};
    }
};

template <class X, std::size_t N, Flavour F>
struct Codec<std::array<X, N>, F> : FixedCodec<std::array<X, N>, N, F, true> {};
template <class A, class B, Flavour F>
struct Codec<std::pair<A, B>, F> : FixedCodec<std::pair<A, B>, 2, F, false> {};
template <class... X, Flavour F>
struct Codec<std::tuple<X...>, F> : FixedCodec<std::tuple<X...>, sizeof...(X), F, false> {};

}  // namespace tamsel::codec

#include "core/codec/record.hpp"
#include "core/codec/ring.hpp"
