// The marginal model's lags: the lagged co-moments and the rows held to read the lagged values from.
#include "core/marglag.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tamsel::marglag {

namespace {
constexpr std::uint64_t kReservedRows = 4096;
}  // namespace

// Sizes the lists per lag or cross entry, with p * t values in the per-pair ones: 3 features and 2
// targets give 6. The lags must come in increasing order, since the last is taken as the largest.
MarginalLags make(std::uint64_t p, std::uint64_t t, std::vector<std::uint64_t> lags,
                  std::optional<std::vector<std::uint64_t>> cross_lags) {
    MarginalLags l;
    l.p = p;
    l.t = t;
    const std::size_t pairs = static_cast<std::size_t>(p * t);
    l.cyy.assign(lags.size(), std::vector<double>(static_cast<std::size_t>(t), 0.0));
    l.cxx.assign(lags.size(), std::vector<double>(pairs, 0.0));
    const std::size_t cross = cross_lags ? cross_lags->size() : lags.size();
    l.cxy.assign(cross, std::vector<double>(pairs, 0.0));
    l.cyx.assign(cross, std::vector<double>(pairs, 0.0));
    // A ring of exactly the largest lag's rows reuses the slot it drops; a
    // far lag gets no room ahead of rows that may never come.
    const std::uint64_t keep = lags.empty() ? 0 : lags.back();
    if (keep <= kReservedRows) {
        l.ring_x.reserve(static_cast<std::size_t>(keep));
        l.ring_y.reserve(static_cast<std::size_t>(keep));
    }
    l.lags = std::move(lags);
    l.cross_lags = std::move(cross_lags);
    return l;
}

std::size_t cross_entries(const MarginalLags& l) { return l.cross_lags ? l.cross_lags->size() : l.lags.size(); }

// Walks both lists once in step, so cross_lags must hold some of the lags in the same order: lags
// 1, 2, 5 with cross lags 2, 5 give none, 0, 1.
void cross_positions(const MarginalLags& l, std::vector<std::optional<std::size_t>>& out) {
    out.assign(l.lags.size(), std::nullopt);
    std::size_t e = 0;
    for (std::size_t i = 0; i < l.lags.size(); ++i) {
        if (!l.cross_lags) {
            out[i] = i;
        } else if (e < l.cross_lags->size() && (*l.cross_lags)[e] == l.lags[i]) {
            out[i] = e++;
        }
    }
}

// Must run before push_row adds the row to the rings, or lag 1 would read the row itself. With o =
// 0.75 and u = 0.25 the old co-moment keeps 0.75 of its value and the row's product enters with
// 0.1875.
void update_target(MarginalLags& l, std::size_t j, std::span<const double> x, double y,
                   std::span<const double> mx, std::span<const double> mx_lo, double my, double my_lo, double o,
                   double u) {
    const double d = o * u;
    const double dy = y - my - my_lo;
    const std::size_t n = l.ring_x.size();
    const auto p = static_cast<std::size_t>(l.p);
    const std::size_t at = j * p;
    std::size_t e = 0;
    for (std::size_t i = 0; i < l.lags.size(); ++i) {
        const std::uint64_t lag = l.lags[i];
        std::optional<std::size_t> cross;
        if (!l.cross_lags) {
            cross = i;
        } else if (e < l.cross_lags->size() && (*l.cross_lags)[e] == lag) {
            cross = e++;
        }
        double* cxx = l.cxx[i].data() + at;
        double* cxy = cross ? l.cxy[*cross].data() + at : nullptr;
        double* cyx = cross ? l.cyx[*cross].data() + at : nullptr;
        // The past is too short for this lag, so there is no product to add, but the old
        // co-moments still decay.
        if (n < lag) {
            l.cyy[i][j] *= o;
            for (std::size_t f = 0; f < p; ++f) cxx[f] *= o;
            if (cross)
                for (std::size_t f = 0; f < p; ++f) {
                    cxy[f] *= o;
                    cyx[f] *= o;
                }
            continue;
        }
        // Lag 1 is the newest ring row: with 5 rows in the ring, lag 2 reads index 3.
        const std::vector<double>& xl = l.ring_x[n - static_cast<std::size_t>(lag)];
        const std::optional<double>& yl = l.ring_y[n - static_cast<std::size_t>(lag)][j];
        double dyl_value = 0.0;
        // The lagged values are centred at the means passed in now, not at those of their own
        // time, so both deviations in a product belong to the same moment.
        if (yl) dyl_value = *yl - my - my_lo;
        const double* dyl = yl ? &dyl_value : nullptr;
        const std::size_t len = std::min({p, mx.size(), mx_lo.size(), x.size(), xl.size()});
        for (std::size_t f = 0; f < len; ++f) {
            const double dx = x[f] - mx[f] - mx_lo[f];
            const double dxl = xl[f] - mx[f] - mx_lo[f];
            fold_feature(o, d, dx, dxl, cxx[f]);
            if (cross) fold_cross(o, d, dx, dxl, dy, dyl, cxy[f], cyx[f]);
        }
        fold_target(o, d, dy, dyl, l.cyy[i][j]);
    }
}

namespace {

template <class Y>
void append(MarginalLags& l, std::span<const double> x, std::span<const Y> y) {
    const auto keep = static_cast<std::size_t>(l.lags.empty() ? 0 : l.lags.back());
    // With no lags nothing is read back, so no rows are kept.
    if (keep == 0) return;
    // Both rings drop and gain rows together, because update_target uses the size of ring_x to
    // index ring_y as well.
    if (l.ring_x.size() >= keep) {
        l.ring_x.pop_front();
        l.ring_y.pop_front();
    }
    l.ring_x.push_slot().assign(x.begin(), x.end());
    std::vector<std::optional<double>>& row = l.ring_y.push_slot();
    // The slot may still hold a dropped row, so each entry is overwritten, a missing target with
    // nullopt.
    row.resize(y.size());
    for (std::size_t j = 0; j < y.size(); ++j) {
        if constexpr (std::is_same_v<Y, TargetEntry>)
            row[j] = y[j].usable ? std::optional<double>(y[j].value) : std::nullopt;
        else
            row[j] = y[j];
    }
}

}  // namespace

void push_row(MarginalLags& l, std::span<const double> x, std::span<const TargetEntry> y) { append(l, x, y); }

void push_row(MarginalLags& l, std::span<const double> x, std::span<const std::optional<double>> y) {
    append(l, x, y);
}

}  // namespace tamsel::marglag
