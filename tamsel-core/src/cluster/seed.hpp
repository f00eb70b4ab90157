#pragma once
// Cluster seeding: the rule that picks the first centres of k-means and the
// first state means of the hidden Markov model. For now the rule itself.
#include <cstdint>

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class SeedRule : std::uint8_t { First, Farthest, KMeansPP, Lloyd };

}  // namespace tamsel
