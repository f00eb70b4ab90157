#pragma once
// Principal components of a covariance matrix: the largest eigenvalues with
// unit eigenvectors whose signs are pinned (aligned with a previous set when
// one is given, else the largest entry made positive), the recomputation
// cadence of a model that follows them, and their per-row output values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/base/boxed.hpp"
#include "core/pca.hpp"

namespace tamsel::comp {

// Working storage of the decomposition, kept by whoever recomputes; once
// reserved for n columns and b components a computation allocates nothing.
struct Workspace {
    Eigen::MatrixXd vec;      // the covariance's lower triangle, then the eigenvectors
    Eigen::VectorXd val;      // the tridiagonal's diagonal, then the eigenvalues, ascending
    Eigen::VectorXd sub;      // the tridiagonal's subdiagonal
    Eigen::VectorXd hcoeffs;  // the Householder coefficients of the reduction
    Eigen::VectorXd house;    // room for applying one reflector
    Pca next;                 // what recompute() computes into
};

void reserve(Workspace& ws, std::size_t n, std::size_t b);

// The b leading components of the flat n × n covariance cov, into out; false
// (out then holds nothing of use) when the shape is outside 1 <= b <= n, cov
// holds a non-finite value, the decomposition fails or a result is not
// finite. previous (may be null, must not be out) aligns each component's
// sign with its predecessor.
bool compute(std::span<const double> cov, std::size_t n, std::size_t b, const Pca* previous,
             Workspace& ws, Pca& out);

// Cadence of a model holding components: counts one learned row into since
// and tells whether to recompute now (weight w_eff reaches min_periods and
// none are held yet or every rows have passed since the last computation).
bool count_row_and_due(std::uint64_t& since, std::uint64_t every, bool held, double w_eff,
                       double min_periods);

// Recomputes from cov with the held components as the previous set; a result
// replaces them, no result keeps them; since returns to 0 either way.
void recompute(Boxed<Pca>& held, std::uint64_t& since, std::span<const double> cov,
               std::size_t n, std::size_t b, Workspace& ws);

// Values per component c < b, each n + 3 wide, into out (b × (n + 3)):
// variance, share of the trace, the n loadings, and the score of row x
// centred by the means m + m_lo. NaN for a component not held.
void outputs(const Boxed<Pca>& held, std::size_t b, std::size_t n,
             std::span<const double> x, std::span<const double> m, std::span<const double> m_lo,
             std::span<double> out);

}  // namespace tamsel::comp
