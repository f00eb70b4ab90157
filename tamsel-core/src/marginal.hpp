#pragma once
// The `marginal` model: for every (target, feature) pair, exponentially
// weighted one-feature statistics — the weight of the rows that carried the
// target, the feature's and the target's means and variances over them, and
// their covariance — optionally with lagged co-moments, a histogram of each
// feature with the target's moments per bin, or a time window. It predicts
// nothing: its results are read as pair rows. With many features a row's
// feature side can be held and folded in later over feature shards run in
// parallel, with the results of the plain update bit for bit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/codec.hpp"
#include "core/decay.hpp"
#include "core/margbins.hpp"
#include "core/marglag.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/num/ring.hpp"
#include "core/pair_row.hpp"
#include "core/runs.hpp"
#include "core/shard_runner.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

struct MarginalCfg {
    static constexpr std::string_view codec_name = "MarginalCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    Decay decay = Halflife{1.0};
    std::vector<double> min_periods;  // per target: the weight a pair needs for its correlations
    std::vector<std::uint64_t> lags;  // empty: no lags
    std::optional<SerialRule> serial_rule;
    Boxed<BinCfg> bins;  // boxed: most models bin nothing
    std::optional<std::vector<std::uint64_t>> cross_lags;  // absent: every lag keeps cross terms
    std::optional<double> window;                          // clock units
    std::optional<std::uint64_t> window_every;             // rows between snapshots; absent: 1

    // The first rule the configuration breaks, as its message: the option
    // rules, then the lag, window and edge rules a model is built under.
    bool operator==(const MarginalCfg&) const = default;

    std::optional<std::string> check() const;
};

template <class V, codec::Self<MarginalCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("n_targets", r.n_targets, count, codec::derived_from("targets"));
    v("decay", r.decay);
    v("min_periods", r.min_periods);
    v("lags", r.lags, count, defaulted);
    v("serial_rule", r.serial_rule, defaulted);
    v("bins", r.bins, defaulted);
    v("cross_lags", r.cross_lags, count, defaulted);
    v("window", r.window, defaulted, omit_none);
    v("window_every", r.window_every, count, defaulted, omit_none);
}

struct MarginalTotal;

// A window snapshot: the accumulators decayed to the row it was taken at,
// before that row was learned.
struct MarginalMoments {
    static constexpr std::string_view codec_name = "MarginalMoments";
    using total_type = MarginalTotal;  // what a snapshot is taken of
    double w_sum = 0.0;
    std::vector<double> wt, qt, my, syy;  // per target
    std::vector<double> mx, sxx, sxy;     // per pair
    std::optional<std::vector<std::uint64_t>> rows;  // each target's counted rows then
};

// The moments a snapshot and the model hold alike, declared once: weights,
// means and co-moments, each in the domain the rows keep it in.
template <class V, class R>
void moment_fields(V& v, R& r) {
    using codec::made_in;
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
    v("wt", r.wt, made_in(made::weight_of_rows));
    v("qt", r.qt, made_in(made::squared_weight_of_rows));
    v("my", r.my, made_in(made::mean_of_usable));
    v("syy", r.syy, made_in(made::squares));
    v("mx", r.mx, made_in(made::mean_of_usable));
    v("sxx", r.sxx, made_in(made::squares));
    v("sxy", r.sxy, made_in(made::finite));
}

template <class V, codec::Self<MarginalMoments> R>
void fields(V& v, R& r) {
    using codec::defaulted;
    moment_fields(v, r);
    v("rows", r.rows, defaulted);
}

// Heap estimate of a snapshot, as the window's budget counts it: 8 bytes per
// number held, plus 8.
std::uint64_t snapshot_bytes(const MarginalMoments& s);

// What the window's snapshots are taken of: the moments, with their means'
// low parts. The model's own counts and runs number the rows for both.
struct MarginalTotal {
    static constexpr std::string_view codec_name = "MarginalTotal";
    double w_sum = 0.0;
    std::vector<double> wt, qt, my, syy;  // per target
    std::vector<double> mx, sxx, sxy;     // per pair
    std::vector<double> mx_lo, my_lo;
};

template <class V, codec::Self<MarginalTotal> R>
void fields(V& v, R& r) {
    using codec::made_in;
    moment_fields(v, r);
    v("mx_lo", r.mx_lo, made_in([&r](const std::vector<double>& lo) { return made::low_parts(lo, r.mx); }));
    v("my_lo", r.my_lo, made_in([&r](const std::vector<double>& lo) { return made::low_parts(lo, r.my); }));
}

