#include "grelt/refresh/sampler.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "core/base/error.hpp"
#include "core/num/count_limit.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::refresh {

namespace {

// Names × names with pairs: every group holds a grid for each pair of names,
// about 120 bytes (16 values' worth), so that a group's grids stay within
// the values one model may hold.
constexpr std::uint64_t kMaxPairedNames = kMaxValues / 16;

}  // namespace

RefreshTime RefreshTime::create(std::vector<std::string> names, bool pairs, bool grouped) {
    if (names.size() < 2)
        throw Refusal(fmt::format(
            "refresh_time: at least two series are needed (got {}); a grid over one series is that series' own ticks",
            names.size()));
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names)
        if (!seen.insert(name).second)
            throw Refusal(fmt::format("refresh_time: names lists {} more than once", text::quoted(name)));
    if (pairs)
        if (auto msg = product_refusal("refresh_time: names × names", {names.size(), names.size()}, kMaxPairedNames,
                                       "each group's grids, one for every pair of names, cannot be held in memory "
                                       "past that"))
            throw Refusal(*msg);
    // Without pairs each name is part of two output column names, which Arrow
    // carries as C strings: a NUL would cut them short.
    for (const std::string& name : names)
        if (!pairs && name.find('\0') != std::string::npos)
            throw Refusal(fmt::format("refresh_time: name {} holds a NUL character, which an Arrow column name cannot "
                                      "carry",
                                      text::quoted(name)));
    RefreshTime t;
    t.names_ = std::move(names);
    t.grouped_ = grouped;
    const std::size_t n = t.names_.size();
    t.touches_.resize(n);
    if (pairs) {
        t.pair_list_.reserve(n * (n - 1) / 2);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                const std::size_t p = t.pair_list_.size();
                t.pair_list_.emplace_back(i, j);
                t.touches_[i].push_back({p, 0});
                t.touches_[j].push_back({p, 1});
            }
    } else {
        for (std::size_t s = 0; s < n; ++s) t.touches_[s].push_back({0, s});
    }
    return t;
}

Grids RefreshTime::new_grids() const { return Grids(grid_count(), GridState::fresh(grid_width())); }

}  // namespace tamsel::grelt::refresh
