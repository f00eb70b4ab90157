#pragma once
// Options of the clustering and marginal kinds: kmeans, micro and marginal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kinds.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct KMeans {
    static constexpr auto spec_kind = kinds::Kind::KMeans;
    std::uint64_t k = 0;
    std::optional<std::uint64_t> warm_rows;
    std::optional<std::string> seed_rule;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> update_every;
    std::optional<double> split_merge;
    std::optional<std::uint32_t> split_merge_every;
    std::optional<double> dead_frac;
    std::optional<bool> standardize;
    std::optional<double> scale_floor;
    bool operator==(const KMeans&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("k", o.k, form::count, form::required);
        v("warm_rows", o.warm_rows, form::count);
        v("seed_rule", o.seed_rule, form::text);
        v("seed", o.seed, form::seed);
        v("update_every", o.update_every, form::count32);
        v("split_merge", o.split_merge, form::number);
        v("split_merge_every", o.split_merge_every, form::count32);
        v("dead_frac", o.dead_frac, form::number);
        v("standardize", o.standardize, form::flag);
        v("scale_floor", o.scale_floor, form::number);
    }
};

struct Micro {
    static constexpr auto spec_kind = kinds::Kind::Micro;
    double eps = 0.0;
    std::optional<double> beta_mu;
    std::optional<std::uint64_t> max_clusters;
    std::optional<std::uint32_t> prune_every;
    std::optional<double> macro_link;
    std::optional<bool> standardize;
    std::optional<double> scale_floor;
    bool operator==(const Micro&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("eps", o.eps, form::number, form::required);
        v("beta_mu", o.beta_mu, form::number);
        v("max_clusters", o.max_clusters, form::count);
        v("prune_every", o.prune_every, form::count32);
        v("macro_link", o.macro_link, form::number);
        v("standardize", o.standardize, form::flag);
        v("scale_floor", o.scale_floor, form::number);
    }
};

struct Marginal {
    static constexpr auto spec_kind = kinds::Kind::Marginal;
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<std::string> serial_rule;
    std::optional<std::vector<std::uint64_t>> cross_lags;
    std::optional<std::uint64_t> bins;
    std::optional<std::string> bin_rule;
    std::optional<std::uint64_t> bin_warm_rows;
    std::optional<std::vector<std::vector<double>>> bin_edges;
    std::optional<double> bin_budget;
    std::optional<Shards> shards;
    std::optional<Span> window;
    std::optional<std::uint64_t> window_every;
    std::optional<WindowBudget> window_budget;
    bool operator==(const Marginal&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        using form::omit_when_absent;
        v("lags", o.lags, form::list_of<form::Count>, omit_when_absent);
        v("serial_rule", o.serial_rule, form::text, omit_when_absent);
        v("cross_lags", o.cross_lags, form::list_of<form::Count>, omit_when_absent);
        v("bins", o.bins, form::count, omit_when_absent);
        v("bin_rule", o.bin_rule, form::text, omit_when_absent);
        v("bin_warm_rows", o.bin_warm_rows, form::count, omit_when_absent);
        v("bin_edges", o.bin_edges, form::list_of<form::List<form::Number>>, omit_when_absent);
        v("bin_budget", o.bin_budget, form::inf_number, omit_when_absent);
        v("shards", o.shards, form::shards, omit_when_absent);
        v("window", o.window, form::span);
        v("window_every", o.window_every, form::count);
        v("window_budget", o.window_budget, form::window_budget);
    }
};

}  // namespace tamsel::grelt::options
