#pragma once
// The options of the `deco` kind. Every option is optional.
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Deco {
    TAMSEL_OPTION_RECORD(Deco);
    std::optional<std::string> dynamics;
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
