// The one instance of the saved model enum's writers and readers.
#include "grelt/stream/model_state_codec.hpp"

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/kinds.hpp"
#include "grelt/kinds/model_variant.hpp"

// The variant's alternatives are all core records, so its declarations live
// in their namespace, where the codec's lookup finds them.
namespace tamsel {

constexpr std::string_view codec_enum_name(const grelt::SavedVariant&) { return "ModelState"; }

template <class V, codec::Self<grelt::SavedVariant> E>
void variants(V& v, E& e) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (v(std::in_place_index<I>, kinds::kSavedVariants[I], e), ...);
    }(std::make_index_sequence<kinds::kSavedCount>{});
}

// Every kind saves a declared record.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (codec::Record<std::variant_alternative_t<I, grelt::SavedVariant>> && ...);
}(std::make_index_sequence<std::variant_size_v<grelt::SavedVariant>>{}));

}  // namespace tamsel

namespace tamsel::codec {

using Enum = Codec<grelt::SavedVariant>;
using grelt::saved_variant;

std::string Codec<grelt::ModelState, Flavour::plain>::expecting() { return Enum::expecting(); }
void Codec<grelt::ModelState, Flavour::plain>::write(MsgpackWriter& w, const grelt::ModelState& m) {
    Enum::write(w, saved_variant(m));
}
void Codec<grelt::ModelState, Flavour::plain>::write(JsonWriter& w, const grelt::ModelState& m) {
    Enum::write(w, saved_variant(m));
}
void Codec<grelt::ModelState, Flavour::plain>::read(MsgpackReader& r, grelt::ModelState& m) {
    Enum::read(r, saved_variant(m));
}
void Codec<grelt::ModelState, Flavour::plain>::read(JsonReader& r, grelt::ModelState& m) {
    Enum::read(r, saved_variant(m));
}
void Codec<grelt::ModelState, Flavour::plain>::from_byte(std::uint8_t b, grelt::ModelState& m) {
    Enum::from_byte(b, saved_variant(m));
}

}  // namespace tamsel::codec
