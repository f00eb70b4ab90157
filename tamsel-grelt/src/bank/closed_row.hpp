#pragma once
// One closed model instance of a closed group, queued in the bank until it is
// read: its identity, weight, counts, clock range, coefficients and, by kind,
// its accumulators (Gram), its marginal pair statistics or its realised
// covariance block.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gram.hpp"

namespace tamsel::grelt::bank {

// The statistics of one (feature, target) pair of a marginal instance.
struct PairRow {
    // Filled by the marginal kind; the fields are declared with it.
};

// The realised-covariance block an rcov instance closes with its group.
struct RcovRow {
    // Filled by the rcov kind; the fields are declared with it.
};

struct ClosedRow {
    std::uint64_t spec = 0;
    std::optional<std::string> group;  // none: the null group
    std::string instance;
    std::optional<std::string> session;
    double n_eff = 0.0;
    std::optional<double> n_kish;
    std::optional<std::uint64_t> rows_fed;
    std::optional<std::uint64_t> rows_learned;
    std::optional<double> clock_min;
    std::optional<double> clock_max;
    std::optional<Gram> gram;
    std::optional<std::vector<double>> coef;
    std::optional<std::vector<double>> eig_vals;
    std::optional<std::vector<double>> eig_vecs;
    std::vector<PairRow> pairs;
    std::optional<RcovRow> rcov;
    std::uint64_t close_row = 0;  // the chunk row at which the group closed; not saved
};

}  // namespace tamsel::grelt::bank
