/*
 * Declares plain option records, each paired with a fields function that shows a visitor every
 * option's wire name, its field and its marks. The visitor decides what happens to a field, so the
 * records hold no reading or writing code. Struct and listing must change together: a field
 * missing from fields still takes part in equality but never reaches a visitor.
 */
#pragma once
// Options of the clustering and marginal kinds: kmeans, micro and marginal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct KMeans {
    TAMSEL_OPTION_RECORD(KMeans);
    std::uint64_t k = 0;
    std::optional<std::uint64_t> warm_rows;
    std::optional<std::string> seed_rule;
    // An absent seed and a seed of 0 are different values, and the comparison below tells them
    // apart; this holds for the other optional fields too.
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> update_every;
    std::optional<double> split_merge;
    std::optional<std::uint32_t> split_merge_every;
    std::optional<double> dead_frac;
    std::optional<bool> standardize;
    std::optional<double> scale_floor;
    bool operator==(const KMeans&) const = default;
};
template <class V, codec::Self<KMeans> R>
void fields(V& v, R& o) {
    // k is the one required option, so the 0 in the struct is a starting value and not a default
    // to rely on.
    v("k", o.k, codec::count, codec::required);
    v("warm_rows", o.warm_rows, codec::count);
    v("seed_rule", o.seed_rule);
    // Seed goes without the count mark that the other 64-bit integers, k and warm_rows, carry.
    v("seed", o.seed);
    v("update_every", o.update_every);
    v("split_merge", o.split_merge);
    v("split_merge_every", o.split_merge_every);
    v("dead_frac", o.dead_frac);
    v("standardize", o.standardize);
    v("scale_floor", o.scale_floor);
}

struct Micro {
    TAMSEL_OPTION_RECORD(Micro);
    double eps = 0.0;
    std::optional<double> beta_mu;
    std::optional<std::uint64_t> max_clusters;
    std::optional<std::uint32_t> prune_every;
    std::optional<double> macro_link;
    std::optional<bool> standardize;
    std::optional<double> scale_floor;
    bool operator==(const Micro&) const = default;
};
template <class V, codec::Self<Micro> R>
void fields(V& v, R& o) {
    // A plain double cannot show that it was left out, so the required mark has to carry that rule
    // for eps.
    v("eps", o.eps, codec::required);
    v("beta_mu", o.beta_mu);
    v("max_clusters", o.max_clusters, codec::count);
    v("prune_every", o.prune_every);
    v("macro_link", o.macro_link);
    v("standardize", o.standardize);
    v("scale_floor", o.scale_floor);
}

struct Marginal : WindowOptions {
    TAMSEL_OPTION_RECORD(Marginal);
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<std::string> serial_rule;
    std::optional<std::vector<std::uint64_t>> cross_lags;
    std::optional<std::uint64_t> bins;
    std::optional<std::string> bin_rule;
    std::optional<std::uint64_t> bin_warm_rows;
    std::optional<std::vector<std::vector<double>>> bin_edges;
    std::optional<double> bin_budget;
    std::optional<Shards> shards;
    // The defaulted comparison takes in the WindowOptions base as well, so two records that differ
    // only in a window option are unequal.
    bool operator==(const Marginal&) const = default;
};
template <class V, codec::Self<Marginal> R>
void fields(V& v, R& o) {
    // Every option of Marginal's own carries omit_none, while KMeans and Micro use it nowhere; a
    // new option here needs that choice made on purpose.
    v("lags", o.lags, codec::count, codec::omit_none);
    v("serial_rule", o.serial_rule, codec::omit_none);
    v("cross_lags", o.cross_lags, codec::count, codec::omit_none);
    v("bins", o.bins, codec::count, codec::omit_none);
    v("bin_rule", o.bin_rule, codec::omit_none);
    v("bin_warm_rows", o.bin_warm_rows, codec::count, codec::omit_none);
    v("bin_edges", o.bin_edges, codec::omit_none);
    // The only option in these three listings marked inf_text; the other floating-point ones go
    // without it.
    v("bin_budget", o.bin_budget, codec::inf_text, codec::omit_none);
    v("shards", o.shards, codec::omit_none);
    // The inherited window options are visited last, after all of Marginal's own.
    codec::flatten<WindowOptions>(v, o);
}

}  // namespace tamsel::grelt::options
