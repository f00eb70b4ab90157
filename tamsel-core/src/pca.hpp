#pragma once
// The principal-component summary a covariance model keeps, in its saved form.
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

struct Pca {
    static constexpr std::string_view codec_name = "Pca";
    std::vector<double> eig;       // b eigenvalues, largest first
    double trace = 0.0;            // total variance of the covariance used
    std::vector<double> loadings;  // b × n, component-major: [c × n + i]
};

template <class V, tamsel::codec::Self<Pca> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("eig", r.eig, made_in(made::finite));
    v("trace", r.trace, made_in(made::finite));
    v("loadings", r.loadings, made_in(made::finite));
}

}  // namespace tamsel
