#pragma once
// The options of the `rls` kind. The reader fills no numeric default; an unset option takes its
// meaning when a model is built.
#include <optional>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Rls {
    TAMSEL_OPTION_RECORD(Rls);
    std::optional<double> ridge;
    std::optional<NumberRows> coef_prior;
    bool operator==(const Rls&) const = default;
};
template <class V, codec::Self<Rls> R>
void fields(V& v, R& o) {
    v("ridge", o.ridge);
    v("coef_prior", o.coef_prior);
}

template <>
struct OptionsOf<kinds::Kind::Rls> {
    using type = Rls;
};

}  // namespace tamsel::grelt::options
