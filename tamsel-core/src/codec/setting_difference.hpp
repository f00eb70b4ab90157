#pragma once
// Where a record read from a file parts from the one a spec builds, in the
// values the spec decides: the fields its declaration marks as settings
// (codec/field_options.hpp), at every depth. A file is outside input, so a
// model or stream read back must hold the settings its spec builds; what it
// learned is its own. The walk descends only into types that hold settings,
// compares lists entry by entry where both hold as many entries (a length
// the spec decides is checked by the caller, and learned lists have no
// counterpart in a fresh record), and compares a setting by the bytes it
// is written to, so that a NaN setting equals itself and −0 is not 0.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/codec/field_difference.hpp"
#include "core/codec/holds.hpp"
#include "core/codec/setting_names.hpp"
#include "core/codec/value_shapes.hpp"
#include "core/num/ring.hpp"

namespace tamsel::codec {

namespace detail {

// A setting field: one of itself, or an optional part a spec builds; every
// field of a model's configuration.
struct SettingMarks {
    template <class X, class... O>
    static constexpr bool field() {
        return marks_setting<O...> || has_option<SettingPresence, O...>;
    }
    template <class T>
    static constexpr bool record() {
        return all_settings<T>();
    }
};

// Whether a value of type X holds a setting anywhere.
template <class X>
bool holds_settings() {
    return holds<SettingMarks, X>();
}

// Whether two values of a setting write the same bytes.
template <class X, Flavour F>
bool same_setting(const X& a, const X& b) {
    if constexpr (std::is_floating_point_v<X>) {
        return std::bit_cast<std::uint64_t>(static_cast<double>(a)) == std::bit_cast<std::uint64_t>(static_cast<double>(b));
    } else if constexpr (std::is_integral_v<X> || std::is_enum_v<X> || std::is_same_v<X, std::string>) {
        return a == b;
    } else if constexpr (is_shared<X>) {
        return a.same_block(b) || same_setting<typename X::value_type, F>(*a, *b);
    } else {
        return same_bytes<X, F>(a, b);
    }
}

// A setting as a message shows it: an enum whose active variant names its
// option shows that option and the variant's payload; any other value its
// field's name and the value whole.
template <class X, Flavour F>
std::pair<std::string, std::string> shown(const X& v, const std::string& name, const SettingScope& scope) {
    if constexpr (DataEnum<X> && !UnitEnumType<X>) {
        std::optional<std::pair<std::string, std::string>> out;
        each_variant(v, [&]<std::size_t I, class Var, class... O>(std::in_place_index_t<I>, std::string_view,
                                                                  const Var& var, const O&... opts) {
            if (var.index() != I) return;
            if constexpr (!is_unit<Alternative<I, Var>> && (is_spec_option<O> || ...)) {
                const auto& payload = payload_of(std::get<I>(var), opts...);
                out.emplace(setting_name(name, scope, opts...),
                            field_json<std::remove_cvref_t<decltype(payload)>, flavour_of<O...>>(payload));
            }
        });
        if (out) return *out;
    }
    return {name, field_json<X, F>(v)};
}

// A rule's verdict on a value read against the one built: given what the
// stream has seen where the rule takes it. A rule that takes what the stream
// has seen does not compile in a walk given something else.
template <class Opt, class X, class C>
bool rule_reaches(const Opt& opt, const X& read, const X& built, const C& seen) {
    if constexpr (!is_setting_rule<Opt>) {
        return false;
    } else if constexpr (std::is_invocable_v<const decltype(opt.reaches)&, const X&, const X&>) {
        return opt.reaches(read, built);
    } else {
        return opt.reaches(read, built, seen);
    }
}

template <class C>
class SettingWalk {
public:
    explicit SettingWalk(const C& seen) : seen_(seen) {}

    std::optional<SettingDifference> found;

