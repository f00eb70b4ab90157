#pragma once
// What a load knows of the stream a saved record belongs to, beyond the
// record itself: the usable rows the stream has seen, the largest weight one
// of them can carry (1 where the spec has no weight column), the longest
// clock step one hands on (its spec's max_dclock), and the budget its spec
// holds its windows to (none: unbounded). The rules of the settings the
// code moves (codec::setting_rule, a thinned window's spacing) and the
// domains of the numbers it keeps (codec::made_in) may read it; a stream's
// own parts read more (the stream layer's StreamSeen).
#include <cstdint>
#include <limits>
#include <optional>

#include "core/handover.hpp"
#include "core/window_budget.hpp"

namespace tamsel {

struct Seen {
    std::uint64_t rows = 0;
    std::optional<WindowBudget> budget;
    double max_weight = kMaxUsable;
    double max_step = std::numeric_limits<double>::infinity();  // the longest clock step a row hands on
};

}  // namespace tamsel
