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

// An alternative of the saved model whose record is not declared here.
template <class T>
concept UndeclaredModel = []<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::is_same_v<T, std::variant_alternative_t<I, ModelState>> && !codec::Record<T>) || ...);
}(std::make_index_sequence<std::variant_size_v<ModelState>>{});

}  // namespace tamsel::grelt

namespace tamsel::codec {

template <class T, Flavour F>
    requires grelt::UndeclaredModel<T>
struct Codec<T, F> {
    static std::string expecting() { return "a saved model"; }
    template <class W>
    [[noreturn]] static void write(W&, const T&) {
        throw Internal("internal error: a model without a saved record was saved");
    }
    static void read(MsgpackReader& r, T&) { r.skip(); }
    static void read(JsonReader& r, T&) { r.skip_value(); }
    static void read(ValueIn, T&) {}
    static void from_byte(std::uint8_t, T&) {}
};

}  // namespace tamsel::codec
