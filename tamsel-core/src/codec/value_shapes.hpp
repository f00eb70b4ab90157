#pragma once
// The shapes a walk over declared values steps through, and the one step
// every such walk takes: what a value of each shape holds one level down. A
// list holds its entries, an optional or boxed value what it holds, a shared
// block its value, a pair or tuple its elements, a data enum its variants'
// payloads, and a value kept as another (codec_as) that other. A record holds
// nothing here: a walk reads its fields through its declaration, with their
// options; nor does any other value, a leaf.
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/codec.hpp"
#include "core/num/ring.hpp"

namespace tamsel::codec::detail {

template <class>
struct ListOf {
    using type = void;
};
template <class X>
struct ListOf<std::vector<X>> {
    using type = X;
};
template <class X>
struct ListOf<std::deque<X>> {
    using type = X;
};
template <class X>
struct ListOf<InlineList<X>> {
    using type = X;
};
template <class X>
struct ListOf<Ring<X>> {
    using type = X;
};
template <class X, std::size_t N>
struct ListOf<std::array<X, N>> {
    using type = X;
};

template <class>
struct OptionalOf {
    using type = void;
};
template <class X>
struct OptionalOf<std::optional<X>> {
    using type = X;
};
template <class X>
struct OptionalOf<Boxed<X>> {
    using type = X;
};

template <class>
inline constexpr bool is_shared = false;
template <class X>
inline constexpr bool is_shared<Shared<X>> = true;

template <class>
inline constexpr bool is_pair_or_tuple = false;
template <class A, class B>
inline constexpr bool is_pair_or_tuple<std::pair<A, B>> = true;
template <class... X>
inline constexpr bool is_pair_or_tuple<std::tuple<X...>> = true;

template <class X>
inline constexpr bool is_data_enum = DataEnum<X> && !UnitEnumType<X>;

// What a value kept as another is kept as.
template <class X>
using KeptAsType = std::remove_cvref_t<decltype(codec_as(std::declval<const X&>()))>;

// The type level: f.template operator()<H>() for each type H that a value of
// type X holds one level down.
template <class X, class Fn>
void each_held_type(Fn&& f) {
    if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
        f.template operator()<typename ListOf<X>::type>();
    } else if constexpr (!std::is_same_v<typename OptionalOf<X>::type, void>) {
        f.template operator()<typename OptionalOf<X>::type>();
    } else if constexpr (is_shared<X>) {
        f.template operator()<typename X::value_type>();
    } else if constexpr (is_pair_or_tuple<X>) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (f.template operator()<std::remove_cvref_t<std::tuple_element_t<I, X>>>(), ...);
        }(std::make_index_sequence<std::tuple_size_v<X>>{});
    } else if constexpr (Record<X>) {
    } else if constexpr (is_data_enum<X>) {
        const X e{};
        each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view,
                                                                  const Var&, const O&...) {
            using Alt = Alternative<I, Var>;
            if constexpr (!is_unit<Alt>)
                f.template operator()<std::remove_cvref_t<decltype(payload_of(std::declval<const Alt&>(),
                                                                              std::declval<const O&>()...))>>();
        });
    } else if constexpr (KeptAs<X>) {
        f.template operator()<KeptAsType<X>>();
    }
}

// The value level: f.template operator()<H, G>(h) for each value h of type H
// that `v` holds one level down, G its float form (a variant's payload takes
// its variant's, anything else `v`'s, F), while f returns true; false where
// f stopped the walk.
template <class X, Flavour F, class Fn>
bool each_held(const X& v, Fn&& f) {
    if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!f.template operator()<typename ListOf<X>::type, F>(v[i])) return false;
        return true;
    } else if constexpr (!std::is_same_v<typename OptionalOf<X>::type, void>) {
        return !v || f.template operator()<typename OptionalOf<X>::type, F>(*v);
    } else if constexpr (is_shared<X>) {
        return f.template operator()<typename X::value_type, F>(*v);
    } else if constexpr (is_pair_or_tuple<X>) {
        return std::apply(
            [&](const auto&... e) { return (f.template operator()<std::remove_cvref_t<decltype(e)>, F>(e) && ...); },
            v);
    } else if constexpr (Record<X>) {
        return true;
    } else if constexpr (is_data_enum<X>) {
        bool on = true;
        each_variant(v, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view,
                                                                  const Var& var, const O&... opts) {
            if constexpr (!is_unit<Alternative<I, Var>>) {
                if (var.index() != I) return;
                const auto& payload = payload_of(std::get<I>(var), opts...);
                on = f.template operator()<std::remove_cvref_t<decltype(payload)>, flavour_of<O...>>(payload);
            }
        });
        return on;
    } else if constexpr (KeptAs<X>) {
        return f.template operator()<KeptAsType<X>, F>(codec_as(v));
    } else {
        return true;
    }
}

// Two values of one type side by side, where they hold alike: lists of one
// length entry by entry, optionals that both hold a value, shared blocks
// that are not one block, tuples element by element, enums at one variant
// by their payloads, what both are kept as. f.template operator()<H, G>(a, b)
// as each_held calls it, while f returns true.
template <class X, Flavour F, class Fn>
bool each_held_pair(const X& a, const X& b, Fn&& f) {
    if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
        if (a.size() != b.size()) return true;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!f.template operator()<typename ListOf<X>::type, F>(a[i], b[i])) return false;
        return true;
    } else if constexpr (!std::is_same_v<typename OptionalOf<X>::type, void>) {
        return !(a && b) || f.template operator()<typename OptionalOf<X>::type, F>(*a, *b);
    } else if constexpr (is_shared<X>) {
        return a.same_block(b) || f.template operator()<typename X::value_type, F>(*a, *b);
    } else if constexpr (is_pair_or_tuple<X>) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (f.template operator()<std::remove_cvref_t<std::tuple_element_t<I, X>>, F>(std::get<I>(a),
                                                                                              std::get<I>(b)) &&
                    ...);
        }(std::make_index_sequence<std::tuple_size_v<X>>{});
    } else if constexpr (Record<X>) {
        return true;
    } else if constexpr (is_data_enum<X>) {
        bool on = true;
        each_variant(a, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view,
                                                                  const Var& va, const O&... opts) {
            if constexpr (!is_unit<Alternative<I, Var>>) {
                if (va.index() != I) return;
                each_variant(b, [&]<std::size_t J, class VarB, class... P>(std::in_place_index_t<J>,
                                                                           std::string_view, const VarB& vb,
                                                                           const P&...) {
                    if constexpr (I == J && std::is_same_v<Var, VarB>) {
                        if (vb.index() != J) return;
                        const auto& pa = payload_of(std::get<I>(va), opts...);
                        const auto& pb = payload_of(std::get<I>(vb), opts...);
                        on = f.template operator()<std::remove_cvref_t<decltype(pa)>, flavour_of<O...>>(pa, pb);
                    }
                });
            }
        });
        return on;
    } else if constexpr (KeptAs<X>) {
        return f.template operator()<KeptAsType<X>, F>(codec_as(a), codec_as(b));
    } else {
        return true;
    }
}

}  // namespace tamsel::codec::detail
