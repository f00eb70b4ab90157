#pragma once
// The options of the `sgd` kind. The reader fills no numeric default; an unset option takes its
// meaning when a model is built.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

// The model's enums its options name, declared only.
namespace tamsel {
enum class SgdLossKind : std::uint8_t;
enum class LearningRateKind : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt::options {

struct Sgd : CoefBounds {
    TAMSEL_OPTION_RECORD(Sgd);
    std::optional<Choice<SgdLossKind>> loss;
    std::optional<double> huber_delta;
    std::optional<double> quantile;
    std::optional<double> eps;
    std::optional<double> learning_rate;
    std::optional<Choice<LearningRateKind>> schedule;
    std::optional<double> power;
    std::optional<double> l2;
    std::optional<double> clip_gradient;
    bool scale_features = false;
    bool operator==(const Sgd&) const = default;
};
template <class V, codec::Self<Sgd> R>
void fields(V& v, R& o) {
    v("loss", o.loss);
    v("huber_delta", o.huber_delta, codec::inf_text);
    v("quantile", o.quantile);
    v("eps", o.eps);
    v("learning_rate", o.learning_rate);
    v("schedule", o.schedule);
    v("power", o.power);
    v("l2", o.l2);
    v("clip_gradient", o.clip_gradient, codec::inf_text);
    v("scale_features", o.scale_features);
    codec::flatten<CoefBounds>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::Sgd> {
    using type = Sgd;
};

// The accepted words of `schedule`, in the order of the rates they name
// ("adagrad" is saved as ada_grad).
inline constexpr std::array<std::string_view, 3> sgd_schedule_words{"constant", "inv_scaling", "adagrad"};
static_assert(sgd_schedule_words.size() == wire::names::learning_rate.size());

}  // namespace tamsel::grelt::options

namespace tamsel::grelt {

// The loss words are the saved names.
template <>
inline constexpr std::span<const std::string_view> choice_words<SgdLossKind> = wire::names::sgd_loss;
template <>
inline constexpr std::span<const std::string_view> choice_words<LearningRateKind> = options::sgd_schedule_words;

}  // namespace tamsel::grelt
