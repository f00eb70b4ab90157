#pragma once
// What the declarations say of settings (codec/field_options.hpp), read off a
// field's options: whether the field is one, where it applies, and the name
// messages give it. Shared by the walk that compares settings
// (setting_difference.hpp) and by the readers, which name the setting a
// value that cannot be read was to hold.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/codec/field_options.hpp"

namespace tamsel::codec {

// Where a record read back parts from the one a spec builds, in a setting
// (codec/setting_difference.hpp finds it).
struct SettingDifference {
    // The setting's name beside each value: the two differ only where the
    // value names its option (a decay given as halflife or as lam).
    std::string read_name;
    std::string built_name;
    std::string read;   // the value read, as JSON text
    std::string built;  // the value the spec builds
    // The entry of the first per-instance list the setting lies in.
    std::optional<std::size_t> instance;
};

namespace detail {

template <class>
inline constexpr bool is_spec_option = false;
template <>
inline constexpr bool is_spec_option<SpecOption> = true;
template <class>
inline constexpr bool is_derived_from = false;
template <>
inline constexpr bool is_derived_from<DerivedFrom> = true;
template <class>
inline constexpr bool is_setting_rule = false;
template <class F>
inline constexpr bool is_setting_rule<SettingRule<F>> = true;
template <class>
inline constexpr bool is_setting_when = false;
template <class P>
inline constexpr bool is_setting_when<SettingWhen<P>> = true;
template <class>
inline constexpr bool is_settings_of = false;
template <>
inline constexpr bool is_settings_of<SettingsOf> = true;

// Whether every setting_when among the options holds.
template <class... O>
bool setting_applies(const O&... opts) {
    bool applies = true;
    (
        [&] {
            if constexpr (is_setting_when<O>) applies = applies && opts.holds();
        }(),
        ...);
    return applies;
}

// The option a settings_of among the options names, or none.
template <class... O>
std::optional<std::string_view> scope_of(const O&... opts) {
    std::optional<std::string_view> out;
    (
        [&] {
            if constexpr (is_settings_of<O>) out = opts.option;
        }(),
        ...);
    return out;
}

template <class T>
constexpr bool all_settings() {
    if constexpr (requires { T::codec_settings; })
        return T::codec_settings;
    else
        return false;
}

// Whether a field with these options is a setting of itself.
template <class... O>
inline constexpr bool marks_setting = has_option<Setting, O...> || (is_spec_option<O> || ...) ||
                                      (is_derived_from<O> || ...) || (is_setting_rule<O> || ...);

// The name a setting field of options O goes by; `scope` is the option an
// enclosing settings_of names.
template <class... O>
std::string setting_name(std::string_view field, std::optional<std::string_view> scope, const O&... opts) {
    std::string name(field);
    (void)scope;  // read only by a derived_from
    (
        [&] {
            using Opt = std::remove_cvref_t<decltype(opts)>;
            if constexpr (is_spec_option<Opt>)
                name = std::string(opts.name);
            else if constexpr (is_derived_from<Opt>)
                name = std::string(field) + " (from " + std::string(scope.value_or(opts.option)) + ")";
        }(),
        ...);
    return name;
}

}  // namespace detail
}  // namespace tamsel::codec
