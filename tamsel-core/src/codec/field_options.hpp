#pragma once
// The vocabulary of record declarations: how a record names its fields, and
// the options a field entry (or an enum variant) takes, as small tag objects
// after the field: v("c", r.c, alias("s"), defaulted).
//
// A declaration names its record once and is walked const (by writers) or
// not (by readers):
//
//   template <class V, codec::Self<Pca> R>
//   void fields(V& v, R& r) { v("eig", r.eig); ... }
//
// Field options:
//   tagged            floats use the number-or-tag form ("inf", "-inf", "nan"
//                     in every JSON document, and read by every reader);
//                     applies to a float and to lists of floats. Without it a
//                     float that is not finite is null in JSON, except in the
//                     export of a bank's state, which writes every float so
//                     and whose read-back takes those texts back
//   inf_text          floats are spec values: non-finite ones are the texts
//                     "inf", "-inf", "nan" in MessagePack as in JSON; read as
//                     a number or a float word
//   count             an unsigned integer named as a count ("usize") in messages
//   tagged_items      a list of floats in the number-or-tag form, named in
//                     messages as a plain sequence
//   unsigned_bits     a signed 64-bit integer kept as the unsigned integer of
//                     its bits (a hash held signed): read back bit for bit
//   flag              8-bit codes of 0 and 1 (a flags buffer) saved as
//                     booleans; read back as 0 and 1
//   group_key         an optional text holding a group's key (nil for the
//                     null group), named "tuple struct GroupKey" in messages
//   running_min,      a float that starts at +inf (-inf) and follows the
//   running_max       least (greatest) value seen: written plain, read as a
//                     number or a float tag, and, in the read-back of an
//                     export, null as +inf (-inf)
//   required          a field that must be given: in a map, and within the
//                     array form (for an std::optional field, or in a record
//                     whose fields are defaulted)
//   defaulted         absent from a map, or missing at the end of an array or
//                     bin, the field keeps its default (the value a freshly
//                     built record holds, or default_to's)
//   map_default       the same, for the map form only
//   seq_default       the same, for the array and bin forms only
//   default_to(f)     with one of the three above: the default is f() instead
//                     of the fresh record's value
//   omit_empty        left out of the output when empty
//   omit_none         left out of the output when an optional holds nothing
//   omit_if(pred)     left out of the output when pred(value) holds, or pred()
//                     for a predicate of no argument (which may look at the
//                     record's other fields)
//   in_msgpack(opt)   the omission opt applies to MessagePack output only;
//                     JSON writes the field (null for an empty optional)
//   alias("name")     a second key that reads this field
//   struct_variant    (enum variants) the payload is a struct variant, named
//                     "struct variant Enum::Variant" in messages
//   via(&A::member)   (enum variants) the payload is that member of the
//                     variant's alternative
//
// Settings: what a spec decides, which a saved model or stream must hold as
// the spec builds it (codec/setting_difference.hpp compares them); every
// other field is learned and free to differ.
//   setting           a setting, named in messages by the field's name
//   spec_option("o")  a setting that holds spec option o's value, named o; on
//                     an enum variant, the option the variant stands for (a
//                     decay's halflife or lam)
//   derived_from("o") a setting derived from spec option o (or from the
//                     counts it names), named "{field} (from o)"
//   setting_rule(f)   with one of the three above: a setting the model itself
//                     moves by a fixed rule; f(read, built) or
//                     f(read, built, seen) says whether the value read is one
//                     the rule reaches from the one built (f may look at the
//                     other fields of the record read, and at what its stream
//                     has seen, which the caller of the walk passes)
//   setting_when(p)   with one of the first three: the field is a setting only
//                     where p() holds (p may look at the record's other
//                     fields, its configuration among them: those of the
//                     record the spec built); elsewhere it is learned
//   setting_presence  an optional the spec may build: where it builds one, the
//                     value read must hold one too (one the spec does not
//                     build may be learned later); what it holds is walked
//                     for settings as any other field
//   settings_of("o")  the settings inside this field derive from spec option
//                     o: a derived_from among them is named after o
//   fixed_setting("o") a setting inside this field that would be named after
//                     spec option o is, in this part, a fixed value no option
//                     sets: named "{field} (fixed)" (a shared record reused by
//                     a kind that has no option o)
//   per_instance      a list of one entry per model instance: the entry's
//                     place names the instance of a setting inside it
//
// Made values: what the code makes from the settings and what the data gave,
// which can only lie within a range (a decay factor, a wait, a cached
// product); codec/made_range.hpp finds one read outside it, and a record
// that holds one is refused as one holding another setting would be.
//   made_in(r)        r(value) or r(value, seen) gives what the code makes, as
//                     a message shows it ("in [0, 1]"), where the value lies
//                     outside it, or nothing; a list of numbers is held to it
//                     entry by entry. r may look at the other fields of the
//                     record read and at what its stream has seen. A rule
//                     over a value that holds many numbers (an accumulator)
//                     may give the one it found instead (MadeEntry), so that
//                     a refusal shows that number, not the whole value
//
// Places: where a MessagePack refusal lies (base/error.hpp, Refusal::place).
//   names_places(f)   on a refusal inside the field, f(place) may name the
//                     steps of its way (innermost first, the field's own
//                     last) by the record's fields read before it, as the
//                     bank file names its streams' specs
//
// Record traits, as static members of the record:
//   codec_deny_unknown      a key that names no field is refused
//   codec_fields_defaulted  every field takes its default when absent, in the
//                           map and the array form, unless marked required
//   codec_tuple             written and read as an array of exactly its fields
//   codec_settings          every field is a setting (a model's configuration)
//
// flatten<Group>(v, r) declares, in place, the fields of a base record that
// several records share.
#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace tamsel::codec {

