#pragma once
// The live state of one (spec, group): the spec's model instances, the
// group's clock, the residual trackers that judge every prediction, the
// queue of rows waiting for a delayed label, the outputs of the last learned
// row and a summary of what the group was fed. A stream is fed in batches
// (learning) or scored on copies (scoring); nothing it changes is shared
// with another stream, and one thread works on it at a time.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/clock_step.hpp"
#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "core/handover.hpp"
#include "core/num/ring.hpp"
#include "core/slot_metrics.hpp"
#include "core/stats.hpp"
#include "grelt/common/interrupt.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/stream/resid_window.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/stream/rows.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/made_ranges.hpp"
#include "grelt/stream/summary.hpp"

namespace tamsel::grelt {

// Page-Hinkley drift detection on standardized absolute residuals.
struct PageHinkley {
    static constexpr std::string_view codec_name = "PageHinkley";
    double delta = 0.5;
    double threshold = 20.0;
    double n = 0.0;
    double mean = 0.0;
    double cum = 0.0;
    double min_cum = 0.0;

    // Takes one observation; true when it makes the detector fire, which
    // starts it over.
    bool push(double x) noexcept;
    void restart() noexcept { n = mean = cum = min_cum = 0.0; }
};

// The cumulative sum is held at minus the largest double where it would
// overflow; its least value starts at 0.
template <class V, codec::Self<PageHinkley> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("delta", r.delta, spec_option("drift_delta"));
    v("threshold", r.threshold, spec_option("drift_threshold"));
    v("n", r.n, made_in(made::rows_counted));
    v("mean", r.mean, made_in(made::magnitudes));
    v("cum", r.cum, made_in(made::finite));
    v("min_cum", r.min_cum, made_in(made::least_cum));
}

// What a saved stream's own parts are held to beyond the spec's fresh
// stream: what the stream has seen, and the wait a queued row starts with
// (none: the spec queues no rows).
struct StreamSeen : Seen {
    std::optional<double> label_delay;
};

// A row waiting for its delayed label.
struct PendingRow {
    static constexpr std::string_view codec_name = "PendingRow";
    double remaining = 0.0;  // clock units until the label is due
    double d_clock = 0.0;    // the elapsed clock units the row arrived with
    double w = 0.0;
    std::vector<double> xs;
    std::vector<TargetEntry> ys;
};

// A target that was not usable is saved as nil. A row is queued with the
// label delay to wait, which the steps after it shorten until it falls due,
// and with the step it arrived with; only a usable row is queued.
template <class V, codec::Self<PendingRow> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("remaining", r.remaining, made_in(made::label_wait));
    v("d_clock", r.d_clock, made_in(made::arrival_step));
    v("w", r.w, made_in(made::weight_of_a_row));
    v("xs", r.xs, made_in(made::usable));
    v("ys", r.ys, made_in(made::usable));
}

// The delayed rows a batch learns, by their place at the front of the queue.
struct PendingRows {
    const Ring<PendingRow>* queue = nullptr;
    const PendingRow& operator[](std::size_t i) const { return (*queue)[i]; }
};

// Readiness notices: the texts not yet collected, and the two notices that
// are sent once per instance. Texts are rare, so they are boxed.
struct Notified {
    Boxed<std::vector<std::string>> notices;  // not saved
    bool support = false;
    bool unreachable = false;

    void say(std::string text) { notices.get_or_make().push_back(std::move(text)); }
    bool waiting() const { return notices && !notices->empty(); }
};

// The trackers a spec may keep beside the residual variances, per slot.
// Most specs keep none, so an instance holds them boxed.
struct KeptTrackers {
    std::vector<PageHinkley> drift;                   // empty unless kept
    std::vector<std::vector<P2Quantile>> resid_q;    // per slot, per probability; empty unless kept
    std::vector<EwAutoCorr> autocorr;                // empty unless kept
    std::vector<SlotMetrics> metrics;                // empty unless kept
    std::vector<Conformal> conformal;                // empty unless kept
};

// The per-slot trackers of one instance: everything a scoring call copies.
struct Trackers {
    // Per slot the residuals' running mean square, then per slot the weight
    // it holds: one list, as a row step reads both (inside the list for one slot).
    InlineList<double> resid;
    Boxed<KeptTrackers> kept;  // only when the spec keeps one of them
    Notified notified;

    // Sizes `resid` for `width` slots, every value 0.
    void size_resid(std::size_t width) { resid.assign(2 * width, 0.0); }
    // The slots `resid` was sized for.
    std::size_t resid_slots() const noexcept { return resid.size() / 2; }
    std::span<double> resid_var() noexcept { return {resid.data(), resid_slots()}; }
    std::span<const double> resid_var() const noexcept { return {resid.data(), resid_slots()}; }
    std::span<double> resid_w() noexcept { return {resid.data() + resid_slots(), resid_slots()}; }
    std::span<const double> resid_w() const noexcept { return {resid.data() + resid_slots(), resid_slots()}; }

    // The kept trackers, or none of each.
    const KeptTrackers& kept_or_none() const {
        static const KeptTrackers kNone;
        return kept ? *kept : kNone;
    }
};

