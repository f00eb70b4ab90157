#pragma once
// The regression accumulator of the solved linear learners: Gram blocks of
// the model row, per-target cross-moments, target weights and target
// moments under exponential forgetting, with the two rules for rows that
// carry only some targets, snapshots and live views for time windows, the
// per-block readout, the session blend toward a slow twin, and the
// restore-time upgrade and shape check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/ewcov.hpp"
#include "core/handover.hpp"
#include "core/made_ranges.hpp"
#include "core/moments.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// How a row that lacks some targets is learned; saved by its name.
enum class TargetGaps : std::uint8_t {
    OwnRows,   // a target's Gram learns only rows where it is present
    Pairwise,  // one Gram learns every row; only the target parts skip absent rows
};
constexpr codec::UnitEnum<2> codec_enum(TargetGaps) { return {"TargetGaps", wire::names::target_gaps}; }

struct Grams {
    static constexpr std::string_view codec_name = "Grams";
    std::vector<EwCov> grams;        // the Gram blocks, over the k columns of the model row
    InlineList<std::uint64_t> of;    // per target, the block holding its rows
};

// A Gram block takes no precision prior, which no option of its owners sets.
template <class V, codec::Self<Grams> R>
void fields(V& v, R& r) {
    v("grams", r.grams, codec::fixed_setting("precision_prior"), codec::made_in(made::comoments_of_rows));
    v("of", r.of, codec::count);
}

// All-row weight and means, per-target cross-moments; every mean is held
// with its compensation term (`*_lo`).
struct Cross {
    static constexpr std::string_view codec_name = "Cross";
    double w = 0.0;
    std::vector<double> m;                // k
    std::vector<std::vector<double>> mj;  // per target, k; read as `d` from older states
    InlineList<double> my;                // per target
    std::vector<std::vector<double>> c;   // per target, k, normalised by the weight
    std::vector<double> m_lo;
    InlineList<double> my_lo;
    std::vector<std::vector<double>> mj_lo;
};

template <class V, codec::Self<Cross> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("w", r.w, made_in(made::weight_of_rows));
    v("m", r.m, made_in(made::mean_of_usable));
    v("mj", r.mj, alias("d"), made_in(made::mean_of_usable));
    v("my", r.my, made_in(made::mean_of_usable));
    v("c", r.c, made_in(made::comoment_of_usable));
    v("m_lo", r.m_lo, defaulted, made_in(made::mean_low_part));
    v("my_lo", r.my_lo, defaulted, made_in(made::mean_low_part));
    v("mj_lo", r.mj_lo, defaulted, made_in(made::mean_low_part));
}

// Per target: weighted mean, variance and decayed sum of squared weights of
// the target value over its present rows.
struct TargetMoments {
    static constexpr std::string_view codec_name = "TargetMoments";
    InlineList<double> mean;
    InlineList<double> var;
    InlineList<double> q;
    InlineList<double> mean_lo;
};

template <class V, codec::Self<TargetMoments> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("mean", r.mean, made_in(made::mean_of_usable));
    v("var", r.var, made_in(made::squares));
    v("q", r.q, made_in(made::squared_weight_of_rows));
    v("mean_lo", r.mean_lo, defaulted, made_in(made::mean_low_part));
}

struct Acc {
    static constexpr std::string_view codec_name = "Acc";
    Grams grams;
    InlineList<double> wj;  // per target, weight of its present rows
    Cross cross;
    TargetMoments tm;
};

template <class V, codec::Self<Acc> R>
void fields(V& v, R& r) {
    v("grams", r.grams);
    v("wj", r.wj, codec::made_in(made::weight_of_rows));
    v("cross", r.cross);
    v("tm", r.tm);
}

// Working storage of a row update, kept by the accumulator's owner beside
// it; never saved. One serves any number of accumulators in turn.
struct AccScratch {
    std::vector<std::uint8_t> marks;  // per block: 1 some target present, 2 some absent
    EwCovScratch blocks;
};

struct GramsSnap {
    static constexpr std::string_view codec_name = "GramsSnap";
    std::vector<Moments> grams;
    std::vector<std::uint64_t> of;
};

template <class V, codec::Self<GramsSnap> R>
void fields(V& v, R& r) {
    v("grams", r.grams);
    v("of", r.of);
}

// A decayed copy of an accumulator for a window ring; no compensation lists
// and no target moments.
struct AccSnap {
    static constexpr std::string_view codec_name = "AccSnap";
    GramsSnap grams;
    std::vector<double> wj;
    Cross cross;
};

template <class V, codec::Self<AccSnap> R>
void fields(V& v, R& r) {
    v("grams", r.grams);
    v("wj", r.wj, codec::made_in(made::weight_of_rows));
    v("cross", r.cross);
}

// The accumulator minus a decayed snapshot; its `of` map is the accumulator's.
struct LiveAcc {
    std::vector<EwCov> grams;
    std::vector<double> wj;
    Cross cross;
};

struct LiveWeights {
    double total = 0.0;
    InlineList<double> per_target;
};

