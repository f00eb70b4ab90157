#pragma once
// The options of the `kalman` kind.
#include <optional>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Kalman {
    TAMSEL_OPTION_RECORD(Kalman);
    ClockSpan coef_halflife;
    std::optional<std::vector<double>> q;
    std::optional<double> obs_var;
    std::optional<double> p0;
    bool share_p = false;
    std::optional<ClockSpan> revert_halflife;
    bool standardize = true;
    bool operator==(const Kalman&) const = default;
};
template <class V, codec::Self<Kalman> R>
void fields(V& v, R& o) {
    v("coef_halflife", o.coef_halflife, codec::required);
    v("q", o.q, codec::inf_text);
    v("obs_var", o.obs_var);
    v("p0", o.p0);
    v("share_p", o.share_p);
    v("revert_halflife", o.revert_halflife);
    v("standardize", o.standardize);
}

template <>
struct OptionsOf<kinds::Kind::Kalman> {
    using type = Kalman;
};

}  // namespace tamsel::grelt::options
