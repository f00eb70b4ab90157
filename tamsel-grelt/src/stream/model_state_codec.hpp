#pragma once
// The saved model in the state file: one variant per saved-model kind, always
// a one-entry map from the variant's name (never its index) to its record.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/codec/codec.hpp"
#include "core/kinds.hpp"
#include "grelt/kinds/model.hpp"

// The variant's alternatives are all core records, so its declarations live
// in their namespace, where the codec's lookup finds them.
namespace tamsel {

constexpr std::string_view codec_enum_name(const grelt::ModelState&) { return "ModelState"; }
// Every kind's record under one enum: compiled once, in model_state_codec.cpp.
void codec_outlined(std::type_identity<grelt::ModelState>);

template <class V, codec::Self<grelt::ModelState> E>
void variants(V& v, E& e) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (v(std::in_place_index<I>, kinds::kSavedVariants[I], e), ...);
    }(std::make_index_sequence<kinds::kSavedCount>{});
}

// Every kind saves a declared record.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (codec::Record<std::variant_alternative_t<I, grelt::ModelState>> && ...);
}(std::make_index_sequence<std::variant_size_v<grelt::ModelState>>{}));

}  // namespace tamsel
