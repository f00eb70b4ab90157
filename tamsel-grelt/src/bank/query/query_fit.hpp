#pragma once
// What each model instance of a spec's groups holds now: its coefficients
// with its effective weight, and the accumulators behind its fit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gram.hpp"
#include "grelt/bank/bank.hpp"

namespace tamsel::grelt::bank {

struct CoefRow {
    common::GroupKey group;
    std::string instance;
    double n_eff = 0.0;
    std::optional<std::vector<double>> coef;  // every coefficient row, in order; none for a kind without
};

// One row per (group, instance), groups in key order and instances in the
// stream's order; one group by its text, or all. Throws "spec index {} out
// of range".
std::vector<CoefRow> coef(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

// Every Gram record of every (group, instance), in the same order: none for
// a kind without accumulators, one per accumulator block otherwise.
std::vector<Gram> gram(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

}  // namespace tamsel::grelt::bank
