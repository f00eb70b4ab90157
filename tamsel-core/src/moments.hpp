#pragma once
// A snapshot of a co-moment accumulator: the element of a time window's ring.
#include <cstdint>
#include <optional>
#include <vector>

namespace tamsel {

struct Moments {
    double w = 0.0;                     // held weight × the snapshot's scale s
    std::vector<double> m;              // means, high parts only
    std::vector<double> c;              // k × k co-moments, row-major
    std::optional<std::uint64_t> rows;  // rows learned at the snapshot
    std::optional<double> q;            // sum of squared weights × s², when tracked
};

}  // namespace tamsel
