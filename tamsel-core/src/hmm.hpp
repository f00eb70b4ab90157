#pragma once
// The `hmm` model: a hidden Markov chain with Gaussian emissions. For now its
// configuration and the names of its row's values.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cluster/seed.hpp"
#include "core/decay.hpp"
#include "core/ewclass.hpp"

namespace tamsel {

struct HmmCfg {
    std::uint64_t n_features = 0;
    std::uint64_t k = 0;
    Decay decay = Lam{1.0};
    Covariance covariance = Covariance::Full;
    double precision_prior = 0.0;
    double min_periods = 0.0;
    bool learn = true;
    double transition_prior = 1.0;
    std::optional<std::vector<double>> transition;  // k x k, row-major
    std::optional<std::vector<double>> means;       // k x n_features, row-major
    std::optional<std::vector<double>> covs;        // k matrices of n x n
    std::uint64_t warm_rows = 50;
    SeedRule seed_rule = SeedRule::Lloyd;
    std::uint64_t seed = 0;
    // Time-varying transition coefficients (A, B), each k x k row-major.
    std::optional<std::pair<std::vector<double>, std::vector<double>>> tvtp;
};

// "p_{}" for each state, "p1_{}" for each state, "state", "loglik".
std::vector<std::string> hmm_output_names(std::uint64_t k);

}  // namespace tamsel
