#pragma once
// The options a record declaration gives a field (or an enum variant), as
// small tag objects after the field: v("c", r.c, alias("s"), defaulted).
//
//   tagged            floats use the number-or-tag form ("inf", "-inf", "nan"
//                     in JSON); applies to a float and to lists of floats
//   inf_text          floats are spec values: non-finite ones are the texts
//                     "inf", "-inf", "nan" in MessagePack as in JSON (written
//                     here; read by the spec value forms)
//   count             an unsigned integer named as a count ("usize") in messages
//   required          an std::optional field that must still be given in a map
//   defaulted         absent from a map, or missing at the end of an array or
//                     bin, the field keeps its default (the value a freshly
//                     built record holds, or default_to's)
//   map_default       the same, for the map form only
//   seq_default       the same, for the array and bin forms only
//   default_to(f)     with one of the three above: the default is f() instead
//                     of the fresh record's value
//   omit_empty        left out of the output when empty
//   omit_none         left out of the output when an optional holds nothing
//   omit_if(pred)     left out of the output when pred(value) holds
//   alias("name")     a second key that reads this field
//   struct_variant    (enum variants) the payload is a struct variant, named
//                     "struct variant Enum::Variant" in messages
#include <string_view>
#include <type_traits>

namespace tamsel::codec {

struct Tagged {};
inline constexpr Tagged tagged{};
struct InfText {};
inline constexpr InfText inf_text{};
struct Count {};
inline constexpr Count count{};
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

struct Alias {
    std::string_view name;
};
constexpr Alias alias(std::string_view name) { return {name}; }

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

}  // namespace tamsel::codec
