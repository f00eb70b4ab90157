#pragma once
// The options of the `kalman` kind.
#include <optional>
#include <span>
#include <string_view>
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

    // q is a variance per clock unit, which has no duration form.
    static std::span<const std::string_view> rate_settings() {
        static constexpr std::string_view names[] = {"q"};
        return names;
    }
    // "q" when it is set to other than 0; null otherwise.
    const char* rate_setting_given() const {
        if (q)
            for (double v : *q)
                if (!(v == 0.0)) return "q";
        return nullptr;
    }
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
