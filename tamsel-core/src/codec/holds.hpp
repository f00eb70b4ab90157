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

template <class Marks, class X>
bool holds() {
    static const bool found = [] {
        if constexpr (Record<X>) {
            return record_holds<Marks, X>();
        } else {
            bool any = false;
            each_held_type<X>([&]<class H>() { any = any || holds<Marks, H>(); });
            return any;
        }
    }();
    return found;
}

}  // namespace tamsel::codec::detail
