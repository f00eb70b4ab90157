#pragma once
// One realised-covariance block as an rcov model closes it: the estimate and
// its correlations (absent when the block gives none), the returns behind
// it, the estimator, the kernel's bandwidth, and the per-feature noise,
// integrated-variance and quarticity figures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

struct RcovRow {
    static constexpr std::string_view codec_name = "RcovRow";
    std::optional<std::vector<double>> rcov;   // d × d row-major as closed; packed once queued
    std::optional<std::vector<double>> rcorr;  // the same shape as rcov
    std::int64_t n = 0;
    std::string kind;  // "plain", "kernel" or "preavg"
    std::optional<std::int64_t> bandwidth_used;
    std::optional<std::vector<double>> omega2;
    std::optional<std::vector<double>> iv_sparse;
    std::optional<std::vector<double>> iq;
    bool psd_repaired = false;
    bool operator==(const RcovRow&) const = default;
};

template <class V, codec::Self<RcovRow> R>
void fields(V& v, R& r) {
    using namespace codec;
    // The estimate as the block made it: a pre-averaged one without the
    // positive semi-definite rule subtracts a noise bias that a small theta
    // takes past the largest double, so infinities and NaN are written as made.
    v("rcov", r.rcov, made_in(made::any_number));
    v("rcorr", r.rcorr, made_in(made::correlation_or_nan));
    v("n", r.n);
    v("kind", r.kind);
    v("bandwidth_used", r.bandwidth_used);
    v("omega2", r.omega2, made_in(made::size_or_nan));
    v("iv_sparse", r.iv_sparse, made_in(made::size_or_nan));
    v("iq", r.iq, made_in(made::size_or_nan));
    v("psd_repaired", r.psd_repaired);
}

}  // namespace tamsel
