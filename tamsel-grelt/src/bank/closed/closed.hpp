#pragma once
// Closing a group: a closing stream turned into its closed rows. The bank
// decides which groups close and queues their rows (Bank::close_monotone,
// Bank::order_closed_rows in bank/closing.cpp).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::bank {

// The closed rows of every instance of a closing stream, in instance order;
// `labels` names the instances (StreamFacts::labels).
std::vector<ClosedRow> build_closed_rows(std::uint64_t spec_index, const Spec& spec,
                                         std::span<const std::string> labels, const common::GroupKey& key,
                                         Stream& closing, std::uint64_t close_row);

}  // namespace tamsel::grelt::bank
