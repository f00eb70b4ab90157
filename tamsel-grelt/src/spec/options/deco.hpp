#pragma once
// The options of the `deco` kind. Every option is optional.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

// The model's enums its options name, declared only; the words are their
// saved names.
namespace tamsel {
enum class DecoDynamics : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

template <>
inline constexpr std::span<const std::string_view> choice_words<DecoDynamics> = wire::names::deco_dynamics;

}  // namespace tamsel::grelt

namespace tamsel::grelt::options {

struct Deco {
    TAMSEL_OPTION_RECORD(Deco);
    std::optional<Choice<DecoDynamics>> dynamics;
    std::optional<double> alpha;
    std::optional<double> beta;
    std::optional<std::vector<ColumnGroup>> blocks;
    bool operator==(const Deco&) const = default;
};
template <class V, codec::Self<Deco> R>
void fields(V& v, R& o) {
    v("dynamics", o.dynamics);
    v("alpha", o.alpha);
    v("beta", o.beta);
    v("blocks", o.blocks);
}

template <>
struct OptionsOf<kinds::Kind::Deco> {
    using type = Deco;
};

}  // namespace tamsel::grelt::options
