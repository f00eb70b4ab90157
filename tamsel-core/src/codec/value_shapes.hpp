#pragma once
// The shapes a walk over a record's values steps through: lists, optional
// and boxed values, shared blocks, pairs and tuples, each with the type it
// holds, so that a walk descends into what a value holds by its type.
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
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

}  // namespace tamsel::codec::detail
