/*
 * Declares four option records and, beside each, the fields function that walks its options in a
 * fixed order for a visitor. A freshly built record holds no value in its own fields, so what an
 * absent option means is settled by the code that uses the record. The listing ties a wire name to
 * a field, so renaming a field leaves the wire name alone, while changing the quoted name changes
 * what is read and written.
 */
#pragma once
// Options of the kinds that learn from no target over the features' joint
// moments: ew_cov, deco, rcov and corrchange. Every option is optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct EwCov : WindowOptions {
    TAMSEL_OPTION_RECORD(EwCov);
    std::optional<std::vector<std::string>> stats;
    std::optional<double> precision_prior;
    std::optional<std::vector<double>> mahal_quantiles;
    std::optional<std::uint64_t> pca;
    // A 32-bit field, listed below without the count mark; permute_every in CorrChange is 64-bit
    // and has it. Change width and mark together.
    std::optional<std::uint32_t> pca_every;
    std::optional<std::vector<std::uint64_t>> lags;
    bool operator==(const EwCov&) const = default;
};
template <class V, codec::Self<EwCov> R>
void fields(V& v, R& o) {
    v("stats", o.stats);
    v("precision_prior", o.precision_prior);
    v("mahal_quantiles", o.mahal_quantiles);
    v("pca", o.pca, codec::count);
    v("pca_every", o.pca_every);
    v("lags", o.lags, codec::count);
    // The window options come from the base record and follow EwCov's own six, so an option added
    // above this line is visited before them.
    codec::flatten<WindowOptions>(v, o);
}

// No ranges are kept here: alpha and beta hold any double and dynamics any text, so limits must be
// checked elsewhere.
struct Deco {
    TAMSEL_OPTION_RECORD(Deco);
    std::optional<std::string> dynamics;
    std::optional<double> alpha;
    std::optional<double> beta;
    // An absent list and an empty one are distinct states, and they compare unequal.
    std::optional<std::vector<ColumnGroup>> blocks;
    bool operator==(const Deco&) const = default;
};
template <class V, codec::Self<Deco> R>
void fields(V& v, R& o) {
    v("dynamics", o.dynamics);
    v("alpha", o.alpha);
    v("beta", o.beta);
    v("blocks", o.blocks);
}

struct Rcov {
    TAMSEL_OPTION_RECORD(Rcov);
    // An option in its own right, apart from the "type" entry that names the model kind;
    // CorrChange has one of the same name.
    std::optional<std::string> kind;
    std::optional<std::string> kernel;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint64_t> jitter;
    std::optional<double> theta;
    // Three states: absent, false and true. Testing the optional itself asks whether the option
    // was given, not whether it is true.
    std::optional<bool> psd;
    std::optional<std::uint64_t> block_rows;
    std::optional<std::uint64_t> max_bandwidth;
    std::optional<std::uint64_t> preavg_rows;
    std::optional<std::uint64_t> noise_stride;
    std::optional<std::uint64_t> iv_stride;
    bool operator==(const Rcov&) const = default;
};
template <class V, codec::Self<Rcov> R>
void fields(V& v, R& o) {
    v("kind", o.kind);
    v("kernel", o.kernel);
    // All seven integer options of Rcov are 64-bit and carry the count mark; a new one of that
    // width should follow them.
    v("bandwidth", o.bandwidth, codec::count);
    v("jitter", o.jitter, codec::count);
    v("theta", o.theta);
    v("psd", o.psd);
    v("block_rows", o.block_rows, codec::count);
    v("max_bandwidth", o.max_bandwidth, codec::count);
    v("preavg_rows", o.preavg_rows, codec::count);
    v("noise_stride", o.noise_stride, codec::count);
    v("iv_stride", o.iv_stride, codec::count);
}

struct CorrChange {
    TAMSEL_OPTION_RECORD(CorrChange);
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
};
template <class V, codec::Self<CorrChange> R>
void fields(V& v, R& o) {
    v("kind", o.kind);
    v("span_rows", o.span_rows, codec::count);
    v("alpha", o.alpha);
    v("alpha_adjust", o.alpha_adjust);
    v("bandwidth", o.bandwidth, codec::count);
    v("scalar", o.scalar);
    v("crit", o.crit);
    v("n_perm", o.n_perm, codec::count);
    v("permute_every", o.permute_every, codec::count);
    v("perm_block", o.perm_block, codec::count);
    v("norm", o.norm);
    // The only integer option of CorrChange listed without the count mark, as seed is in KMeans.
    v("seed", o.seed);
    v("reset", o.reset);
}

}  // namespace tamsel::grelt::options
