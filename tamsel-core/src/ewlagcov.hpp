#pragma once
// Exponentially weighted co-moments between every column's current value and
// every column's value a fixed number of positive-weight rows earlier, for a
// list of lags. Rides beside a co-moment accumulator and uses its means and
// weight as they stand before each row.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamsel {

struct EwLagCov {
    std::uint64_t k = 0;
    std::vector<std::uint64_t> lags;        // >= 1, strictly increasing; the output order
    std::vector<std::vector<double>> ring;  // latest positive-weight rows, oldest first
    std::vector<double> c;                  // one k × k block per lag, row-major

    // Working storage reused from row to row; never saved.
    std::vector<double> cur;     // the centred, weighted current row
    std::vector<double> lagged;  // the centred lagged row
};

namespace ewlagcov {

// Validates the lag list and builds the empty record; refuses with the
// list's rule as the message.
EwLagCov check_lags(std::size_t k, std::vector<std::uint64_t> lags);

// Learns row x, called before the co-moment accumulator learns it: m and
// m_lo are that accumulator's means (m_lo may be shorter), held its weight,
// f the row's decay factor, w the row weight.
void push(EwLagCov& lc, std::span<const double> x, std::span<const double> m,
          std::span<const double> m_lo, double held, double f, double w);

}  // namespace ewlagcov
}  // namespace tamsel
