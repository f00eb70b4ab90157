#pragma once
// The options of the `huber` kind. The reader fills no numeric default; an unset option takes its
// meaning when a model is built.
#include <optional>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Huber : SolveCadence {
    TAMSEL_OPTION_RECORD(Huber);
    std::optional<double> huber_delta;
    std::optional<double> ridge;
    bool standardize = false;
    bool operator==(const Huber&) const = default;
};
template <class V, codec::Self<Huber> R>
void fields(V& v, R& o) {
    v("huber_delta", o.huber_delta, codec::inf_text);
    v("ridge", o.ridge);
    v("standardize", o.standardize);
    codec::flatten<SolveCadence>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::Huber> {
    using type = Huber;
};

}  // namespace tamsel::grelt::options
