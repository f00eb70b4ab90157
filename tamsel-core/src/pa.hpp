#pragma once
// The `pa` model: passive-aggressive regression. For now its step rule.
#include <cstdint>

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class PaMode : std::uint8_t {
    Pa,   // the full step
    Pa1,  // the step capped at c
    Pa2,  // the step softened by 1 / (2c)
};

}  // namespace tamsel
