#pragma once
// The columns of a marginal model's pair statistics, shared by the marginal
// query (one row per pair) and the closed-groups frame (one list element per
// pair): their names, the PairRow field each reads, and the optional blocks
// a marginal spec's options call for.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/pair_row.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {


enum class PairBlock : std::uint8_t {
    moments,  // always
    lags,     // lag autocorrelations
    cross,    // lagged cross correlations
    serial,   // the serial correction
    bins,     // the bin profile and its best split
};

// Which blocks a spec's options call for, as written in the spec: lags and
// serial when `lags` is given and not empty; cross when, besides, the cross
// lags are absent or not empty; bins when `bins` or `bin_edges` is given.
// Only the moments for a spec of another kind.
struct PairBlocks {
    bool lags = false;
    bool cross = false;
    bool bins = false;

    static PairBlocks of(const Spec& spec);
    bool has(PairBlock b) const;
    PairBlocks& operator|=(const PairBlocks& o);
};

// One statistic: a number (`scalar`) or a list (`list`) of a PairRow.
struct PairColumn {
    std::string_view name;
    PairBlock block;
    double PairRow::*scalar = nullptr;
    std::vector<double> PairRow::*list = nullptr;
};

// Every statistic's column after the names, in frame order: the moments,
// the lag, cross, serial and bin blocks.
std::span<const PairColumn> pair_columns();

}  // namespace tamsel::grelt::kinds
