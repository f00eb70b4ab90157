#pragma once
// The options of the `pa` kind. The reader fills no numeric default; an unset option takes its
// meaning when a model is built.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

// The model's enums its options name, declared only; the words are their
// saved names.
namespace tamsel {
enum class PaMode : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

template <>
inline constexpr std::span<const std::string_view> choice_words<PaMode> = wire::names::pa_mode;

}  // namespace tamsel::grelt

namespace tamsel::grelt::options {

struct Pa : CoefBounds {
    TAMSEL_OPTION_RECORD(Pa);
    std::optional<Choice<PaMode>> mode;
    std::optional<double> c;
    std::optional<double> eps;
    bool operator==(const Pa&) const = default;
};
template <class V, codec::Self<Pa> R>
void fields(V& v, R& o) {
    v("mode", o.mode);
    v("c", o.c, codec::inf_text);
    v("eps", o.eps);
    codec::flatten<CoefBounds>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::Pa> {
    using type = Pa;
};

}  // namespace tamsel::grelt::options
