#pragma once
// The covariance structure of the Gaussian class model and of the hidden
// Markov model, and the word that names it.
#include <cstdint>
#include <string_view>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// How the class covariances are formed; saved by name in this order.
enum class Covariance : std::uint8_t {
    Full,      // one matrix per class
    Shared,    // one matrix pooled over the classes
    Diagonal,  // per class, the variances alone
};
constexpr codec::UnitEnum<3> codec_enum(Covariance) { return {"Covariance", wire::names::covariance}; }

// The refusal of a word that names no structure, the word quoted in its {}.
inline constexpr std::string_view kUnknownCovariance =
    "unknown ew_class covariance {} (expected full, shared or diagonal)";

// The structure a word names: exactly "full", "shared" or "diagonal". Any
// other text is refused (Refusal) with kUnknownCovariance.
Covariance parse_covariance(std::string_view word);

}  // namespace tamsel