// One Gram block as the Gram query reads it.
struct GramBlock {
    EwCov gram;  // pending rows folded in
    std::vector<std::uint64_t> targets;
    std::vector<std::vector<double>> means_by_target;
    std::vector<std::vector<double>> cross_moments;  // uncentred
    std::vector<std::vector<double>> cross_centred;
    std::vector<double> target_weights;
};

// The Gram readout of a solved linear learner: its blocks, with the target
// moments when it reads the accumulator itself (a window's view has none).
struct AccGram {
    std::vector<GramBlock> blocks;
    std::optional<TargetMoments> target_moments;
};

namespace acc {

namespace detail {
// Compensation lists may arrive empty (snapshots, restored states); they are
// zeros of the right length before first use.
template <class List>
void fit_zeros(List& v, std::size_t n) {
    if (v.size() != n) v.assign(n, 0.0);
}
}  // namespace detail

// One block of k columns, every target on it. `block_rows`: the pending-block
// size (0 for none); `track_runs`: the model has a time window. Refuses a
// shape whose lists cannot be held.
Acc make(std::size_t n_targets, std::size_t k, std::uint64_t block_rows, bool track_runs);
Cross make_cross(std::size_t n_targets, std::size_t k);

// Learns one row: x of k values, one entry per target, decay factor b, row
// weight w_r.
void push(Acc& a, std::span<const double> x, std::span<const TargetEntry> targets,
          bool pairwise, double b, double w_r, AccScratch& scratch);

AccSnap snapshot(const Acc& a, double f);
// The same into `out`, reusing its storage.
void snapshot_into(const Acc& a, double f, AccSnap& out);
std::uint64_t heap_bytes(const AccSnap& s) noexcept;

// Weights left after taking away the snapshot decayed by F; absent when the
// snapshot holds no weight at all.
std::optional<LiveWeights> live_weights(const Acc& a, const AccSnap& s, double f);
bool live_weights_into(const Acc& a, const AccSnap& s, double f, LiveWeights& out);

// The accumulator minus the snapshot decayed by F, as pooled populations;
// absent when the snapshot holds no weight at all.
std::optional<LiveAcc> live(const Acc& a, const AccSnap& s, double f);
// `lost`, when given, is set where a block's column differs across the
// window's rows but the subtraction left its spread at rounding level.
bool live_into(const Acc& a, const AccSnap& s, double f, LiveAcc& out, bool* lost = nullptr);

// Whether the row dwarfs the accumulator: in a Gram block that learns it,
// a column's squared deviation from the mean dwarfs its variance, or a
// present target's does the target's (window::dwarfs).
bool dwarfed(const Acc& a, std::span<const double> x, std::span<const TargetEntry> targets, bool pairwise);

// The accumulator holding nothing, into `out`: its blocks emptied
// (window::emptied), as many and named by the same targets, every weight,
// mean and moment 0.
void emptied_into(const Acc& a, Acc& out);

// Whether two accumulators are made alike, block by block (ewcov::made_alike
// against the first block), as a younger total beside a model's own must be.
bool made_alike(const Acc& a, const Acc& b);

// The first target whose block is g; the number of targets when none.
std::size_t first_target_of(std::span<const std::uint64_t> of, std::uint64_t g) noexcept;
// Ascending targets whose block is g; the _into form reuses out's storage.
std::vector<std::uint64_t> targets_of(std::span<const std::uint64_t> of, std::uint64_t g);
void targets_of_into(std::span<const std::uint64_t> of, std::uint64_t g,
                     std::vector<std::uint64_t>& out);
// c[t][j] + mj[t][j] × my[t]; the _into form reuses out's storage.
std::vector<double> raw_moments(const Cross& cross, std::size_t t);
void raw_moments_into(const Cross& cross, std::size_t t, std::vector<double>& out);
// The per-block readout, on an accumulator's parts or a live view's parts
// with the accumulator's `of`.
std::vector<GramBlock> blocks(std::span<const EwCov> grams, std::span<const std::uint64_t> of,
                              const Cross& cross, std::span<const double> wj, bool pairwise);

// Merges coordinate j of `other` into `tm` with shares α (own) and β
// (other); returns the new q[j].
double merge_coord(TargetMoments& tm, const TargetMoments& other, std::size_t j, double alpha,
                   double beta);

// Makes `main` the pooled population of (1 − shrink) × main and shrink ×
// twin; pending rows of both are folded in first. True when anything was
// blended (the owner then solves again).
bool session_blend(Acc& main, Acc& twin, double shrink, EwCovScratch& scratch);

// Older states hold column means minus all-row means in `mj`; turns them
// back into means and gives `mj_lo` one zero row per target.
void upgrade_deviation(Cross& cross);

// The restore-time shape checks: the accumulator's lists; rows held back in
// its blocks (k values, a decay factor and a weight each, only under blocks
// of `block_rows` and fewer than a block; none when it is 0); a window
// snapshot's lists.
bool fits(const Acc& a, std::size_t n_targets, std::size_t k);
bool pending_fits(const Acc& a, std::size_t k, std::uint64_t block_rows);
bool snapshot_fits(const AccSnap& s, std::size_t n_targets, std::size_t k);

}  // namespace acc
}  // namespace tamsel