    template <class X, Flavour F = Flavour::plain>
    void walk(const X& a, const X& b) {
        if (found || !holds_settings<X>()) return;
        if constexpr (Record<X>)
            walk_record(a, b);
        else
            each_held_pair<X, F>(a, b, [&]<class H, Flavour G>(const H& x, const H& y) {
                walk<H, G>(x, y);
                return !found;
            });
    }

    // The first difference of a setting field: a field of `a` against the
    // same field of `b`. `read_opts` are the field's options in the read
    // record's declaration, whose rules look at what was read.
    template <class X, class ReadOpts, class... O>
    void setting(std::string_view field, const X& a, const X& b, const ReadOpts& read_opts, const O&... opts) {
        constexpr Flavour F = flavour_of<O...>;
        if (same_setting<X, F>(a, b)) return;
        const bool reached =
            std::apply([&](const auto&... ro) { return (rule_reaches(ro, a, b, seen_) || ... || false); }, read_opts);
        if (reached) return;
        const std::string name = setting_name(field, scope_, opts...);
        auto [read_name, read] = shown<X, F>(a, name, scope_);
        auto [built_name, built] = shown<X, F>(b, name, scope_);
        found = SettingDifference{std::move(read_name), std::move(built_name), std::move(read), std::move(built),
                                  instance_, false};
    }

private:
    const C& seen_;
    std::optional<std::size_t> instance_;
    SettingScope scope_;

    // Where a setting applies (setting_when) is read off the built record's
    // declaration: it looks at what the spec built. How a rule moves a
    // setting (setting_rule) is read off the read record's: it looks at the
    // state the value was read with.
    template <class T>
    void walk_record(const T& a, const T& b) {
        each_field(b, [&]<class X, class... O>(std::size_t i, std::string_view name, const X& y, const O&... opts) {
            if (found) return;
            constexpr bool whole = all_settings<T>() || marks_setting<O...>;
            constexpr bool presence = has_option<SettingPresence, O...>;
            if (!whole && !presence && !holds_settings<X>()) return;
            if (!setting_applies(opts...)) return;
            // The same field of `a`: the walk visits every field's type, and
            // only the one at i is called.
            field_at(a, i, [&](std::string_view, const auto& x, const auto&... read_opts) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, X>) {
                    if constexpr (whole) {
                        setting(name, x, y, std::forward_as_tuple(read_opts...), opts...);
                    } else {
                        if constexpr (presence)
                            if (y.has_value() && !x.has_value()) return presence_differs(name, x, y);
                        const ScopeInside inside(scope_, opts...);
                        if constexpr (has_option<PerInstance, O...>)
                            walk_per_instance<X, flavour_of<O...>>(x, y);
                        else
                            walk<X, flavour_of<O...>>(x, y);
                    }
                }
            });
        });
    }

    template <class X, Flavour F>
    void walk_per_instance(const X& a, const X& b) {
        using E = typename ListOf<X>::type;
        static_assert(!std::is_same_v<E, void>, "per_instance marks a list");
        if (!holds_settings<E>() || a.size() != b.size()) return;
        const auto outer = instance_;
        for (std::size_t i = 0; i < a.size() && !found; ++i) {
            if (!outer) instance_ = i;
            walk<E, F>(a[i], b[i]);
        }
        instance_ = outer;
    }

    template <class X>
    void presence_differs(std::string_view name, const X& a, const X& b) {
        const auto held = [](const X& v) { return std::string(v.has_value() ? "held" : "none"); };
        found = SettingDifference{std::string(name), std::string(name), held(a), held(b), instance_, false};
    }
};

}  // namespace detail

// The first setting in which `read` parts from `built`, walking fields in
// declaration order, or none. `seen` is what the stream `read` was saved
// for has seen, which a rule may take (setting_rule).
template <class T, class C>
std::optional<SettingDifference> first_setting_difference(const T& read, const T& built, const C& seen) {
    detail::SettingWalk<C> w(seen);
    w.walk(read, built);
    return std::move(w.found);
}

}  // namespace tamsel::codec
