#pragma once
// Fetching a model's lists ahead of a step, walked through the record's field
// declarations, so every kind is served by one walk. A record's lists are
// blocks of their own, some holding records with lists of their own: the
// walk at depth d asks for the blocks d pointers below the record, reading
// only what the walks at smaller depths asked for.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/codec/codec.hpp"
#include "grelt/common/fetch.hpp"

namespace tamsel::grelt::kinds {

namespace detail {

template <class>
inline constexpr bool is_list = false;
template <class E, class A>
inline constexpr bool is_list<std::vector<E, A>> = !std::is_same_v<E, bool>;  // packed bits have no data()
template <class E>
inline constexpr bool is_list<InlineList<E>> = true;
template <class>
inline constexpr bool is_boxed = false;
template <class E>
inline constexpr bool is_boxed<Boxed<E>> = true;
// An optional held in its owner, as the codec knows optionals.
template <class X>
inline constexpr bool is_inline_optional = codec::detail::is_optional<X> && !is_boxed<X>;

// Whether a value of type X holds a pointer the walk follows.
template <class X>
constexpr bool points() {
    if constexpr (is_list<X> || is_boxed<X>)
        return true;
    else if constexpr (is_inline_optional<X>)
        return points<typename X::value_type>();
    else
        return codec::Record<X>;
}

class PartFetch {
public:
    // At most `budget` bytes are asked for: a model with long lists (bins,
    // clusters, run lengths) has its first ones fetched, not all of them.
    // Counting, it asks for nothing and adds the bytes up instead.
    PartFetch(std::size_t depth, std::size_t budget, bool counting = false)
        : depth_(depth), budget_(budget), counting_(counting) {}
    std::size_t counted() const noexcept { return counted_; }

    template <class X>
    void value(const X& x, std::size_t d) {
        if (budget_ == 0) return;
        if constexpr (codec::Record<X>) {
            codec::detail::each_field(x, [&](std::size_t, auto, const auto& field, const auto&...) {
                if constexpr (points<std::remove_cvref_t<decltype(field)>>()) value(field, d);
            });
        } else if constexpr (is_list<X>) {
            if (x.empty()) return;
            if constexpr (requires { x.held_inside(); }) {
                if (x.held_inside()) return;  // within its owner, already at hand
            }
            if (d == depth_) {
                fetch(x.data(), x.size() * sizeof(typename X::value_type));
            } else if constexpr (points<typename X::value_type>()) {
                for (const auto& e : x) value(e, d + 1);
            }
        } else if constexpr (is_boxed<X>) {
            if (!x) return;
            if (d == depth_)
                fetch(&*x, sizeof(typename X::value_type));
            else if constexpr (points<typename X::value_type>())
                value(*x, d + 1);
        } else if constexpr (is_inline_optional<X>) {
            if (x) value(*x, d);
        }
    }

private:
    void fetch(const void* p, std::size_t bytes) {
        if (bytes > budget_) bytes = budget_;
        if (counting_)
            counted_ += bytes;
        else
            common::fetch_bytes(p, bytes);
        budget_ -= bytes;
    }

    std::size_t depth_;
    std::size_t budget_;
    bool counting_;
    std::size_t counted_ = 0;
};

}  // namespace detail

// Asks for the blocks `depth` pointers below `rec` (0: its own lists'
// elements), reading the record and the blocks above that depth.
template <class Rec>
void fetch_parts(const Rec& rec, std::size_t depth, std::size_t budget) noexcept {
    detail::PartFetch walk(depth, budget);
    walk.value(rec, 0);
}

// The bytes those walks would ask for, at each depth below `depths`.
template <class Rec>
std::size_t part_bytes(const Rec& rec, std::size_t depths, std::size_t budget) noexcept {
    std::size_t total = 0;
    for (std::size_t depth = 0; depth < depths; ++depth) {
        detail::PartFetch walk(depth, budget, true);
        walk.value(rec, 0);
        total += walk.counted();
    }
    return total;
}

}  // namespace tamsel::grelt::kinds
