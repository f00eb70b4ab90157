/*
 * Keeps pending in step with the number of unseen series, so observe knows without a scan when a
 * point is complete. Once pending is 0, each further observe returns true until complete resets
 * the flags.
 */
#include "grelt/refresh/grid.hpp"

#include <limits>

namespace tamsel::grelt::refresh {

GridState GridState::fresh(std::size_t width) {
    GridState g;
    g.series.assign(width, SeriesState{});
    g.pending = width;
    return g;
}

bool GridState::observe(std::size_t position, double value) {
    SeriesState& s = series[position];
    s.last = value;
    // A resumed count may already stand at the top; it stays there.
    if (s.ticks != std::numeric_limits<std::uint64_t>::max()) ++s.ticks;
    // Only a first sighting counts: positions 0, 0, 1 in a grid of two leave pending at 1, 1, 0.
    if (!s.seen) {
        s.seen = true;
        --pending;
    }
    return pending == 0;
}

std::vector<double> GridState::last_values() const {
    std::vector<double> out;
    out.reserve(series.size());
    for (const SeriesState& s : series) out.push_back(s.last);
    return out;
}

void GridState::complete() {
    for (SeriesState& s : series) {
        s.seen = false;
        s.ticks = 0;
    }
    pending = series.size();
}

}  // namespace tamsel::grelt::refresh