// What a marginal model saves. Pair (target t, feature f) is at index
// t × n_features + f; the moments are normalised by their weights, and the
// means are held as a high and a low part.
struct MarginalState {
    static constexpr std::string_view codec_name = "Marginal";
    Shared<MarginalCfg> cfg;
    double w_sum = 0.0;                 // decayed weight of the learned rows
    InlineList<double> wt;              // per target: decayed weight of the rows carrying it
    InlineList<double> qt;              // per target: decayed sum of squared weights
    InlineList<double> my;              // per target: mean
    InlineList<double> syy;             // per target: variance
    InlineList<double> mx;              // per pair: the feature's mean over the target's rows
    InlineList<double> sxx;             // per pair: its variance
    InlineList<double> sxy;             // per pair: covariance of feature and target
    Boxed<MarginalLags> lag;            // exactly when lags are configured
    Boxed<Binned> bins;                 // exactly when bins are configured
    InlineList<double> mx_lo;
    InlineList<double> my_lo;
    Runs x_runs;                        // per pair: the feature's current run (windowed only)
    Runs y_runs;                        // per target: the target's current run (windowed only)
    InlineList<std::uint64_t> rows_t;   // per target: rows counted
    Boxed<Windowed<MarginalMoments>> win;  // exactly when a window is configured
};

template <class V, codec::Self<MarginalState> R>
void fields(V& v, R& r) {
    using codec::defaulted;
    using codec::made_in;
    v("cfg", r.cfg);
    moment_fields(v, r);
    v("lag", r.lag, defaulted, codec::setting_presence);
    v("bins", r.bins, defaulted, codec::setting_presence);
    // A row moves a mean from its two parts' sum: a low part past its high
    // part's last bits would carry the mean out of its range.
    v("mx_lo", r.mx_lo, defaulted,
      made_in([&r](const InlineList<double>& lo) { return made::low_parts(lo, r.mx); }));
    v("my_lo", r.my_lo, defaulted,
      made_in([&r](const InlineList<double>& lo) { return made::low_parts(lo, r.my); }));
    v("x_runs", r.x_runs, defaulted);
    v("y_runs", r.y_runs, defaulted);
    v("rows_t", r.rows_t, defaulted);
    v("win", r.win, defaulted, codec::omit_none, codec::setting_presence);
}
// Its codec is compiled once, in marginal.cpp.
void codec_outlined(std::type_identity<MarginalState>);

// The target side of one row for one target: what its feature side needs.
struct TargetStep {
    enum class Kind : std::uint8_t {
        Skipped,  // the target is missing, or its weight came to nothing
        Runs,     // counted, with a window's runs to keep
        Plain,
    };
    Kind kind = Kind::Skipped;
    std::uint64_t row = 0;  // the target's counted row (with runs)
    double o = 0.0;         // the old weight's share after decay
    double u = 0.0;         // the row's share
    double dy = 0.0;        // the target's deviation from its old mean
    double my = 0.0;        // the old mean, high
    double my_lo = 0.0;     //   and low part
};

// Where a lagged row lies while rows are held: nowhere (fewer rows than the
// lag), in the model's lag ring, or among the held rows.
struct RowRef {
    enum class From : std::uint8_t { None, Ring, Held };
    From from = From::None;
    std::size_t index = 0;
};

// The lagged target of a held row, as its deviation from the target's old mean.
struct LagTerm {
    bool present = false;
    double dyl = 0.0;
};

// Rows whose target side is learned and whose feature side waits for the
// next flush. Never saved.
struct HeldBatch {
    std::vector<double> x;                 // count × n_features
    std::vector<std::optional<double>> y;  // count × n_targets
    std::vector<TargetStep> steps;         // count × n_targets
    std::vector<std::uint8_t> feeds;       // per row: it adds to the histogram
    std::vector<double> bin_w;             // per row: its weight over the histogram's scale then
    std::vector<RowRef> lag_refs;          // count × lags
    std::vector<LagTerm> lag_terms;        // count × n_targets × lags
    Ring<RowRef> ring_refs;                // the lag ring as it stands after the held rows
    std::size_t count = 0;
};

// The working lists of a flush, kept between flushes.
struct FlushScratch {
    std::vector<std::optional<std::size_t>> cross;  // per lag: its cross entry
    std::vector<std::size_t> bounds;                // shard k: features [bounds[k], bounds[k + 1])
};

// Rows held for a sharded flush and the flush's working lists.
struct HeldRows {
    HeldBatch batch;
    FlushScratch flush;
};

class Marginal : public MarginalState {
public:
    using Cfg = MarginalCfg;
    using SavedRecord = MarginalState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Marginal;

    Marginal() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Marginal(MarginalCfg cfg);

    // Learns one row; the output holds no values, and as its weight the
    // effective weight before the row. Rows held for a flush are folded in first.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // The effective weight; neither decays nor learns.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const;
    std::size_t row_width() const { return 0; }

