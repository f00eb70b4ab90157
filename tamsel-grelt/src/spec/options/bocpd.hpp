#pragma once
// The options of the `bocpd` kind.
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
enum class BocpdEmission : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

template <>
inline constexpr std::span<const std::string_view> choice_words<BocpdEmission> = wire::names::bocpd_emission;

}  // namespace tamsel::grelt

namespace tamsel::grelt::options {

struct Bocpd {
    TAMSEL_OPTION_RECORD(Bocpd);
    std::optional<double> hazard;
    std::optional<std::string> hazard_col;
    std::optional<Choice<BocpdEmission>> emission;
    std::optional<std::vector<double>> prior_mean;
    std::optional<double> prior_kappa;
    std::optional<double> prior_nu;
    std::optional<std::vector<double>> prior_scale;
    std::optional<double> robust_beta;
    std::optional<double> prune_below;
    std::optional<std::uint64_t> max_run;
    bool operator==(const Bocpd&) const = default;

    // The column read as its target when the spec names none.
    const std::optional<std::string>& named_target() const { return hazard_col; }
};
template <class V, codec::Self<Bocpd> R>
void fields(V& v, R& o) {
    v("hazard", o.hazard);
    v("hazard_col", o.hazard_col);
    v("emission", o.emission);
    v("prior_mean", o.prior_mean);
    v("prior_kappa", o.prior_kappa);
    v("prior_nu", o.prior_nu);
    v("prior_scale", o.prior_scale);
    v("robust_beta", o.robust_beta);
    v("prune_below", o.prune_below);
    v("max_run", o.max_run, codec::count);
}

template <>
struct OptionsOf<kinds::Kind::Bocpd> {
    using type = Bocpd;
};

}  // namespace tamsel::grelt::options
