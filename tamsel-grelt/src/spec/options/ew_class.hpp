#pragma once
// The options of the `ew_class` kind. The reader fills no numeric default; an unset option takes
// its meaning when a model is built.
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct EwClass : WindowOptions {
    TAMSEL_OPTION_RECORD(EwClass);
    Texts classes;
    std::optional<Choice<Covariance>> covariance;
    double precision_prior = 0.0;
    bool operator==(const EwClass&) const = default;
};
template <class V, codec::Self<EwClass> R>
void fields(V& v, R& o) {
    v("classes", o.classes, codec::required);
    v("covariance", o.covariance);
    v("precision_prior", o.precision_prior, codec::required);
    codec::flatten<WindowOptions>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::EwClass> {
    using type = EwClass;
};

}  // namespace tamsel::grelt::options
