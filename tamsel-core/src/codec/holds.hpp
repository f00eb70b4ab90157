#pragma once
// Whether a value of a type holds, at any depth, a field its declaration
// marks in some way (a setting, a made value): worked out once per type and
// mark by a walk of the declarations, so that a walk over values descends
// only into what can hold one. `Marks` says which fields are marked:
//   Marks::template field<X, O...>()  a field of type X with options O is one
//   Marks::template record<T>()       every field of record T is one
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/codec/codec.hpp"
#include "core/codec/value_shapes.hpp"

namespace tamsel::codec::detail {

template <class Marks, class X>
bool holds();

template <class Marks, class T>
bool record_holds() {
    if constexpr (Marks::template record<T>()) {
        return true;
    } else {
        bool any = false;
        const T rec{};
        each_field(rec, [&]<class X, class... O>(std::size_t, std::string_view, const X&, const O&...) {
            any = any || Marks::template field<X, O...>() || holds<Marks, X>();
        });
        return any;
    }
}

template <class Marks, class E>
bool enum_holds() {
    bool any = false;
    const E e{};
    each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view, const Var&,
                                                              const O&...) {
        using Alt = Alternative<I, Var>;
        if constexpr (!is_unit<Alt>) {
            using Payload = std::remove_cvref_t<decltype(payload_of(std::declval<Alt&>(), std::declval<const O&>()...))>;
            any = any || holds<Marks, Payload>();
        }
    });
    return any;
}

template <class Marks, class X>
bool holds() {
    if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
        return holds<Marks, typename ListOf<X>::type>();
    } else if constexpr (!std::is_same_v<typename OptionalOf<X>::type, void>) {
        return holds<Marks, typename OptionalOf<X>::type>();
    } else if constexpr (is_shared<X>) {
        return holds<Marks, typename X::value_type>();
    } else if constexpr (is_pair_or_tuple<X>) {
        return std::apply([](const auto&... e) { return (holds<Marks, std::remove_cvref_t<decltype(e)>>() || ...); },
                          X{});
    } else if constexpr (Record<X>) {
        static const bool found = record_holds<Marks, X>();
        return found;
    } else if constexpr (DataEnum<X> && !UnitEnumType<X>) {
        static const bool found = enum_holds<Marks, X>();
        return found;
    } else if constexpr (KeptAs<X>) {
        return holds<Marks, std::remove_cvref_t<decltype(codec_as(std::declval<const X&>()))>>();
    } else {
        return false;
    }
}

}  // namespace tamsel::codec::detail