// Scratch lists of the row step, reused from row to row; never saved. Every
// list is written before it is read within a row, so a run borrows them for
// its length and the streams do not each hold a set.
struct RowScratch {
    std::vector<TargetEntry> targets;
    std::vector<double> weights;    // per-target weights of the model
    std::vector<double> pred;       // the row's predictions after readiness
    std::vector<double> resid;
    std::vector<double> sigma;
    std::vector<double> resid_z;
    std::vector<double> inflation;  // the row's error inflation, then the model's table
    std::vector<double> table;
    std::vector<double> widths;     // conformal half-widths a due row was shown with
    EwCovScratch pair;              // the metrics' joint moments' working storage
    bool spread_lost = false;       // the window's spread of a residual slot was lost to rounding
};

// One instance's part of the stream besides its model.
struct InstanceState {
    Trackers tr;
    Boxed<ResidWindow> resid_win;          // only when the spec asks for residual windows
    // Arrival predictions of queued rows, oldest first; made by the first
    // row queued under label_delay.
    Boxed<Ring<std::vector<double>>> score_pred;
    double decay_time = 0.0;               // clock units learned across since the start or a reset
    double pending_clock = 0.0;            // clock units of the rows queued under label_delay
};

// One model instance of a stream and the rest of its part, side by side: a
// row step reads both, and a group's instances are then one list. Its label
// is the spec's (StreamFacts::labels).
struct ModelInstance {
    Model model;
    InstanceState st;
};

// Which of the optional trackers the spec keeps.
struct Keeps {
    bool drift = false;
    bool resid_q = false;
    bool autocorr = false;
    bool metrics = false;
    bool conformal = false;

    static Keeps for_spec(const Spec& spec) {
        return {spec.emit_drift, spec.resid_quantiles.has_value(), spec.emit_autocorr, spec.emit_metrics,
                spec.conformal.has_value()};
    }
    bool any() const { return drift || resid_q || autocorr || metrics || conformal; }
};

// What every stream of a spec shares, derived from the spec once and handed
// to each stream's runs: a bank holds one stream per group, so a stream
// holds only its group's own state.
struct StreamFacts {
    tamsel::ClockRules rules;
    std::optional<double> label_delay;  // in clock units
    std::vector<Decay> decays;          // one per instance
    std::vector<std::string> labels;    // one per instance: its decay slot's ("" or "@h10")
    std::vector<double> min_periods;    // one per target
    Keeps keeps;

    // The facts of a checked spec; throws Refusal as spec::check_clock.
    static StreamFacts for_spec(const Spec& spec);
};

// One row as the instances see it in a batch. Batches hold thousands of
// these, so the places are sentinel-marked and the flags are bits.
struct RowStep {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t batch_row = kNone;   // kNone for a delayed row falling due
    std::size_t stream_row = kNone;  // kNone for a delayed row
    std::size_t due_index = kNone;   // a due row's place in the batch's due list; kNone otherwise
    double elapsed = 0.0;
    double weight = 1.0;
    bool reset : 1 = false;
    bool session_step : 1 = false;
    bool session_changed : 1 = false;
    bool backwards : 1 = false;
    bool gap_break : 1 = false;
    bool valid : 1 = false;
    bool coef : 1 = false;
    bool emit : 1 = false;
    bool learn : 1 = false;
    bool pending : 1 = false;

    bool is_due() const { return due_index != kNone; }
    bool from_chunk() const { return stream_row != kNone; }
};

// A refused clock step.
struct ClockRefusal {
    double step = 0.0;
    std::uint64_t row = 0;
    bool late = false;
    double jump = 0.0;
    double min_backwards_jump = 0.0;
};

// How ready a stream's first instance is, for the bank's summary query.
struct SupportSummary {
    double settled_frac = 0.0;       // NaN when not defined
    double error_inflation = 0.0;    // ew_ridge only; NaN otherwise
    double min_support_coef = 0.0;   // ew_ridge with a readiness record only; NaN otherwise
    std::optional<std::string> min_support_coef_feature;  // none for the intercept
    std::uint64_t n_coef = 0;
};

// One stream's columns of a chunk, in the stream's row order: the feature
// matrix, one column per target, and the optional clock, session and
// weight columns.
struct StreamInputs {
    const RowMajor* features = nullptr;
    std::vector<std::span<const double>> targets;
    std::span<const double> clock_f64;         // a numeric clock
    std::span<const std::int64_t> clock_ns;    // a temporal clock
    std::span<const std::uint8_t> clock_valid; // empty: every clock value is present
    std::span<const std::int64_t> session;     // session keys; empty without a session column
    std::span<const double> weight;            // empty without a weight column
    const common::Interrupt* interrupt = nullptr;  // the run's, looked at before each row

    bool has_clock() const { return !clock_f64.empty() || !clock_ns.empty(); }
    std::optional<ClockValue> clock_at(std::size_t i) const;
    std::optional<std::int64_t> session_at(std::size_t i) const;
    std::span<const double> features_at(std::size_t i) const {
        return std::span<const double>(features->values).subspan(i * features->n_cols, features->n_cols);
    }
    double weight_at(std::size_t i) const { return weight.empty() ? 1.0 : weight[i]; }
};