    // The sharded row: as update, but with two or more shards the row's
    // feature side is held for a flush over feature shards.
    StepResult push_row(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w,
                        const ShardRunner& runner);
    // Folds the held rows in; `keep` keeps the buffers for more rows.
    void flush_held(const ShardRunner& runner, bool keep);
    bool holds_rows() const noexcept { return held_count() > 0; }
    // Forgets the lag history: lags count afresh from the next learned row;
    // the lag co-moments keep their decayed values.
    void reset_lags();
    // A session change or a long gap breaks the run of consecutive rows.
    void on_break() { reset_lags(); }

    // The numbers of pair (target t, feature f); the names are left empty.
    PairRow pair_row(std::size_t t, std::size_t f) const;

    void enforce_window_budget(const WindowBudget& budget);
    const WindowAccount& window_account() const noexcept {
        return win_account_ ? *win_account_ : kNoWindowAccount;
    }

    // The saved record; no rows may be held.
    const MarginalState& saved() const;
    // The model a saved record stands for, after the checks that every
    // later read relies on; refuses with StateError.
    static Marginal restore_record(MarginalState saved);
    template <class ModelState>
    static Marginal restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

    // Rows held before a flush is forced: 8 MiB of feature values, at most 256.
    static std::size_t held_limit(std::uint64_t n_features);
    // The shard count "auto" asks for on a pool of `threads` threads.
    static std::uint64_t auto_shards(const MarginalCfg& cfg, std::uint64_t threads);

private:
    explicit Marginal(MarginalState saved) : MarginalState(std::move(saved)) {}

    void check_row(std::span<const double> x, std::span<const TargetEntry> y) const;
    void ensure_shapes();
    // The per-pair runs, one entry per pair, when a counted row needs them.
    void prepare_runs();
    TargetStep update_target(std::size_t t, const TargetEntry& y, double c, double w);
    // Runs and pair moments of target t's pairs over features [f0, f1),
    // for a row with features x and the target's step.
    void fold_pairs(std::size_t t, const TargetStep& s, const double* x, std::size_t f0, std::size_t f1);
    // The window's step before the row, and after it the row learned into
    // its younger total and, where the row dwarfs the total the newest
    // snapshots are taken of, a younger one begun.
    void window_step(double dt, double c);
    void window_learn(std::span<const double> x, std::span<const TargetEntry> y, double c, double w, bool dwarfs);
    bool dwarfed(std::span<const double> x, std::span<const TargetEntry> y) const;
    // Whether the window's subtraction leaves a target's or a pair's spread
    // at rounding where its rows differ: rows before the window outweigh
    // them. Asked before a row, when the model's own total holds every row.
    bool window_lost() const;
    // A younger total for the window, from the next row learned on; once
    // the window holds only its rows it becomes the model's moments.
    void restart_window();
    void adopt(MarginalTotal&& younger);
    bool snapshot_due(double dt) const;

    // What a held row gives the histogram at the flush.
    struct BinFeed {
        bool feeds = false;  // it adds to the histogram
        double bin_w = 0.0;  // its weight over the histogram's scale now
    };
    // The bins' side of a sharded row: a plain bin model learns it at once, a
    // histogram decays now and takes the row at the flush.
    BinFeed step_bins(std::span<const double> x, std::span<const TargetEntry> y, double c, double w,
                      const ShardRunner& runner);
    // A first held row starts the held lag ring as the model's ring stands.
    void refs_from_ring(HeldBatch& hb) const;
    // The row's values and where each of its lagged rows lies.
    void hold_inputs(HeldBatch& hb, std::span<const double> x, std::span<const TargetEntry> y) const;
    // Learns held row r's target side now, and its targets' lag co-moments.
    void learn_targets(HeldBatch& hb, std::size_t r, std::span<const TargetEntry> y, double c, double w);
    // A learned finite row joins the held lag ring.
    void ring_held_row(HeldBatch& hb, std::size_t r) const;
    void run_shard(std::size_t k);
    void size_buffers();
    std::size_t held_count() const noexcept { return held_ ? held_->batch.count : 0; }

    // Made by the first row held for a sharded flush, gone after a flush
    // that keeps nothing: most groups never hold one.
    Boxed<HeldRows> held_;
    Boxed<WindowAccount> win_account_;  // made only with a window
};

static_assert(LiveModel<Marginal>);
static_assert(HasWindow<Marginal> && PushesShardedRows<Marginal> && FlushesHeldRows<Marginal> &&
              ForgetsOnBreak<Marginal>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Marginal> {
    using type = Marginal;
};

}  // namespace tamsel
