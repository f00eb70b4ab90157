#pragma once
// One model instance of a stream for the length of a batch, and the per-row
// step that feeds it: clock flags, predict then learn, readiness, the
// residual trackers, the instance's outputs and its coefficients. A learning
// run writes the stream's own model and trackers; a scoring run reads the
// model and writes copies of the trackers.
#include <cstddef>
#include <exception>
#include <optional>
#include <span>

#include "grelt/common/pool.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt {

struct InstanceRun {
    const Spec& spec;
    std::size_t k;                      // the instance's index
    const Model& scored;                // its model (read when scoring)
    Model* learner = nullptr;           // the same model when it learns
    const Decay& decay;
    std::span<const double> min_periods;
    InstanceState& st;                  // the stream's own, or a scoring copy
    RowScratch& sc;                     // the row step's scratch lists, lent for the run
    const Boxed<ResidWindow>& win;      // the window the spread reads
    RowOutputs& out;
    bool residual_kind = false;
    bool logistic = false;              // the metrics judge hits as two classes
    std::size_t targets = 0;
    const ShardRunner* shards = nullptr;  // a learning marginal instance's flush jobs

    bool learns() const { return learner != nullptr; }

    // Starts the instance over (learning only): a fresh model and trackers.
    void reset();

    // Steps the rows in order; true when drift was detected on any of them.
    // `due` holds the delayed rows falling due in this batch.
    bool step_rows(std::span<const RowStep> steps, const StreamInputs& in,
                   PendingRows due, bool self_reset);

    // One row; true when drift was detected on it.
    bool step_row(const RowStep& step, const StreamInputs& in, PendingRows due);

    // After a run of rows: a learning instance folds in the rows its model
    // holds for a sharded flush, so none stay held between batches.
    void finish();

private:
    // What the steps of one row hand on to the later ones.
    struct Row;

    // The model the row is scored with: the learner's, else the instance's.
    inline const Model& current_model() const;

    // The steps of a row, in the order `step_row` takes them. Each is defined
    // and used only in instance_run.cpp, inline so that the row loop can
    // compile as one body.
    inline void apply_clock_flags(const RowStep& step);  // reset, session blend, a break
    inline void read_inputs(Row& row, const StreamInputs& in, PendingRows due);
    inline void read_model_before_row(Row& row);  // target weights, settled fraction, error inflation
    inline void predict_then_learn(Row& row);
    inline void withhold_unready(Row& row);       // the readiness rules, with the reason
    inline void notify_unreachable_cap(double cap, double settled);
    inline void use_arrival_predictions(Row& row);
    inline bool judge_residuals(const Row& row);  // the residual trackers; true on drift
    inline void compute_residuals(const Row& row);
    // Slot i's spread; `lost`, when given, is set where the window's
    // subtraction left a spread its residuals have at rounding level. `f`
    // holds the window's decay from its oldest snapshot once read, which a
    // row's slots share.
    inline double spread(std::size_t i, std::optional<double>& f, bool* lost = nullptr) const;
    double spread_in_window(std::size_t i, double w, double v, std::optional<double>& f, bool* lost = nullptr) const;
    inline void learn_spread(const Row& row);
    inline void emit_residuals(const Row& row);
    inline bool detect_drift(const Row& row);
    inline void track_residual_quantiles(const Row& row);
    inline void track_autocorr(const Row& row);
    inline void track_metrics(const Row& row);
    inline void track_conformal(const Row& row);
    inline void write_outputs(const Row& row);
    inline void advance_clocks(const RowStep& step);
    inline void write_coefficients(const Row& row);
};

// The kinds whose predictions are judged against targets.
bool residual_kind(const ModelKind& m);
// Whether the spec's loss is logistic (sgd with loss "logistic"; ftrl unless
// its loss is "squared").
bool logistic_loss(const Spec& spec);

// What the runs of a stream's instances over one batch are given alike: the
// stream's settings and shared facts, the outputs, whether its scores feed
// residuals and whether they pass through the logistic link.
// Learning and scoring differ only in each instance's model and trackers.
struct InstanceRuns {
    const Spec& spec;
    const StreamFacts& facts;
    RowOutputs& out;
    std::size_t targets;
    const ShardRunner* shards = nullptr;
    bool residual = residual_kind(spec.model);
    bool logistic = logistic_loss(spec);

    // Instance k's run: `scored` is its model, `learner` the same model when
    // it learns (else null), `st` its trackers, `win` the window its spread
    // reads.
    InstanceRun at(std::size_t k, const Model& scored, Model* learner, InstanceState& st, RowScratch& sc,
                   const Boxed<ResidWindow>& win) const {
        return InstanceRun{spec, k,   scored, learner,  facts.decays[k], facts.min_periods, st, sc,
                           win,  out, residual, logistic, targets,         shards};
    }
};

namespace stream {

// Calls run(k) for every instance k of a batch of `rows` rows: one after
// another, or side by side on the pool (spread_instances), the outputs then
// keeping every instance's lists apart and `failures` (the caller's, kept
// from batch to batch) what each instance threw.
template <class Run>
void run_each_instance(std::size_t rows, std::size_t instances, RowOutputs& out,
                       std::vector<std::exception_ptr>& failures, Run&& run) {
    if (!spread_instances(rows, instances)) {
        for (std::size_t k = 0; k < instances; ++k) run(k);
        return;
    }
    out.make_own_lists();
    failures.assign(instances, nullptr);
    common::parallel_each(failures, [&](std::size_t k) { run(k); });
}

}  // namespace stream

}  // namespace tamsel::grelt
