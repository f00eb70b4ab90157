#pragma once
// The `rcov` model: the realised covariance of a block of returns. For now
// its configuration.
#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

// The estimator; saved by index in this order.
enum class RcovKind : std::uint8_t {
    Plain,   // the sum of the returns' outer products
    Kernel,  // the multivariate realised kernel
    Preavg,  // the pre-averaged realised covariance
};

struct RcovCfg {
    std::uint64_t n_features = 0;
    RcovKind kind = RcovKind::Kernel;
    std::string kernel = "parzen";
    std::optional<std::uint64_t> bandwidth;  // none: automatic
    std::uint64_t jitter = 2;
    double theta = 1.0;
    bool psd = true;
    std::optional<std::uint64_t> block_rows;
    std::optional<std::uint64_t> max_bandwidth;
    std::optional<std::uint64_t> preavg_rows;
    std::uint64_t noise_stride = 1;
    std::uint64_t iv_stride = 20;
};

}  // namespace tamsel
