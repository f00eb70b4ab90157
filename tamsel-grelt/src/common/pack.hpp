#pragma once
// Two small list reshapes of the closed-row records: the packed upper
// triangle of a square matrix, and the values at a list of positions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamsel::grelt::common {

// The upper triangle, diagonal included, of the row-major n × n matrix held
// in the first n × n values, row by row: n(n+1)/2 values. Fewer values than
// that is a broken invariant (Internal).
std::vector<double> upper_triangle(std::span<const double> values, std::size_t n);

// values[i] for each i of `indices`, in their order. An index past the
// values is a broken invariant (Internal).
std::vector<double> gather(std::span<const std::uint64_t> indices, std::span<const double> values);

}  // namespace tamsel::grelt::common
