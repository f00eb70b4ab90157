#pragma once
// The refresh-time sampler: the named series, sampled either on one grid per
// group over all of them or on one grid per group for every unordered pair,
// with each group's grids and the clock of its last accepted row. Its state
// lives across chunks, so any chunking of the same input gives the same
// points.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grelt/common/group_key.hpp"
#include "grelt/refresh/sampler_clock.hpp"
#include "grelt/refresh/grid.hpp"

namespace tamsel::grelt::refresh {

using common::GroupKey;
using Grids = std::vector<GridState>;

// One grid a series takes part in: the grid's index (a pair's position in
// the pair list; 0 over all series) and the series' position in it.
struct Touch {
    std::size_t grid = 0;
    std::size_t position = 0;
};

class RefreshTime {
public:
    // A sampler with no groups yet. Refuses fewer than two names ("...at
    // least two series are needed (got {})..."), after that the first name
    // listed again ("refresh_time: names lists {} more than once"), then with
    // pairs more names than each group's grids can hold ("refresh_time:
    // names × names must be <= ...").
    // `grouped`: whether its feeds name a group column.
    static RefreshTime create(std::vector<std::string> names, bool pairs, bool grouped);

    const std::vector<std::string>& names() const { return names_; }
    bool pairs() const { return !pair_list_.empty(); }
    // In pairs mode every (i, j), i < j, in the order (0,1), (0,2), ..., (1,2), ...
    std::span<const std::pair<std::size_t, std::size_t>> pair_list() const { return pair_list_; }
    bool grouped() const { return grouped_; }
    // Grids per group, and series per grid.
    std::size_t grid_count() const { return pairs() ? pair_list_.size() : 1; }
    std::size_t grid_width() const { return pairs() ? 2 : names_.size(); }
    // A new group's grids, every series unseen.
    Grids new_grids() const;
    // The grids series s takes part in, in grid order.
    std::span<const Touch> touches(std::size_t s) const { return touches_[s]; }

    // Groups that had a row with a value, and their grids.
    std::unordered_map<common::GroupKey, Grids, common::GroupKeyHash> states;
    // Groups that had an accepted row, and the clock of the last one.
    std::unordered_map<common::GroupKey, Instant, common::GroupKeyHash> last_time;
    // The clock kind of the first accepted row, kept from then on.
    std::optional<TimeKind> kind;

private:
    RefreshTime() = default;
    std::vector<std::string> names_;
    std::vector<std::pair<std::size_t, std::size_t>> pair_list_;
    std::vector<std::vector<Touch>> touches_;
    bool grouped_ = false;
};

}  // namespace tamsel::grelt::refresh
