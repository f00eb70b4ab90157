#pragma once
// The options of the `quantile` kind. The reader fills no numeric default; an unset option takes
// its meaning when a model is built.
#include <optional>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Quantile : SolveCadence {
    TAMSEL_OPTION_RECORD(Quantile);
    double quantile = 0.0;
    std::optional<double> ridge;
    bool standardize = false;
    std::optional<double> quantile_eps;
    bool operator==(const Quantile&) const = default;
};
template <class V, codec::Self<Quantile> R>
void fields(V& v, R& o) {
    v("quantile", o.quantile, codec::required);
    v("ridge", o.ridge);
    v("standardize", o.standardize);
    codec::flatten<SolveCadence>(v, o);
    v("quantile_eps", o.quantile_eps);
}

template <>
struct OptionsOf<kinds::Kind::Quantile> {
    using type = Quantile;
};

}  // namespace tamsel::grelt::options
