/*
 * Holds the one table that ties each pair statistic's name to its PairRow member and its block,
 * and works out which blocks a spec calls for. A reader walks the table in order and keeps the
 * columns whose block is present, so names and values stay aligned.
 */
#include "grelt/kinds/pair_columns.hpp"

#include <array>

#include "grelt/kinds/adapter.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

namespace {

using B = PairBlock;
using P = PairRow;

// Exactly one of the two member pointers is set, here the scalar and in `list` the other; a reader
// tells the column's shape by which is not null.
constexpr PairColumn number(std::string_view name, B block, double P::*f) { return {name, block, f, nullptr}; }
constexpr PairColumn list(std::string_view name, B block, std::vector<double> P::*f) {
    return {name, block, nullptr, f};
}

// The order here is the order of the columns, so moving a row moves its column.
const std::array kColumns = {
    number("n_eff", B::moments, &P::n_eff),
    number("n_kish", B::moments, &P::n_kish),
    number("mean_x", B::moments, &P::mean_x),
    number("var_x", B::moments, &P::var_x),
    number("mean_y", B::moments, &P::mean_y),
    number("var_y", B::moments, &P::var_y),
    number("cov", B::moments, &P::cov),
    number("corr", B::moments, &P::corr),
    number("beta", B::moments, &P::beta),
    number("t", B::moments, &P::t),
    list("lagcorr_xx", B::lags, &P::lagcorr_xx),
    list("lagcorr_yy", B::lags, &P::lagcorr_yy),
    list("lagcorr_xy", B::cross, &P::lagcorr_xy),
    list("lagcorr_yx", B::cross, &P::lagcorr_yx),
    number("n_serial", B::serial, &P::n_serial),
    number("t_serial", B::serial, &P::t_serial),
    number("phi_x", B::serial, &P::phi_x),
    number("phi_y", B::serial, &P::phi_y),
    list("bin_edges", B::bins, &P::bin_edges),
    list("bin_n", B::bins, &P::bin_n),
    list("bin_mean_y", B::bins, &P::bin_mean_y),
    list("bin_var_y", B::bins, &P::bin_var_y),
    number("split_gain", B::bins, &P::split_gain),
    number("split_at", B::bins, &P::split_at),
    number("split_gain_t", B::bins, &P::split_gain_t),
};

}  // namespace

// The kind's adapter decides; one that reports no pair columns gives the default blocks, with
// every flag off, for which `has` still grants the moments.
PairBlocks PairBlocks::of(const Spec& spec) {
    return kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::closing_columns(spec); })
        .pairs.value_or(PairBlocks{});
}

bool PairBlocks::has(PairBlock block) const {
    switch (block) {
        case B::moments: return true;
        case B::lags:
        // The serial correction has no flag of its own and comes and goes with the lags.
        case B::serial: return lags;
        case B::cross: return cross;
        case B::bins: return bins;
    }
    return false;
}

// The union of both sets: lags alone joined with bins alone gives lags and bins, and no flag is
// ever cleared.
PairBlocks& PairBlocks::operator|=(const PairBlocks& o) {
    lags = lags || o.lags;
    cross = cross || o.cross;
    bins = bins || o.bins;
    return *this;
}

std::span<const PairColumn> pair_columns() { return kColumns; }

}  // namespace tamsel::grelt::kinds
