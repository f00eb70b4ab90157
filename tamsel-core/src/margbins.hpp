#pragma once
// The marginal model's bins: for every (target, feature) pair, the feature's
// range cut into bins by a list of edges, each bin keeping the exponentially
// weighted weight, mean and spread of the target over the rows that fell in
// it. Edges are given outright, or learned from the first rows, which are
// held back meanwhile and replayed once the edges exist, so the histogram is
// the one those edges would have built from the start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/handover.hpp"
#include "core/made_ranges.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// Saved by index in this order; the option words are the saved names.
enum class BinRule : std::uint8_t {
    Quantile,  // equal-weight bins
    Fixed,     // equal-width bins between the smallest and largest held value
};
constexpr codec::UnitEnum<2> codec_enum(BinRule) { return {"BinRule", wire::names::bin_rule}; }

struct BinCfg {
    static constexpr std::string_view codec_name = "BinCfg";
    static constexpr double kDefaultBudgetMib = 256.0;

    std::uint64_t n_bins = 16;                            // bins per feature when learned
    std::optional<std::vector<std::vector<double>>> edges;  // fixed edges, one list per feature
    BinRule rule = BinRule::Quantile;
    std::uint64_t warm_rows = 1000;                       // rows held before the edges are learned
    std::optional<double> budget_mib;                     // absent: 256; infinite: no bound

    bool operator==(const BinCfg&) const = default;

    // The first rule broken for a model of nf features and nt targets.
    std::optional<std::string> check(std::uint64_t nf, std::uint64_t nt) const;
};

// An infinite budget is no bound, so it keeps its words in JSON.
template <class V, codec::Self<BinCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_bins", r.n_bins, count);
    v("edges", r.edges);
    v("rule", r.rule);
    v("warm_rows", r.warm_rows, count);
    v("budget_mib", r.budget_mib, tagged, defaulted, omit_none);
}

namespace margbins {
// Decay factors below this are written into the weights instead of `scale`.
inline constexpr double kScaleFloor = 1e-150;
}  // namespace margbins

// A row held back while the edges are learned.
struct HeldRow {
    static constexpr std::string_view codec_name = "HeldRow";
    std::vector<double> x;
    std::vector<std::optional<double>> y;
    double lam = 1.0;  // decay to apply before the row: its own factor times the pending one
    double w = 0.0;
};

template <class V, codec::Self<HeldRow> R>
void fields(V& v, R& r) {
    v("x", r.x, codec::made_in(made::usable));
    v("y", r.y, codec::made_in(made::usable));
    v("lam", r.lam, codec::made_in(made::factor));
    v("w", r.w, codec::made_in(made::weight_of_a_row));
}

// The histogram. Bin lists are target-major: target j's block starts at
// j × off[p], feature f's bins within it at off[f]; bin k of feature f holds
// the values v with edges[f][k-1] <= v < edges[f][k].
struct MarginalBins {
    static constexpr std::string_view codec_name = "MarginalBins";
    std::uint64_t p = 0;
    std::uint64_t n_targets = 0;
    std::vector<std::vector<double>> edges;  // finite and strictly increasing per feature
    std::vector<std::uint64_t> off;          // p + 1 entries; off[f + 1] = off[f] + edges + 1
    std::vector<double> w;                   // weights, divided by `scale`
    std::vector<double> mean;                // target means, high parts
    std::vector<double> m2;                  // squared deviations, divided by `scale`
    double scale = 1.0;                      // decay not yet written into w and m2
    bool empty = true;                       // no bin has weight
    std::vector<double> mean_lo;             // low parts of the means
    std::vector<std::int64_t> located;       // working: one bin per feature of a row; never saved
};

template <class V, codec::Self<MarginalBins> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("p", r.p, count);
    v("n_targets", r.n_targets, count);
    // Learned edges are held to what the learning makes, as the spec's are.
    v("edges", r.edges, spec_option("bin_edges"), made_in(made::bin_edges));
    v("off", r.off, count);
    // Each bin's weight is held divided by the decay not yet written into
    // it: the weight itself, w × scale, is what the rows in the bin weigh.
    v("w", r.w, made_in(made::scaled_weights), made_in([&r](const std::vector<double>& w, const Seen& seen) {
          return made::bin_weights(w, r.scale, seen);
      }));
    v("mean", r.mean, made_in(made::mean_of_usable));
    v("m2", r.m2, made_in(made::finite));
    v("scale", r.scale, made_in(made::bin_scale));
    v("empty", r.empty);
    v("mean_lo", r.mean_lo, defaulted,
      made_in([&r](const std::vector<double>& lo) { return made::low_parts(lo, r.mean); }));
}

// The bin state of a marginal model: the rows held while the edges are
// learned, then the histogram for good.
struct Binned {
    static constexpr std::string_view codec_name = "Binned";
    std::optional<MarginalBins> hist;
    std::vector<HeldRow> held;
    double pending_lam = 1.0;  // decay of the rows not held since the last held one
};

template <class V, codec::Self<Binned> R>
void fields(V& v, R& r) {
    // Held from the start where the spec fixes the edges, whose values are
    // then its own; learned edges come later and are the data's.
    v("hist", r.hist, codec::setting_presence);
    v("held", r.held);
    v("pending_lam", r.pending_lam, codec::made_in(made::factor));
}

namespace margbins {

// The histogram of p features and t targets over the given edges; refuses
// (Refusal) edges that are not one finite, strictly increasing list per
// feature.
MarginalBins from_edges(std::uint64_t p, std::uint64_t t, std::vector<std::vector<double>> edges);

// Learns each feature's edges from the held rows, by the configured rule.
std::vector<std::vector<double>> edges_from(std::span<const HeldRow> held, std::uint64_t p, const BinCfg& cfg);

// Applies a decay factor (lazily, in `scale`); a factor that is negative,
// infinite or NaN is not applied.
void decay(MarginalBins& h, double factor);

// Adds one row: nothing unless the weight is finite and positive and some
// target value is present and finite.
void push(MarginalBins& h, std::span<const double> x, std::span<const TargetEntry> y, double weight);
void push(MarginalBins& h, std::span<const double> x, std::span<const std::optional<double>> y, double weight);

// The bin of value v among feature f's bins (from the feature's first bin),
// or -1 when v is not finite.
std::int64_t bin_of(const MarginalBins& h, std::size_t f, double v);

// One bin index per feature from feature n on, relative to feature n's first
// bin, -1 for a value that is not finite.
void locate(const MarginalBins& h, std::size_t n, std::span<const double> x, std::vector<std::int64_t>& out);

// Adds target value y with weight a to bin v of a target's block.
void add(std::int64_t v, double* w, double* mean, double* m2, double* lo, double a, double y);

// The bins step of one row, for every row and every weight: decay and add
// with a histogram; else hold the row (learning the edges once enough are
// held), or carry its decay to the next held row.
void step(Binned& b, const BinCfg& cfg, std::uint64_t p, std::uint64_t t, std::span<const double> x,
          std::span<const TargetEntry> y, double factor, double weight);

}  // namespace margbins
}  // namespace tamsel
