#pragma once
// Cluster seeding: k starting centres chosen from held rows by one of four
// rules. The k-means model seeds its clusters with it, the hidden Markov
// model its state means. Pure: the same inputs and seed give the same
// centres, and calls share nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class SeedRule : std::uint8_t { First, Farthest, KMeansPP, Lloyd };
constexpr codec::UnitEnum<4> codec_enum(SeedRule) { return {"SeedRule", wire::names::seed_rule}; }

namespace kmeans {

using Rows = std::vector<std::vector<double>>;

// SplitMix64: the generator of a seeding call, started at the caller's seed.
struct SplitMix64 {
    std::uint64_t state = 0;
    std::uint64_t next();
    // A uniform number in [0, 1): the top 53 bits of the next draw.
    double uniform();
};

// Weighted squared distance: sum over c's features of fw·(x − c)².
double seed_dist2(std::span<const double> x, std::span<const double> c,
                  std::span<const double> feature_weights) noexcept;

// One index drawn in proportion to the non-negative scores; uniform when
// their sum is not a positive finite number. Scores must not be empty.
std::size_t weighted_pick(std::span<const double> scores, SplitMix64& rng);

// k starting centres, in the order chosen; none when fewer than k rows are
// given, or for `first` when fewer than k distinct rows are held and
// duplicates are not allowed. One row weight per row and one feature weight
// per feature of the rows.
std::optional<Rows> seed(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
                         std::uint64_t k, SeedRule rule, std::uint64_t seed, bool allow_duplicates,
                         std::span<const double> feature_weights);

// The k-means++ pass over at least one row: a weighted pick on the row
// weights, then k − 1 picks on weight times squared distance to the nearest
// chosen centre. Advances the generator by every draw.
Rows seed_kmeanspp(std::span<const std::vector<double>> rows, std::span<const double> row_weights,
                   std::uint64_t k, std::span<const double> feature_weights, SplitMix64& rng);

}  // namespace kmeans
}  // namespace tamsel
