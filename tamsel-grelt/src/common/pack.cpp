/*
 * Copies chosen doubles out of a caller's span into a new vector, checking sizes and positions
 * itself because span access does not, and throws rather than return a partial list.
 */
#include "grelt/common/pack.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace tamsel::grelt::common {

std::vector<double> upper_triangle(std::span<const double> values, std::size_t n) {
    std::size_t nn = 0;
    // The overflow test comes first: a wrapped product could be small enough to pass the size
    // test.
    if (__builtin_mul_overflow(n, n, &nn) || values.size() < nn)
        throw Internal(fmt::format("internal error: an upper triangle of {0} × {0} is taken from {1} values", n,
                                   values.size()));
    std::vector<double> out;
    out.reserve(n * (n + 1) / 2);
    // Row i gives its columns i to n - 1; for n = 3 that is positions 0 to 2, then 4 and 5, then
    // 8.
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), values.begin() + i * n + i, values.begin() + (i + 1) * n);
    return out;
}

std::vector<double> gather(std::span<const std::uint64_t> indices, std::span<const double> values) {
    std::vector<double> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) {
        // Positions may repeat or come in any order; each is checked just before its read.
        if (i >= values.size())
            throw Internal(fmt::format("internal error: position {} is gathered from {} values", i, values.size()));
        out.push_back(values[i]);
    }
    return out;
}

}  // namespace tamsel::grelt::common
