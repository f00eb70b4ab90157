/*
 * Holds the covariance options as a record and hands each one by name to a visitor through fields,
 * with the inherited window options flattened in beside them. The OptionsOf specialization leads
 * from the kind to this record. A new option needs both a member and a line in fields, or the
 * visitor never meets it.
 */
#pragma once
// The options of the `ew_cov` kind. Every option is optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct EwCov : WindowOptions {
    TAMSEL_OPTION_RECORD(EwCov);
    std::optional<std::vector<std::string>> stats;
    std::optional<double> precision_prior;
    std::optional<std::vector<double>> mahal_quantiles;
    std::optional<std::uint64_t> pca;
    std::optional<std::uint32_t> pca_every;
    std::optional<std::vector<std::uint64_t>> lags;
    bool operator==(const EwCov&) const = default;
};
template <class V, codec::Self<EwCov> R>
void fields(V& v, R& o) {
    v("stats", o.stats);
    v("precision_prior", o.precision_prior);
    v("mahal_quantiles", o.mahal_quantiles);
    v("pca", o.pca, codec::count);
    v("pca_every", o.pca_every);
    v("lags", o.lags, codec::count);
    codec::flatten<WindowOptions>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::EwCov> {
    using type = EwCov;
};

}  // namespace tamsel::grelt::options
