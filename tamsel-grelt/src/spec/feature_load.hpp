#pragma once
// What one model instance holds, gives and does as its features grow: the
// figures each kind's adapter states for its options (`feature_load`), which
// the spec's features rule bounds before anything is built.
#include "core/num/count_limit.hpp"

namespace tamsel::grelt::spec {

// Each figure grows per feature, per feature pair and per feature triple
// (see Growth): the values a group holds, the outputs of a row and the
// column names the output index lists for them, and the steps of a row's
// work at its costliest (a solve, a factorisation, a refresh), in steps of
// about a nanosecond here.
struct FeatureLoad {
    Growth values;
    Growth outputs;
    Growth names;
    Growth steps;
};

// Steps per feature triple of the dense kernels, as they run here: a
// Cholesky factorisation (about n³/6 multiply-adds), the diagonal of the
// inverse from it (its triangular inverse), the whole inverse (the
// factorisation and n solves), a symmetric eigendecomposition with its
// vectors.
inline constexpr std::uint64_t kSolveSteps = 1;
inline constexpr std::uint64_t kInverseDiagonalSteps = 1;
inline constexpr std::uint64_t kInverseSteps = 7;
inline constexpr std::uint64_t kEigenSteps = 12;

// A square matrix over the features, `count` times.
constexpr Growth matrices(std::uint64_t count) { return Growth{count, saturating_product(2, count), 0}; }

}  // namespace tamsel::grelt::spec
