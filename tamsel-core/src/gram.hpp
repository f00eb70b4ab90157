#pragma once
// One model instance's accumulators for one group, as the bank's Gram query
// and closed groups report them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

struct Gram {
    std::optional<std::string> group;  // the group key; absent for the null group
    std::string instance;
    std::uint64_t k = 0;
    double n_eff = 0.0;
    std::optional<double> n_kish;
    std::vector<double> means;
    std::vector<double> comoments;
    std::vector<std::uint64_t> targets;
    std::vector<std::vector<double>> cross_moments;
    std::vector<std::vector<double>> means_by_target;
    std::vector<std::vector<double>> cross_centred;
    std::vector<double> target_weights;
    std::optional<std::vector<double>> target_means;
    std::optional<std::vector<double>> target_vars;
    std::optional<std::vector<std::optional<double>>> target_n_kish;
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<std::vector<double>> lag_comoments;
};

}  // namespace tamsel
