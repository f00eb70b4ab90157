#pragma once
// The options of the `ew_cov` kind. Every option is optional.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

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

// The accepted words of `stats`, in the order of the statistics they name
// ("lagcorr" is saved as lag_corr).
inline constexpr std::array<std::string_view, 8> ew_cov_stat_words{"mean", "var",          "std",   "cov",
                                                                   "corr", "partial_corr", "mahal", "lagcorr"};
static_assert(ew_cov_stat_words.size() == wire::names::ew_cov_stat.size());

}  // namespace tamsel::grelt::options
