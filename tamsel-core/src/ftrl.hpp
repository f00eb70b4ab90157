#pragma once
// The `ftrl` model: follow-the-regularised-leader. For now its loss.
#include <cstdint>

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class FtrlLoss : std::uint8_t { Logistic, Squared };

}  // namespace tamsel
