#pragma once
// The marginal model's lags: for each lag L, exponentially weighted
// co-moments between the current row and the row learned L rows earlier —
// the target with its own past, each pair's feature with its own past, and,
// for the lags that keep cross terms, the feature now with the target then
// and the target now with the feature then — and the last rows learned, from
// which the lagged values are read. The co-moments are normalised by weight
// and centred at the means the model passes in (its means before the row).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/handover.hpp"
#include "core/made_ranges.hpp"
#include "core/num/ring.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// How the autocorrelations at the lags inflate a pair's variance. Saved
// by index in this order; the option words are the saved names.
enum class SerialRule : std::uint8_t { Truncated, Geometric };
constexpr codec::UnitEnum<2> codec_enum(SerialRule) { return {"SerialRule", wire::names::serial_rule}; }

// Per-pair lists are target-major: target j and feature f at j × p + f.
struct MarginalLags {
    static constexpr std::string_view codec_name = "MarginalLags";
    std::uint64_t p = 0;                // features
    std::uint64_t t = 0;                // targets
    std::vector<std::uint64_t> lags;    // >= 1, strictly increasing
    std::vector<std::vector<double>> cyy;  // per lag, per target
    std::vector<std::vector<double>> cxx;  // per lag, per pair
    std::vector<std::vector<double>> cxy;  // per cross entry, per pair: feature now, target then
    std::vector<std::vector<double>> cyx;  // per cross entry, per pair: target now, feature then
    Ring<std::vector<double>> ring_x;                 // the last learned rows' features, oldest first
    Ring<std::vector<std::optional<double>>> ring_y;  // and their targets (absent where missing)
    std::optional<std::vector<std::uint64_t>> cross_lags;  // absent: every lag keeps cross terms
};

template <class V, codec::Self<MarginalLags> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("p", r.p, count);
    v("t", r.t, count);
    v("lags", r.lags, count);
    v("cyy", r.cyy, made_in(made::finite));
    v("cxx", r.cxx, made_in(made::finite));
    v("cxy", r.cxy, made_in(made::finite));
    v("cyx", r.cyx, made_in(made::finite));
    v("ring_x", r.ring_x, made_in(made::usable));
    v("ring_y", r.ring_y, made_in(made::usable));
    v("cross_lags", r.cross_lags, count, defaulted);
}

namespace marglag {

// Zero co-moments and empty rings for p features and t targets.
MarginalLags make(std::uint64_t p, std::uint64_t t, std::vector<std::uint64_t> lags,
                  std::optional<std::vector<std::uint64_t>> cross_lags);

// The number of cross entries: one per cross lag, or one per lag.
std::size_t cross_entries(const MarginalLags& l);

// Where each lag keeps its cross terms: the cross entry's index, or none.
// Written into `out`, one entry per lag.
void cross_positions(const MarginalLags& l, std::vector<std::optional<std::size_t>>& out);

// Folds target j's value y (present) of a row with features x into the lag
// co-moments. mx and mx_lo are the target's pair feature means (high and low
// parts), my and my_lo its mean, all before the row; o is the old weight's
// share after decay and u the row's share.
void update_target(MarginalLags& l, std::size_t j, std::span<const double> x, double y,
                   std::span<const double> mx, std::span<const double> mx_lo, double my, double my_lo, double o,
                   double u);

// One pair's lag terms for one row, with d = o × u the row's share of the
// products: dx and dy the row's deviations, dxl and dyl the lagged row's
// (dyl null when the lagged target is missing). The sharded flush uses the
// same arithmetic, so both paths agree bit for bit.
inline void fold_feature(double o, double d, double dx, double dxl, double& cxx) noexcept {
    cxx = o * cxx + d * dx * dxl;
}
inline void fold_cross(double o, double d, double dx, double dxl, double dy, const double* dyl, double& cxy,
                       double& cyx) noexcept {
    cyx = o * cyx + d * dy * dxl;
    cxy = dyl ? o * cxy + d * dx * *dyl : o * cxy;
}
inline void fold_target(double o, double d, double dy, const double* dyl, double& cyy) noexcept {
    cyy = dyl ? o * cyy + d * dy * *dyl : o * cyy;
}

// Appends a learned row to the rings, dropping the oldest (whose storage
// the new row reuses) once they hold the largest lag's rows.
void push_row(MarginalLags& l, std::span<const double> x, std::span<const TargetEntry> y);
void push_row(MarginalLags& l, std::span<const double> x, std::span<const std::optional<double>> y);

}  // namespace marglag
}  // namespace tamsel
