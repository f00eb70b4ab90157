#pragma once
// The saved model in the state file: one variant per saved-model kind, always
// a one-entry map from the variant's name (never its index) to its record.
// A kind whose model is not part of this build has no record to read: its
// payload is passed over whole, and restoring it is refused.
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/codec/codec.hpp"
#include "core/kinds.hpp"
#include "grelt/stream/model.hpp"

namespace tamsel::grelt {

constexpr std::string_view codec_enum_name(const ModelState&) { return "ModelState"; }

template <class V, codec::Self<ModelState> E>
void variants(V& v, E& e) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (v(std::in_place_index<I>, kinds::kSavedVariants[I], e), ...);
    }(std::make_index_sequence<kinds::kSavedCount>{});
}

namespace detail {
template <class T>
inline constexpr bool unbuilt_kind = false;
template <kinds::Saved K>
inline constexpr bool unbuilt_kind<Unbuilt<K>> = true;
}  // namespace detail

// Every kind this build runs saves a declared record.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return ((detail::unbuilt_kind<std::variant_alternative_t<I, ModelState>> ||
             codec::Record<std::variant_alternative_t<I, ModelState>>) &&
            ...);
}(std::make_index_sequence<std::variant_size_v<ModelState>>{}));

}  // namespace tamsel::grelt

namespace tamsel::codec {

template <kinds::Saved K, Flavour F>
struct Codec<grelt::Unbuilt<K>, F> {
    static std::string expecting() { return "a saved model"; }
    template <class W>
    [[noreturn]] static void write(W&, const grelt::Unbuilt<K>&) {
        throw Internal("internal error: a model of a kind this build lacks was saved");
    }
    static void read(MsgpackReader& r, grelt::Unbuilt<K>&) { r.skip(); }
    static void read(JsonReader& r, grelt::Unbuilt<K>&) { r.skip_value(); }
    static void read(ValueIn, grelt::Unbuilt<K>&) {}
    static void from_byte(std::uint8_t, grelt::Unbuilt<K>&) {}
};

}  // namespace tamsel::codec
