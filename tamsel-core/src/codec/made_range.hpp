#pragma once
// Where a record read from a file holds a number the code could not have
// made: a field its declaration marks made_in (codec/field_options.hpp) read
// outside the domain the code keeps it in (a weight at least 0, a learned
// mean finite, a decay factor in [0, 1], a wait within the label delay, a
// cached product equal to its parts'). Such a value is not a setting, but it
// changes what the stream does from then on as one would (a NaN learned
// value stays NaN for good), so a record holding one is refused alike. The
// walk descends only into the types that hold such fields, and holds every
// number of a field to its domain, at any depth and length: what the data
// grew has no counterpart in a fresh record.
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

// Whether a made_in range takes a value of type V, alone or with what the
// stream has seen.
template <class Opt, class V, class C>
inline constexpr bool takes_value = std::is_invocable_v<const decltype(Opt::outside)&, const V&> ||
                                    std::is_invocable_v<const decltype(Opt::outside)&, const V&, const C&>;

// What the code makes where `v` lies outside it (its words, or the entry of
// `v` found outside), given what the stream has seen where the range takes
// it; nothing where `v` lies inside.
template <class F, class V, class C>
auto outside(const MadeIn<F>& made, const V& v, const C& seen) {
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
        if (found || !holds_made<X>()) return;
        if constexpr (Record<X>)
            walk_record(v);
        else
            each_held<X, F>(v, [&]<class H, Flavour G>(const H& h) {
                walk<H, G>(h);
                return !found;
            });
    }

private:
    const C& seen_;
    std::optional<std::size_t> instance_;

    template <class Opt, class V>
    static constexpr bool takes = takes_value<Opt, V, C>;

    // The declaration is the read record's: a range looks at what was read.
    // What a field holds is walked before the field's own range, so that a
    // rule over a part (a block's weight against its owner's) reads parts
    // already held to their domains, and a value out of its own domain is
    // named by its own field.
    template <class T>
    void walk_record(const T& r) {
        each_field(r, [&]<class X, class... O>(std::size_t, std::string_view name, const X& x, const O&... opts) {
            if (found) return;
            if constexpr (has_option<PerInstance, O...>) {
                walk_per_instance<X, flavour_of<O...>>(x);
            } else {
                if (holds_made<X>()) walk<X, flavour_of<O...>>(x);
            }
            if constexpr (marks_made<O...>) (check<X, flavour_of<O...>, has_option<PerInstance, O...>>(name, x, opts), ...);
        });
    }

    // Every number the field holds, at any depth of lists, optionals, pairs
    // and variants; an entry of a per-instance list names its instance.
    template <class X, Flavour F, bool PerEntry, class Opt>
    void check(std::string_view name, const X& x, const Opt& opt) {
        if constexpr (is_made_in<Opt>) {
            if (found) return;
            if constexpr (PerEntry) {
                static_assert(!std::is_same_v<typename ListOf<X>::type, void>, "per_instance marks a list");
                const auto outer = instance_;
                for (std::size_t i = 0; i < x.size() && !found; ++i) {
                    if (!outer) instance_ = i;
                    held_to<typename ListOf<X>::type, F>(name, x[i], opt);
                }
                instance_ = outer;
            } else {
                held_to<X, F>(name, x, opt);
            }
        }
    }

    // Where `v` lies outside the range, that is what was found. A range
    // takes a value whole where it can (a pair of a row and its weight),
    // else each value `v` holds.
    template <class V, Flavour F, class Opt>
    void held_to(std::string_view name, const V& v, const Opt& opt) {
        if (found) return;
        if constexpr (takes<Opt, V>) {
            if (auto made = outside(opt, v, seen_)) found = unmade<V, F>(name, v, std::move(*made));
        } else if constexpr (std::is_floating_point_v<V> || Record<V>) {
            static_assert(takes<Opt, V>, "made_in's range takes neither the value nor what it holds");
        } else {
            // What the value holds; a whole number or a word beside the
            // numbers holds nothing.
            each_held<V, F>(v, [&]<class H, Flavour G>(const H& h) {
                held_to<H, G>(name, h, opt);
                return !found;
            });
        }
    }

    // A value outside its range, named by its field and shown whole...
    template <class V, Flavour F>
    SettingDifference unmade(std::string_view name, const V& v, std::string made) const {
        return {std::string(name), std::string(name), field_json<V, F>(v), std::move(made), instance_, true};
    }
    // ...or by the one number of it that the range found outside.
    template <class V, Flavour F>
    SettingDifference unmade(std::string_view name, const V&, MadeEntry entry) const {
        return {std::string(name) + entry.place, std::move(entry.what), field_json<double, F>(entry.value),
                std::move(entry.range), instance_, true};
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

// The same for a record kept apart from any stream (a closed group's row),
// whose domains take nothing a stream has seen.
template <class T>
std::optional<SettingDifference> first_unmade(const T& read) {
    struct NoStream {};
    return first_unmade(read, NoStream{});
}

}  // namespace tamsel::codec
