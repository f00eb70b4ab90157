#pragma once
// Where a record read from a file holds a value the code could not have made:
// a field its declaration marks made_in (codec/field_options.hpp), a value
// the code makes from the settings and the data only within a range (a decay
// factor, a wait, a cached product), read outside it. Such a value is not a
// setting, but it changes what the stream does from then on as one would,
// so a record holding one is refused alike. The walk descends only into the
// types that hold made values, and holds every entry of a list to the range,
// at any length: what the data grew has no counterpart in a fresh record.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/codec/codec.hpp"
#include "core/codec/difference.hpp"
#include "core/codec/field_difference.hpp"
#include "core/codec/holds.hpp"
#include "core/codec/value_shapes.hpp"

namespace tamsel::codec {

namespace detail {

template <class>
inline constexpr bool is_made_in = false;
template <class F>
inline constexpr bool is_made_in<MadeIn<F>> = true;

template <class... O>
inline constexpr bool marks_made = (is_made_in<O> || ...);

// A field declared made_in.
struct MadeMarks {
    template <class X, class... O>
    static constexpr bool field() {
        return marks_made<O...>;
    }
    template <class T>
    static constexpr bool record() {
        return false;
    }
};

// Whether a value of type X holds a made value anywhere.
template <class X>
bool holds_made() {
    return holds<MadeMarks, X>();
}

// What the code makes where `v` lies outside it, given what the stream has
// seen where the range takes it; nothing where `v` lies inside.
template <class F, class V, class C>
std::optional<std::string> outside(const MadeIn<F>& made, const V& v, const C& seen) {
    if constexpr (std::is_invocable_v<const F&, const V&, const C&>)
        return made.outside(v, seen);
    else
        return made.outside(v);
}

template <class C>
class MadeWalk {
public:
    explicit MadeWalk(const C& seen) : seen_(seen) {}

    std::optional<SettingDifference> found;

    template <class X, Flavour F = Flavour::plain>
    void walk(const X& v) {
        if (found) return;
        if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
            using E = typename ListOf<X>::type;
            if (!holds_made<E>()) return;
            for (std::size_t i = 0; i < v.size() && !found; ++i) walk<E, F>(v[i]);
        } else if constexpr (!std::is_same_v<typename OptionalOf<X>::type, void>) {
            if (v) walk<typename OptionalOf<X>::type, F>(*v);
        } else if constexpr (is_shared<X>) {
            walk<typename X::value_type, F>(*v);
        } else if constexpr (is_pair_or_tuple<X>) {
            std::apply([&](const auto&... e) { (walk<std::remove_cvref_t<decltype(e)>, F>(e), ...); }, v);
        } else if constexpr (Record<X>) {
            if (holds_made<X>()) walk_record(v);
        } else if constexpr (DataEnum<X> && !UnitEnumType<X>) {
            if (holds_made<X>()) walk_enum(v);
        } else if constexpr (KeptAs<X>) {
            if (holds_made<X>()) walk(codec_as(v));
        }
    }

private:
    const C& seen_;
    std::optional<std::size_t> instance_;

    // The declaration is the read record's: a range looks at what was read.
    template <class T>
    void walk_record(const T& r) {
        each_field(r, [&]<class X, class... O>(std::size_t, std::string_view name, const X& x, const O&... opts) {
            if (found) return;
            if constexpr (marks_made<O...>) (check<X, flavour_of<O...>, has_option<PerInstance, O...>>(name, x, opts), ...);
            if constexpr (has_option<PerInstance, O...>) {
                walk_per_instance<X, flavour_of<O...>>(x);
            } else {
                if (holds_made<X>()) walk<X, flavour_of<O...>>(x);
            }
        });
    }

    // A list's entries one by one; an entry of a per-instance list names
    // its instance.
    template <class X, Flavour F, bool PerEntry, class Opt>
    void check(std::string_view name, const X& x, const Opt& opt) {
        if constexpr (is_made_in<Opt>) {
            if (found) return;
            if constexpr (!std::is_same_v<typename ListOf<X>::type, void>) {
                const auto outer = instance_;
                for (std::size_t i = 0; i < x.size() && !found; ++i) {
                    if (PerEntry && !outer) instance_ = i;
                    held_to<typename ListOf<X>::type, F>(name, x[i], opt);
                }
                instance_ = outer;
            } else {
                held_to<X, F>(name, x, opt);
            }
        }
    }

    // Where `v` lies outside the range, that is what was found.
    template <class V, Flavour F, class Opt>
    void held_to(std::string_view name, const V& v, const Opt& opt) {
        std::optional<std::string> made = outside(opt, v, seen_);
        if (made)
            found = SettingDifference{std::string(name), std::string(name), field_json<V, F>(v), std::move(*made),
                                      instance_, true};
    }

    template <class X, Flavour F>
    void walk_per_instance(const X& v) {
        using E = typename ListOf<X>::type;
        static_assert(!std::is_same_v<E, void>, "per_instance marks a list");
        if (!holds_made<E>()) return;
        const auto outer = instance_;
        for (std::size_t i = 0; i < v.size() && !found; ++i) {
            if (!outer) instance_ = i;
            walk<E, F>(v[i]);
        }
        instance_ = outer;
    }

    template <class E>
    void walk_enum(const E& e) {
        each_variant(e, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view,
                                                                  const Var& var, const O&... opts) {
            if (var.index() != I) return;
            using Alt = Alternative<I, Var>;
            if constexpr (!is_unit<Alt>) {
                const auto& payload = payload_of(std::get<I>(var), opts...);
                walk<std::remove_cvref_t<decltype(payload)>, flavour_of<O...>>(payload);
            }
        });
    }
};

}  // namespace detail

// The first value of `read` that lies outside the range the code makes it
// in, walking fields in declaration order, or none; `seen` is what the
// stream it was saved for has seen, which a range may take.
template <class T, class C>
std::optional<SettingDifference> first_unmade(const T& read, const C& seen) {
    detail::MadeWalk<C> w(seen);
    w.walk(read);
    return std::move(w.found);
}

// Whether a value of type T holds any made value.
template <class T>
bool holds_made() {
    return detail::holds_made<T>();
}

}  // namespace tamsel::codec
