#pragma once
// The `bocpd` model: Bayesian change-point detection over run lengths. For
// now its configuration and the names of its row's values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamsel {

// The per-run model; saved by index in this order.
enum class BocpdEmission : std::uint8_t {
    Gaussian,  // one full covariance per run
    Diag,      // independent features
    Robust,    // independent features, surprising rows tempered
};

struct BocpdCfg {
    std::uint64_t n_features = 0;
    double hazard = 250.0;
    bool hazard_from_row = false;
    BocpdEmission emission = BocpdEmission::Diag;
    std::optional<std::vector<double>> prior_mean;
    double prior_kappa = 1.0;
    std::optional<double> prior_nu;
    std::optional<std::vector<double>> prior_scale;
    double robust_beta = 0.0;
    double prune_below = 1e-6;
    std::uint64_t max_run = 10000;
    double min_periods = 1.0;
};

// "p_change", "run_mode", "run_mean", "pred_{}" for each feature, "logscore".
std::vector<std::string> bocpd_output_names(std::span<const std::string> features);

}  // namespace tamsel