template <class R, class T>
concept Self = std::same_as<std::remove_const_t<R>, T>;

// A unit enum's declaration: `constexpr UnitEnum<N> codec_enum(E)`, its name
// and its variant names in index order.
template <std::size_t N>
struct UnitEnum {
    std::string_view name;
    std::array<std::string_view, N> variants;
};

// The payload of a unit variant of a data enum.
struct Unit {
    bool operator==(const Unit&) const = default;
};

struct Tagged {};
inline constexpr Tagged tagged{};
struct InfText {};
inline constexpr InfText inf_text{};
struct Count {};
inline constexpr Count count{};
struct TaggedItems {};
inline constexpr TaggedItems tagged_items{};
struct UnsignedBits {};
inline constexpr UnsignedBits unsigned_bits{};
struct Flag {};
inline constexpr Flag flag{};
struct GroupKeyText {};
inline constexpr GroupKeyText group_key{};
struct RunningMin {};
inline constexpr RunningMin running_min{};
struct RunningMax {};
inline constexpr RunningMax running_max{};
struct Required {};
inline constexpr Required required{};
struct Defaulted {};
inline constexpr Defaulted defaulted{};
struct MapDefault {};
inline constexpr MapDefault map_default{};
struct SeqDefault {};
inline constexpr SeqDefault seq_default{};
struct OmitEmpty {};
inline constexpr OmitEmpty omit_empty{};
struct OmitNone {};
inline constexpr OmitNone omit_none{};
struct StructVariant {};
inline constexpr StructVariant struct_variant{};

template <class F>
struct DefaultTo {
    F make;
};
template <class F>
DefaultTo<F> default_to(F f) {
    return {f};
}

template <class P>
struct OmitIf {
    P pred;
};
template <class P>
OmitIf<P> omit_if(P p) {
    return {p};
}

template <class O>
struct InMsgpack {
    O opt;
};
template <class O>
constexpr InMsgpack<O> in_msgpack(O o) {
    return {o};
}

template <class M>
struct Via {
    M member;
};
template <class M>
constexpr Via<M> via(M m) {
    return {m};
}

struct Alias {
    std::string_view name;
};
constexpr Alias alias(std::string_view name) { return {name}; }

struct Setting {};
inline constexpr Setting setting{};
struct SettingPresence {};
inline constexpr SettingPresence setting_presence{};
struct PerInstance {};
inline constexpr PerInstance per_instance{};
struct SpecOption {
    std::string_view name;
};
constexpr SpecOption spec_option(std::string_view name) { return {name}; }
struct DerivedFrom {
    std::string_view option;
};
constexpr DerivedFrom derived_from(std::string_view option) { return {option}; }
template <class F>
struct SettingRule {
    F reaches;
};
template <class F>
constexpr SettingRule<F> setting_rule(F f) {
    return {f};
}
template <class P>
struct SettingWhen {
    P holds;
};
template <class P>
constexpr SettingWhen<P> setting_when(P p) {
    return {p};
}
struct SettingsOf {
    std::string_view option;
};
constexpr SettingsOf settings_of(std::string_view option) { return {option}; }
struct FixedSetting {
    std::string_view option;
};
constexpr FixedSetting fixed_setting(std::string_view option) { return {option}; }

template <class F>
struct MadeIn {
    F outside;
};
// The number a made_in rule found outside what the code makes of it, inside
// the value it was given.
struct MadeEntry {
    std::string place;  // where it lies, after the field's name: ".c[3]"
    double value = 0.0;
    std::string what;   // what such numbers are: "co-moments"
    std::string range;  // what the code makes of them, as a message shows it
};
template <class F>
constexpr MadeIn<F> made_in(F f) {
    return {f};
}

template <class F>
struct NamesPlaces {
    F name;
};
template <class F>
constexpr NamesPlaces<F> names_places(F f) {
    return {f};
}

template <class X, class... O>
inline constexpr bool has_option = (std::is_same_v<X, O> || ...);

template <class>
inline constexpr bool is_default_to = false;
template <class F>
inline constexpr bool is_default_to<DefaultTo<F>> = true;

template <class... O>
inline constexpr bool map_defaulted = has_option<Defaulted, O...> || has_option<MapDefault, O...>;
template <class... O>
inline constexpr bool seq_defaulted = has_option<Defaulted, O...> || has_option<SeqDefault, O...>;

template <class Group, class V, class R>
void flatten(V& v, R& r) {
    using G = std::conditional_t<std::is_const_v<R>, const Group, Group>;
    fields(v, static_cast<G&>(r));
}

}  // namespace tamsel::codec
