#pragma once
// The `marginal` model: feature-target statistics with lags, bins and shards.
// For now the rule of its serial correction.
#include <cstdint>

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class SerialRule : std::uint8_t { Truncated, Geometric };

}  // namespace tamsel
