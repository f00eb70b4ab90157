#pragma once
// Where two records of one type part, field by field: the first declared
// field whose written bytes differ, by name, with both values as JSON text,
// for a message that names a setting and shows what each side holds. Fields
// are compared by their bytes, so a NaN equals a NaN of the same bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/codec/difference.hpp"

namespace tamsel::codec {

namespace detail {

// Whether two values write the same bytes, into the thread's two buffers,
// which a walk over many records reuses.
template <class X, Flavour F>
bool same_bytes(const X& a, const X& b) {
    thread_local std::vector<std::uint8_t> x, y;
    x.clear();
    y.clear();
    MsgpackWriter wx(x), wy(y);
    Codec<X, F>::write(wx, a);
    Codec<X, F>::write(wy, b);
    return x == y;
}

// Every float shown, those that are not finite as their words.
template <class X, Flavour F>
std::string field_json(const X& v) {
    std::string out;
    JsonWriter w(out);
    w.write_export_floats();
    Codec<X, F>::write(w, v);
    return out;
}

}  // namespace detail

// The first field of `a` and `b` whose bytes differ, named alike on both
// sides (`a`'s value as read, `b`'s as built), or none when every field
// writes the same bytes. Slow beside operator==: for the path that
// has found two records unequal and is to say where.
template <class T>
std::optional<SettingDifference> first_field_difference(const T& a, const T& b) {
    std::optional<SettingDifference> out;
    detail::each_field(a, [&]<class X, class... O>(std::size_t i, std::string_view name, const X& x, const O&...) {
        if (out) return;
        // The same field of `b`: the walk visits every field's type, and
        // only the one at i is called.
        detail::field_at(b, i, [&](std::string_view, const auto& y, const auto&...) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(y)>, X>) {
                constexpr Flavour F = flavour_of<O...>;
                if (!detail::same_bytes<X, F>(x, y))
                    out = SettingDifference::of_field(std::string(name), detail::field_json<X, F>(x),
                                                       detail::field_json<X, F>(y));
            }
        });
    });
    return out;
}

}  // namespace tamsel::codec
