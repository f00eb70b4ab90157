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

// The first of the values given.
template <class A, class... R>
const A& first_of(const A& a, const R&...) {
    return a;
}

// Whether the shared blocks given are all one block; fewer than two are not.
template <class... S>
bool one_block(const S&... s) {
    if constexpr (sizeof...(S) < 2)
        return false;
    else
        return (first_of(s...).same_block(s) && ...);
}

// The member of data enum `e` that its variant I is declared on.
template <std::size_t I, class Var, class X>
const Var& variant_member(const X& e) {
    const Var* out = nullptr;
    each_variant(e, [&]<std::size_t J, class W, class... O>(std::in_place_index_t<J>, std::string_view, const W& w,
                                                            const O&...) {
        if constexpr (J == I) out = &w;
    });
    return *out;
}

// The one step: f.template operator()<H, G>(h...) for what the values `v` of
// type X hold one level down, side by side, G its float form (a variant's
// payload takes its variant's, anything else F), while f returns true; false
// where f stopped the walk. Given no value, the step is the type level: f is
// called with none, once for each type H held. Given several, they are walked
// where they hold alike: lists of one length entry by entry, optionals that
// all hold a value, shared blocks that are not one block, enums at one
// variant.
template <class X, Flavour F, class Fn, class... V>
    requires(std::is_same_v<V, X> && ...)
bool held_step(Fn&& f, const V&... v) {
    if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
        using E = typename ListOf<X>::type;
        if constexpr (sizeof...(V) == 0) {
            return f.template operator()<E, F>();
        } else {
            const std::size_t n = first_of(v...).size();
            if (((v.size() != n) || ...)) return true;
            for (std::size_t i = 0; i < n; ++i)
                if (!f.template operator()<E, F>(v[i]...)) return false;
            return true;
        }
    } else if constexpr (!std::is_same_v<typename OptionalOf<X>::type, void>) {
        return !(static_cast<bool>(v) && ...) || f.template operator()<typename OptionalOf<X>::type, F>(*v...);
    } else if constexpr (is_shared<X>) {
        return one_block(v...) || f.template operator()<typename X::value_type, F>(*v...);
    } else if constexpr (is_pair_or_tuple<X>) {
        const auto element = [&]<std::size_t I>() {
            return f.template operator()<std::remove_cvref_t<std::tuple_element_t<I, X>>, F>(std::get<I>(v)...);
        };
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (element.template operator()<I>() && ...);
        }(std::make_index_sequence<std::tuple_size_v<X>>{});
    } else if constexpr (Record<X>) {
        return true;
    } else if constexpr (is_data_enum<X>) {
        bool on = true;
        const auto variant = [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view,
                                                                       const Var&, const O&... opts) {
            using Alt = Alternative<I, Var>;
            if constexpr (!is_unit<Alt>) {
                if (!on || !((variant_member<I, Var>(v).index() == I) && ...)) return;
                using Payload =
                    std::remove_cvref_t<decltype(payload_of(std::declval<const Alt&>(), std::declval<const O&>()...))>;
                on = f.template operator()<Payload, flavour_of<O...>>(
                    payload_of(std::get<I>(variant_member<I, Var>(v)), opts...)...);
            }
        };
        if constexpr (sizeof...(V) == 0) {
            const X e{};
            each_variant(e, variant);
        } else {
            each_variant(first_of(v...), variant);
        }
        return on;
    } else if constexpr (KeptAs<X>) {
        return f.template operator()<KeptAsType<X>, F>(codec_as(v)...);
    } else {
        return true;
    }
}

// The type level: f.template operator()<H>() for each type H that a value of
// type X holds one level down.
template <class X, class Fn>
void each_held_type(Fn&& f) {
    held_step<X, Flavour::plain>([&]<class H, Flavour>() {
        f.template operator()<H>();
        return true;
    });
}

// The value level: f.template operator()<H, G>(h) for each value h that `v`
// holds one level down, as held_step gives them.
template <class X, Flavour F, class Fn>
bool each_held(const X& v, Fn&& f) {
    return held_step<X, F>(f, v);
}

// Two values of one type side by side, where they hold alike, as held_step
// gives them: f.template operator()<H, G>(a, b).
template <class X, Flavour F, class Fn>
bool each_held_pair(const X& a, const X& b, Fn&& f) {
    return held_step<X, F>(f, a, b);
}

}  // namespace tamsel::codec::detail
