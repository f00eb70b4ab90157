#pragma once
// The `deco` model: dynamic block equicorrelation. For now its configuration
// and the names of its row's values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decay.hpp"

namespace tamsel {

// How the correlations follow the rows' observed equicorrelations; saved by
// index in this order.
enum class DecoDynamics : std::uint8_t {
    Ew,      // the exponentially weighted average itself
    Linear,  // a linear recursion toward that average
};

struct DecoCfg {
    std::uint64_t n_features = 0;
    Decay decay = Lam{1.0};
    DecoDynamics dynamics = DecoDynamics::Ew;
    std::optional<double> alpha;
    std::optional<double> beta;
    // Each block's columns as feature positions; empty: one block of all.
    std::vector<std::vector<std::uint64_t>> blocks;
    double min_periods = 3.0;
};

// The names of a row's values for the given block names: with none, "u",
// "rho", "logl"; otherwise "u_{}" per block, "u_{}_{}" per block pair a < b
// (a outer), the same two groups with "rho", then "logl".
std::vector<std::string> deco_output_names(std::span<const std::string> block_names);

}  // namespace tamsel
