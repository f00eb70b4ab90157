#pragma once
// The options of the `ftrl` kind. The reader fills no numeric default; an unset option takes its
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
enum class FtrlLoss : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

template <>
inline constexpr std::span<const std::string_view> choice_words<FtrlLoss> = wire::names::ftrl_loss;

}  // namespace tamsel::grelt

namespace tamsel::grelt::options {

struct Ftrl {
    TAMSEL_OPTION_RECORD(Ftrl);
    std::optional<double> alpha;
    std::optional<double> beta;
    std::optional<double> l1;
    std::optional<double> l2;
    bool strict_binary = false;
    std::optional<Choice<FtrlLoss>> loss;
    bool operator==(const Ftrl&) const = default;
};
template <class V, codec::Self<Ftrl> R>
void fields(V& v, R& o) {
    v("alpha", o.alpha);
    v("beta", o.beta);
    v("l1", o.l1);
    v("l2", o.l2);
    v("strict_binary", o.strict_binary);
    v("loss", o.loss);
}

template <>
struct OptionsOf<kinds::Kind::Ftrl> {
    using type = Ftrl;
};

}  // namespace tamsel::grelt::options
