// Every setting a saved model or stream holds is named, in a refusal, by
// something its spec has: an option of its kind or a field of the spec,
// "{field} (from o)" for one derived from such an option o, or
// "{field} (fixed)" for a value of a shared part that no option of the kind
// sets. Read off the declarations of every kind's saved record, so that a
// record reused by a kind without the option it names is found.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/codec/setting_difference.hpp"
#include "core/kinds.hpp"
#include "core/live_models.hpp"
#include "grelt/spec/options/all_options.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/state.hpp"
#include "grelt/stream/state_codec.hpp"

namespace tamsel::grelt {
namespace {

using codec::detail::SettingScope;

// The names the settings walk can give a type's settings, and the parts a
// spec must build (named by their fields, not by an option).
struct NamesFound {
    std::set<std::string> settings;
    std::set<std::string> parts;
};

template <class X>
void walk_names(NamesFound& out, const SettingScope& scope);

// A setting field's names: an enum whose variants name their options gives
// each of those, as the walk shows the active one.
template <class X, class... O>
void add_setting(NamesFound& out, std::string_view name, const SettingScope& scope, const O&... opts) {
    using namespace codec::detail;
    const std::string own = setting_name(name, scope, opts...);
    if constexpr (codec::DataEnum<X> && !codec::UnitEnumType<X>) {
        bool named = false;
        const X e{};
        each_variant(e, [&]<std::size_t I, class Var, class... P>(std::in_place_index_t<I>, std::string_view,
                                                                  const Var&, const P&... vopts) {
            if constexpr (!is_unit<Alternative<I, Var>> && (is_spec_option<P> || ...)) {
                out.settings.insert(setting_name(own, scope, vopts...));
                named = true;
            }
        });
        if (named) return;
    }
    out.settings.insert(own);
}

template <class T>
void record_names(NamesFound& out, const SettingScope& scope) {
    using namespace codec::detail;
    const T rec{};
    each_field(rec, [&]<class X, class... O>(std::size_t, std::string_view name, const X&, const O&... opts) {
        if constexpr (all_settings<T>() || marks_setting<O...>) {
            add_setting<X>(out, name, scope, opts...);
        } else {
            if constexpr (codec::has_option<codec::SettingPresence, O...>) out.parts.insert(std::string(name));
            if (holds_settings<X>()) walk_names<X>(out, scope.inside(opts...));
        }
    });
}

template <class X>
void walk_names(NamesFound& out, const SettingScope& scope) {
    using namespace codec::detail;
    if constexpr (codec::Record<X>)
        record_names<X>(out, scope);
    else
        each_held_type<X>([&]<class H>() { walk_names<H>(out, scope); });
}

template <class T>
NamesFound names_of() {
    NamesFound out;
    walk_names<T>(out, SettingScope{});
    return out;
}

struct NameRecorder {
    std::set<std::string> names;
    template <class T, class... O>
    void operator()(std::string_view name, T&, O&&...) {
        names.emplace(name);
    }
};

template <class Record>
std::set<std::string> declared_names() {
    Record r{};
    NameRecorder v;
    fields(v, r);
    return v.names;
}

// What a refusal may name: `name` itself is one of `allowed`, or it is
// "{field} (from o)" with o one of them (or several: "o1, o2 and o3"), or
// "{field} (fixed)".
bool names_what_the_spec_has(const std::string& name, const std::set<std::string>& allowed) {
    if (allowed.count(name)) return true;
    constexpr std::string_view fixed = " (fixed)";
    if (name.size() > fixed.size() && name.ends_with(fixed)) return true;
    const std::size_t from = name.find(" (from ");
    if (from == std::string::npos || !name.ends_with(")")) return false;
    std::string options = name.substr(from + 7, name.size() - 1 - (from + 7));
    for (const std::string_view sep : {", ", " and "})
        for (std::size_t at = options.find(sep); at != std::string::npos; at = options.find(sep))
            options.replace(at, sep.size(), "|");
    std::size_t start = 0;
    for (std::size_t end = 0; end != std::string::npos; start = end + 1) {
        end = options.find('|', start);
        if (!allowed.count(options.substr(start, end == std::string::npos ? end : end - start))) return false;
    }
    return true;
}

template <std::size_t... K>
std::set<std::string> options_of(std::size_t model, std::index_sequence<K...>) {
    std::set<std::string> out;
    (
        [&] {
            if (kinds::index(kinds::kKinds[K].model) != model) return;
            for (const std::string& o : declared_names<typename options::OptionsOf<static_cast<kinds::Kind>(K)>::type>())
                out.insert(o);
        }(),
        ...);
    return out;
}

// A record two kinds build (huber and quantile) may name an option of either:
// its declaration is one.
template <std::size_t I>
void check_kind() {
    constexpr std::size_t model = kinds::index(kinds::kKinds[I].model);
    using Model = kinds::ModelAt<model>;
    std::set<std::string> allowed = declared_names<Spec>();
    allowed.insert("type");
    for (const std::string& o : options_of(model, std::make_index_sequence<kinds::kKindCount>{})) allowed.insert(o);
    const NamesFound found = names_of<typename Model::SavedRecord>();
    EXPECT_FALSE(found.settings.empty()) << kinds::kKinds[I].word;
    for (const std::string& name : found.settings)
        EXPECT_TRUE(names_what_the_spec_has(name, allowed))
            << "kind " << kinds::kKinds[I].word << ": a saved setting is named " << name
            << ", which is no option of the kind or field of the spec";
}

template <std::size_t... I>
void check_kinds(std::index_sequence<I...>) {
    (check_kind<I>(), ...);
}

TEST(SettingNames, EveryModelSettingIsNamedByWhatItsSpecHas) {
    check_kinds(std::make_index_sequence<kinds::kKindCount>{});
}

// The stream's trackers read spec fields; its residual window is the model
// window's, whose two settings are options of the kinds that keep one.
TEST(SettingNames, EveryStreamSettingIsNamedByASpecField) {
    std::set<std::string> allowed = declared_names<Spec>();
    allowed.insert("window");
    allowed.insert("window_every");
    const NamesFound found = names_of<StreamState>();
    for (const char* name : {"drift_delta", "drift_threshold", "conformal_rate", "alpha (from conformal)",
                             "dn (from resid_quantiles)", "resid_autocorr_lag", "precision_prior (fixed)"})
        EXPECT_TRUE(found.settings.count(name)) << name;
    for (const std::string& name : found.settings)
        EXPECT_TRUE(names_what_the_spec_has(name, allowed)) << "a saved stream setting is named " << name;
}

TEST(SettingNames, TheCheckTellsAnOptionFromAnotherName) {
    const std::set<std::string> allowed{"window", "halflife"};
    EXPECT_TRUE(names_what_the_spec_has("window", allowed));
    EXPECT_TRUE(names_what_the_spec_has("off (from window)", allowed));
    EXPECT_TRUE(names_what_the_spec_has("precision_prior (fixed)", allowed));
    EXPECT_FALSE(names_what_the_spec_has("precision_prior", allowed));
    EXPECT_FALSE(names_what_the_spec_has("off (from windows)", allowed));
    EXPECT_FALSE(names_what_the_spec_has(" (fixed)", allowed));
    EXPECT_TRUE(names_what_the_spec_has("c (from window, halflife and window)", allowed));
    EXPECT_FALSE(names_what_the_spec_has("c (from window and lam)", allowed));
}

}  // namespace
}  // namespace tamsel::grelt
