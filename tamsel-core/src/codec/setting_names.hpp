#pragma once
// What the declarations say of settings (codec/field_options.hpp), read off a
// field's options: whether the field is one, where it applies, and the name
// messages give it. Shared by the walk that compares settings
// (setting_difference.hpp) and by the readers, which name the setting a
// value that cannot be read was to hold.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.hpp"
#include "core/codec/field_options.hpp"

namespace tamsel::codec {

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
template <class>
inline constexpr bool is_fixed_setting = false;
template <>
inline constexpr bool is_fixed_setting<FixedSetting> = true;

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

// What the fields around a setting say of its name: the option the
// innermost settings_of names, and the options a fixed_setting marks fixed
// in this part (at any depth).
class SettingScope {
public:
    // The scope inside a field of options O.
    template <class... O>
    SettingScope inside(const O&... opts) const {
        SettingScope in = *this;
        (
            [&] {
                if constexpr (is_settings_of<O>)
                    in.of_ = opts.option;
                else if constexpr (is_fixed_setting<O>)
                    in.fix(opts.option);
            }(),
            ...);
        return in;
    }

    std::optional<std::string_view> of() const noexcept { return of_; }
    bool fixes(std::string_view option) const noexcept {
        for (std::size_t i = 0; i < n_fixed_; ++i)
            if (fixed_[i] == option) return true;
        return false;
    }

private:
    static constexpr std::size_t kMaxFixed = 4;
    std::optional<std::string_view> of_;
    std::array<std::string_view, kMaxFixed> fixed_{};
    std::size_t n_fixed_ = 0;

    void fix(std::string_view option) {
        if (fixes(option)) return;
        if (n_fixed_ == kMaxFixed) throw Internal("internal error: more fixed settings in one scope than a scope holds");
        fixed_[n_fixed_++] = option;
    }
};

// Holds a scope at the one inside a field of options O while it lives, and
// gives it back as it was on every way out, a refusal's included.
class ScopeInside {
public:
    template <class... O>
    ScopeInside(SettingScope& scope, const O&... opts) : scope_(scope), outer_(scope) {
        scope_ = outer_.inside(opts...);
    }
    ~ScopeInside() { scope_ = outer_; }
    ScopeInside(const ScopeInside&) = delete;
    ScopeInside& operator=(const ScopeInside&) = delete;

    // The scope around the field.
    const SettingScope& outer() const noexcept { return outer_; }

private:
    SettingScope& scope_;
    const SettingScope outer_;
};

// What a setting field's name is made of: its field, the option it is named
// after (a spec_option's, or the option a derived_from names), and whether it
// is derived from that option.
struct SettingNaming {
    std::string_view field;
    std::string_view option;  // empty: named by its field
    bool derived = false;
};

template <class... O>
SettingNaming naming_of(std::string_view field, const O&... opts) {
    SettingNaming n{field, {}, false};
    (
        [&] {
            if constexpr (is_spec_option<O>)
                n.option = opts.name;
            else if constexpr (is_derived_from<O>) {
                n.option = opts.option;
                n.derived = true;
            }
        }(),
        ...);
    return n;
}

// The name a setting goes by within `scope`: "{field} (fixed)" where the
// scope fixes its option, "{field} (from o)" for one derived from option o
// (the scope's settings_of, else its own), else its option, else its field.
inline std::string scoped_name(const SettingNaming& n, const SettingScope& scope) {
    if (!n.option.empty() && scope.fixes(n.option)) return std::string(n.field) + " (fixed)";
    if (n.derived) return std::string(n.field) + " (from " + std::string(scope.of().value_or(n.option)) + ")";
    return std::string(n.option.empty() ? n.field : n.option);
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

// The name a setting field of options O goes by within `scope`.
template <class... O>
std::string setting_name(std::string_view field, const SettingScope& scope, const O&... opts) {
    return scoped_name(naming_of(field, opts...), scope);
}

}  // namespace detail
}  // namespace tamsel::codec
