#pragma once
// The marginal model's bins. For now the rule that places learned edges.
#include <cstdint>

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class BinRule : std::uint8_t {
    Quantile,  // equal-weight bins
    Fixed,     // equal-width bins between the smallest and largest held value
};

}  // namespace tamsel
