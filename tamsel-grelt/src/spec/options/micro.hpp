/*
 * Holds the `micro` settings and lists their keys for the codec. eps is the one required key, and
 * the other six stay unset when a spec leaves them out.
 */
#pragma once
// The options of the `micro` kind.
#include <cstdint>
#include <optional>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Micro {
    TAMSEL_OPTION_RECORD(Micro);
    double eps = 0.0;
    std::optional<double> beta_mu;
    std::optional<std::uint64_t> max_clusters;
    std::optional<std::uint32_t> prune_every;
    std::optional<double> macro_link;
    std::optional<bool> standardize;
    std::optional<double> scale_floor;
    bool operator==(const Micro&) const = default;
};
template <class V, codec::Self<Micro> R>
void fields(V& v, R& o) {
    v("eps", o.eps, codec::required);
    v("beta_mu", o.beta_mu);
    v("max_clusters", o.max_clusters, codec::count);
    v("prune_every", o.prune_every);
    v("macro_link", o.macro_link);
    v("standardize", o.standardize);
    v("scale_floor", o.scale_floor);
}

// OptionsOf is only declared in general, so without this specialisation a lookup by Kind::Micro
// would not compile.
template <>
struct OptionsOf<kinds::Kind::Micro> {
    using type = Micro;
};

}  // namespace tamsel::grelt::options