// Working lists of a learning batch; never saved. A batch borrows them for
// its length from a pool every stream shares, so what they hold follows the
// batches in flight, not the streams.
struct BatchScratch {
    std::vector<RowStep> plan;
    std::vector<RowStep> steps;
    std::vector<double> targets;   // one row's target values for the summary
    std::vector<RowScratch> rows;  // one per instance
    std::vector<std::exception_ptr> failures;  // one per instance stepped side by side
};

// What its spec's streams share is in the spec's StreamFacts, passed to
// the runs beside the stream.
struct Stream {
    ClockState clock;
    std::vector<ModelInstance> instances;
    std::uint64_t rows_seen = 0;
    Boxed<Ring<PendingRow>> pending;    // rows waiting for a label; made by the first one queued
    LiveLastRow last_row;               // none held until a learned row is kept
    Boxed<std::string> last_session;    // only where groups close by session
    std::optional<DataSummary> summary;

    // A fresh stream of a checked spec; throws Refusal with the first
    // construction message.
    static Stream create(const Spec& spec);

    std::size_t max_row_width() const;
    // The bytes and spacing of the first window that refused its budget:
    // the models' windows first, then the residual windows.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window_of() const;
    // After a learned batch: the last usable row among the rows fed from the
    // `from`-th on becomes the last row.
    void keep_last_row(const RowOutputs& outputs, std::size_t from = 0);
    // The readiness figures of the first instance.
    SupportSummary support_summary(const Spec& spec, const StreamFacts& facts) const;
    // The notices not yet collected, instance by instance; empties them.
    std::vector<std::string> take_notices();
    // Whether any notice is waiting to be taken.
    bool has_notices() const;
};

// The fresh trackers of one instance of the given row width.
Trackers fresh_trackers(const Spec& spec, std::size_t width);

namespace stream {

// Whether the instances of a stream step `rows` rows on the pool side by
// side rather than one after another: only from a pool thread (where the
// bank already runs its streams), and only for several instances over enough
// rows that a fork costs less than it saves. Each instance's work is its
// own, so either way the results are the same.
bool spread_instances(std::size_t rows, std::size_t instances);

// A learning batch keeps, per row, the values its instances give and its
// trackers read (8 bytes each). Its rows are the most, in an odd number of
// blocks of kBatchBlockRows (so that lists of a batch's length lie no large
// power of two apart), whose values fit in kBatchBytes, and never fewer than
// kMinBatchBlocks blocks.
inline constexpr std::uint64_t kBatchBytes = 2 << 20;
inline constexpr std::uint64_t kBatchBlockRows = 16;
inline constexpr std::uint64_t kMinBatchBlocks = 5;

// Rows per learning batch, by the rule above.
std::size_t batch_rows(const Spec& spec, std::size_t instances, std::size_t max_width);

// Whether a clock step over `in` can be refused at all: only with a clock
// column, and not where every step back resets the stream.
bool clock_may_refuse(const ClockRules& rules, const StreamInputs& in);

// Checks that every clock step of the rows would be accepted, on a copy of
// the stream's clock state. `positions` are the rows' chunk positions.
std::optional<ClockRefusal> walk_clock(const ClockState& clock, const ClockRules& rules,
                                       const StreamInputs& in, std::size_t first,
                                       std::span<const std::uint64_t> positions);

// The place of the last usable row among rows [from, to) of `in` (a feature
// or the weight unusable makes a row unusable), or none. Learning reports
// coefficients on a chunk's last row it learns from, as scoring does.
std::optional<std::size_t> last_usable_row(const StreamInputs& in, std::size_t from, std::size_t to);

// A chunk row as the instances see it: its place among the outputs (the
// `output`-th row fed), its place among the stream's rows, the clock step it
// made, its weight and whether it is usable, which the outputs are told.
// Every such row is emitted; the caller sets what only learning decides.
RowStep planned_row(RowOutputs& out, std::size_t output, std::size_t stream_row, const ClockStep& step,
                    double weight, bool valid);

// Learns one batch. `rows` are the batch's chunk positions, `start` the place
// of its first row among the stream's rows of the chunk, `coef_row` the place
// of the chunk's last usable row (last_usable_row over the stream's rows of
// the chunk), which carries coefficients whatever coef_every says.
std::optional<ClockRefusal> fit_batch(Stream& s, const Spec& spec, const StreamFacts& facts,
                                      const StreamInputs& in, std::span<const std::uint64_t> rows,
                                      std::size_t start, RowOutputs& out, std::optional<std::size_t> coef_row);

// Scores the stream's rows of a chunk without changing the stream. Rows
// that start the stream afresh (a clock reset, a closing session) are scored
// on copies of `fresh`, the spec's fresh stream; null: one is made for them.
void predict_chunk(const Stream& s, const Spec& spec, const StreamFacts& facts,
                   const StreamInputs& in, std::span<const std::uint64_t> rows, std::size_t start,
                   RowOutputs& out, const Stream* fresh = nullptr);

}  // namespace stream
}  // namespace tamsel::grelt
