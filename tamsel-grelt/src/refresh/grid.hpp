#pragma once
// One refresh-time grid of one group: per series, its latest value and how
// often it was observed since the grid's last completed point; a point is
// complete once every series has been observed since the previous one.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"

namespace tamsel::grelt::refresh {

struct SeriesState {
    static constexpr std::string_view codec_name = "SeriesState";
    double last = 0.0;         // kept across points; every later point overwrites it
    bool seen = false;         // observed since the last completed point
    std::uint64_t ticks = 0;   // observations since then, the completing one included

    bool operator==(const SeriesState&) const = default;
};

template <class V, codec::Self<SeriesState> R>
void fields(V& v, R& r) {
    v("last", r.last);
    v("seen", r.seen);
    v("ticks", r.ticks);
}

struct GridState {
    static constexpr std::string_view codec_name = "GridState";
    std::vector<SeriesState> series;
    std::uint64_t pending = 0;  // series not yet seen since the last completed point

    // A grid of `width` series, none seen.
    static GridState fresh(std::size_t width);

    // Records one observation of the series at `position` (inside the grid);
    // true when that completes the grid's point.
    bool observe(std::size_t position, double value);
    // The `last` of every series, in grid order.
    std::vector<double> last_values() const;
    // Starts the next interval: every series unseen with no ticks, its
    // `last` kept, and `pending` the grid's width.
    void complete();

    bool operator==(const GridState&) const = default;
};

template <class V, codec::Self<GridState> R>
void fields(V& v, R& r) {
    v("series", r.series);
    v("pending", r.pending);
}

}  // namespace tamsel::grelt::refresh
