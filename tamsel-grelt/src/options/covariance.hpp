#pragma once
// Options of the kinds that learn from no target over the features' joint
// moments: ew_cov, deco, rcov and corrchange. Every option is optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kinds.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct EwCov {
    static constexpr auto spec_kind = kinds::Kind::EwCov;
    std::optional<std::vector<std::string>> stats;
    std::optional<double> precision_prior;
    std::optional<std::vector<double>> mahal_quantiles;
    std::optional<std::uint64_t> pca;
    std::optional<std::uint32_t> pca_every;
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<Span> window;
    std::optional<std::uint64_t> window_every;
    std::optional<WindowBudget> window_budget;
    bool operator==(const EwCov&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("stats", o.stats, form::list_of<form::Text>);
        v("precision_prior", o.precision_prior, form::number);
        v("mahal_quantiles", o.mahal_quantiles, form::list_of<form::Number>);
        v("pca", o.pca, form::count);
        v("pca_every", o.pca_every, form::count32);
        v("lags", o.lags, form::list_of<form::Count>);
        v("window", o.window, form::span);
        v("window_every", o.window_every, form::count);
        v("window_budget", o.window_budget, form::window_budget);
    }
};

struct Deco {
    static constexpr auto spec_kind = kinds::Kind::Deco;
    std::optional<std::string> dynamics;
    std::optional<double> alpha;
    std::optional<double> beta;
    std::optional<std::vector<ColumnGroup>> blocks;
    bool operator==(const Deco&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("dynamics", o.dynamics, form::text);
        v("alpha", o.alpha, form::number);
        v("beta", o.beta, form::number);
        v("blocks", o.blocks, form::list_of<form::ColumnGroupForm>);
    }
};

struct Rcov {
    static constexpr auto spec_kind = kinds::Kind::Rcov;
    std::optional<std::string> kind;
    std::optional<std::string> kernel;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint64_t> jitter;
    std::optional<double> theta;
    std::optional<bool> psd;
    std::optional<std::uint64_t> block_rows;
    std::optional<std::uint64_t> max_bandwidth;
    std::optional<std::uint64_t> preavg_rows;
    std::optional<std::uint64_t> noise_stride;
    std::optional<std::uint64_t> iv_stride;
    bool operator==(const Rcov&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("kind", o.kind, form::text);
        v("kernel", o.kernel, form::text);
        v("bandwidth", o.bandwidth, form::count);
        v("jitter", o.jitter, form::count);
        v("theta", o.theta, form::number);
        v("psd", o.psd, form::flag);
        v("block_rows", o.block_rows, form::count);
        v("max_bandwidth", o.max_bandwidth, form::count);
        v("preavg_rows", o.preavg_rows, form::count);
        v("noise_stride", o.noise_stride, form::count);
        v("iv_stride", o.iv_stride, form::count);
    }
};

struct CorrChange {
    static constexpr auto spec_kind = kinds::Kind::CorrChange;
    std::optional<std::string> kind;
    std::optional<std::uint64_t> span_rows;
    std::optional<double> alpha;
    std::optional<std::string> alpha_adjust;
    std::optional<std::uint64_t> bandwidth;
    std::optional<bool> scalar;
    std::optional<double> crit;
    std::optional<std::uint64_t> n_perm;
    std::optional<std::uint64_t> permute_every;
    std::optional<std::uint64_t> perm_block;
    std::optional<std::string> norm;
    std::optional<std::uint64_t> seed;
    std::optional<bool> reset;
    bool operator==(const CorrChange&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("kind", o.kind, form::text);
        v("span_rows", o.span_rows, form::count);
        v("alpha", o.alpha, form::number);
        v("alpha_adjust", o.alpha_adjust, form::text);
        v("bandwidth", o.bandwidth, form::count);
        v("scalar", o.scalar, form::flag);
        v("crit", o.crit, form::number);
        v("n_perm", o.n_perm, form::count);
        v("permute_every", o.permute_every, form::count);
        v("perm_block", o.perm_block, form::count);
        v("norm", o.norm, form::text);
        v("seed", o.seed, form::seed);
        v("reset", o.reset, form::flag);
    }
};

}  // namespace tamsel::grelt::options
