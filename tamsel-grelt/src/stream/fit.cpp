// A stream learning its rows of a chunk one batch at a time: the batch size,
// the clock walk that refuses a chunk before anything is learned, and the
// batch itself (clock steps, usable rows, coefficient rows, delayed labels,
// the data summary, then every instance over the rows).
#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/stream/instance_run.hpp"
#include "grelt/common/pool.hpp"
#include "grelt/stream/scratch_pool.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::stream {

namespace {

// The clock values of two rows compared: nanoseconds as integers, numbers as
// numbers, and a mix with the nanoseconds read as seconds.
bool clock_below(const ClockValue& next, const ClockValue& prev) {
    const auto* a = std::get_if<std::int64_t>(&next);
    const auto* b = std::get_if<std::int64_t>(&prev);
    if (a && b) return *a < *b;
    const double x = a ? clock::ns_to_seconds(*a) : std::get<double>(next);
    const double y = b ? clock::ns_to_seconds(*b) : std::get<double>(prev);
    return x < y;
}

ClockRefusal refusal_of(const ClockStep& step, std::uint64_t row) {
    return {step.elapsed, row, step.late, -step.elapsed, step.min_backwards_jump};
}

// The runner of a spec's sharded flushes for one batch: the shard count its
// kind asks for, its jobs spread over the bank pool. Without one: 1.
ShardRunner shard_runner(const Spec& spec, const Stream& s) {
    ShardRunner runner;
    const Model* first = s.instances.empty() ? nullptr : &s.instances[0].model;
    const auto shards = kinds::with_adapter(spec.model.kind(), [&]<class A>() -> std::optional<std::uint64_t> {
        if constexpr (requires { A::flush_shards(spec, first); })
            return A::flush_shards(spec, first);
        else
            return std::nullopt;
    });
    if (!shards) return runner;
    runner.shards = *shards;
    runner.run = [](std::size_t n, const std::function<void(std::size_t)>& job) { common::for_each(n, job); };
    return runner;
}

}  // namespace

bool spread_instances(std::size_t rows, std::size_t instances) {
    return instances > 1 && rows * instances >= 1024 && common::on_pool_thread();
}

std::size_t batch_rows(const Spec& spec, std::size_t instances, std::size_t max_width) {
    const std::uint64_t a = instances, b = max_width, t = a * b;
    std::uint64_t cost = a * (b + 2);
    if (spec.emit_metrics) cost += 3 * t;
    if (spec.emit_autocorr) cost += t;
    if (spec.conformal) cost += 3 * t;
    if (spec.emit_error_inflation) cost += t;
    if (spec.emit_sigma || spec.emit_resid_z || spec.emit_averaged || spec.emit_selected) cost += 2 * t;
    if (spec.resid_quantiles) cost += t * spec.resid_quantiles->size();
    if (residual_kind(spec.model)) cost += t;
    if (kinds::with_adapter(spec.model.kind(), []<class A>() { return A::reports_lam_selected; }))
        cost += a * spec.targets.size();
    std::uint64_t blocks = kBatchBytes / (std::max<std::uint64_t>(cost, 1) * (kBatchBlockRows * sizeof(double)));
    if (blocks != 0 && blocks % 2 == 0) blocks -= 1;
    return kBatchBlockRows * std::max(blocks, kMinBatchBlocks);
}

RowStep planned_row(RowOutputs& out, std::size_t output, std::size_t stream_row, const ClockStep& step,
                    double weight, bool valid) {
    RowStep r;
    r.batch_row = out.at(output);
    r.stream_row = stream_row;
    r.elapsed = step.dt;
    r.weight = weight;
    r.valid = valid;
    r.emit = true;
    if (valid) out.buffers().valid[r.batch_row] = 1;
    return r;
}

bool clock_may_refuse(const ClockRules& rules, const StreamInputs& in) {
    return in.has_clock() && !(rules.reset_on_back && !(rules.min_backwards_jump > 0.0));
}

std::optional<ClockRefusal> walk_clock(const ClockState& clock, const ClockRules& rules,
                                       const StreamInputs& in, std::size_t first,
                                       std::span<const std::uint64_t> positions) {
    if (!clock_may_refuse(rules, in)) return std::nullopt;
    ClockState state = clock;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const ClockStep step =
            clock::elapsed(state, rules, in.clock_at(first + i), in.session_at(first + i), true, false);
        if (step.backwards) return refusal_of(step, positions[i]);
    }
    return std::nullopt;
}

std::optional<std::size_t> last_usable_row(const StreamInputs& in, std::size_t from, std::size_t to) {
    for (std::size_t sr = to; sr-- > from;)
        if (row_usable(in.features_at(sr), in.weight_at(sr))) return sr;
    return std::nullopt;
}

namespace {

// Row planning: every row's clock step, usability and coefficient flag, on
// a copy of the clock that the stream takes only when no step is refused.
std::optional<ClockRefusal> plan_rows(Stream& s, const Spec& spec, const ClockRules& rules,
                                      const StreamInputs& in, std::span<const std::uint64_t> rows,
                                      std::size_t start, RowOutputs& out, std::size_t first_output,
                                      std::optional<std::size_t> coef_row, std::vector<RowStep>& plan) {
    ClockState clock = s.clock;
    std::uint64_t rows_seen = s.rows_seen;
    plan.clear();
    const bool unclocked = !in.has_clock() && in.session.empty();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t sr = start + i;
        const double weight = in.weight_at(sr);
        const bool valid = row_usable(in.features_at(sr), weight);
        const std::optional<ClockValue> cv = unclocked ? std::nullopt : in.clock_at(sr);
        const bool backwards = clock.prev_clock && cv && clock_below(*cv, *clock.prev_clock);
        const ClockStep step = unclocked ? clock::unclocked_step(clock, rules, valid)
                                         : clock::elapsed(clock, rules, cv, in.session_at(sr), valid, false);
        if (step.backwards) return refusal_of(step, rows[i]);
        RowStep r = planned_row(out, first_output + i, sr, step, weight, valid);
        r.reset = step.reset;
        r.session_step = step.session_changed && !step.reset;
        r.session_changed = step.session_changed;
        r.backwards = backwards && !step.session_changed;
        r.gap_break = step.capped;
        r.learn = true;
        if (valid) {
            ++rows_seen;
            r.coef = coef_row == sr || (spec.coef_every != 0 && rows_seen % spec.coef_every == 0);
        }
        plan.push_back(r);
    }
    s.clock = clock;
    s.rows_seen = rows_seen;
    return std::nullopt;
}

// Delayed labels: queued rows that fall due are learned before the row that
// makes them due; a usable row is scored now and queued. Rows falling due
// stay at the front of the queue, numbered from its front, until the
// instances have learned them. Gives the count of rows falling due.
std::size_t queue_delayed(Stream& s, const StreamInputs& in, double delay, std::span<RowStep> plan,
                          std::vector<RowStep>& steps) {
    Ring<PendingRow>& pending = s.pending.get_or_make();
    std::size_t released = 0;
    auto release = [&](bool all) {
        while (released < pending.size() && (all || pending[released].remaining <= 0.0)) {
            RowStep d;
            d.due_index = released;
            d.elapsed = pending[released].d_clock;
            d.weight = pending[released].w;
            d.valid = true;
            d.learn = true;
            steps.push_back(d);
            ++released;
        }
    };
    // Drops the queued rows not yet due; their slots keep their storage.
    auto drop_queued = [&] {
        while (pending.size() > released) pending.pop_back();
    };
    for (RowStep& r : plan) {
        const bool breaks = r.session_changed || r.gap_break;
        if (r.valid) {
            if (r.reset) {
                drop_queued();
            } else {
                for (std::size_t q = released; q < pending.size(); ++q) pending[q].remaining -= r.elapsed;
                release(breaks);
            }
            PendingRow& q = pending.push_slot();
            q.remaining = delay;
            q.d_clock = r.elapsed;
            q.w = r.weight;
            const auto x = in.features_at(r.stream_row);
            q.xs.assign(x.begin(), x.end());
            q.ys.resize(in.targets.size());
            for (std::size_t t = 0; t < in.targets.size(); ++t) q.ys[t] = target_entry(in.targets[t][r.stream_row]);
            r.learn = false;
            r.pending = true;
        } else if (r.reset) {
            drop_queued();
        } else if (breaks) {
            release(true);
        }
        steps.push_back(r);
    }
    return released;
}

// The data summary counts every input row.
void summarize(DataSummary& summary, const StreamInputs& in, std::span<const RowStep> steps,
               std::vector<double>& ys) {
    ys.resize(in.targets.size());
    for (const RowStep& r : steps) {
        if (!r.from_chunk()) continue;
        const std::size_t sr = r.stream_row;
        for (std::size_t t = 0; t < ys.size(); ++t) ys[t] = in.targets[t][sr];
        SummaryRow row;
        row.features = in.features_at(sr);
        row.targets = ys;
        row.weight = r.weight;
        row.clock = in.clock_at(sr);
        row.valid = r.valid;
        row.session_changed = r.session_changed;
        row.backwards = r.backwards;
        row.reset = r.reset;
        summary.add_row(row);
    }
}

// Every instance over the rows: one after another, side by side on the
// pool, or row by row in step when a drift detector firing in one resets
// them all.
void run_instances(Stream& s, const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                   std::span<const RowStep> steps, BatchScratch& scratch, RowOutputs& out) {
    const PendingRows due_rows{s.pending ? &*s.pending : nullptr};
    const bool drift_reset = spec.drift_action == DriftAction::reset && facts.keeps.drift;
    const ShardRunner shards = shard_runner(spec, s);
    const InstanceRuns runs{spec, facts, out, in.targets.size(), &shards};
    const std::size_t I = s.instances.size();
    if (scratch.rows.size() < I) scratch.rows.resize(I);
    auto run_of = [&](std::size_t k) {
        ModelInstance& m = s.instances[k];
        return runs.at(k, m.model, &m.model, m.st, scratch.rows[k], m.st.resid_win);
    };
    if (I == 1) {
        InstanceRun run = run_of(0);
        run.step_rows(steps, in, due_rows, drift_reset);
    } else if (drift_reset) {
        for (const RowStep& r : steps) {
            common::check_interrupt(in.interrupt, common::kInterruptedLearning);
            bool any = false;
            for (std::size_t k = 0; k < I; ++k) {
                InstanceRun run = run_of(k);
                any = run.step_row(r, in, due_rows) || any;
            }
            if (any)
                for (std::size_t k = 0; k < I; ++k) run_of(k).reset();
        }
        for (std::size_t k = 0; k < I; ++k) run_of(k).finish();
    } else {
        run_each_instance(steps.size(), I, out, scratch.failures, [&](std::size_t k) {
            InstanceRun run = run_of(k);
            return run.step_rows(steps, in, due_rows, false);
        });
    }
}

}  // namespace

std::optional<ClockRefusal> fit_batch(Stream& s, const Spec& spec, const StreamFacts& facts,
                                      const StreamInputs& in, std::span<const std::uint64_t> rows,
                                      std::size_t start, RowOutputs& out, std::optional<std::size_t> coef_row) {
    const std::size_t first_output = out.fed();
    out.feed(rows);
    ScratchLease<BatchScratch> lease;
    BatchScratch& scratch = *lease;
    if (auto refused = plan_rows(s, spec, facts.rules, in, rows, start, out, first_output, coef_row, scratch.plan)) {
        out.unfeed(first_output);
        return refused;
    }
    std::size_t released = 0;
    scratch.steps.clear();
    if (facts.label_delay)
        released = queue_delayed(s, in, *facts.label_delay, scratch.plan, scratch.steps);
    else
        scratch.steps.swap(scratch.plan);
    if (s.summary) summarize(*s.summary, in, scratch.steps, scratch.targets);
    run_instances(s, spec, facts, in, scratch.steps, scratch, out);
    // The rows learned from the queue leave it; their slots keep their storage.
    for (std::size_t i = 0; i < released; ++i) s.pending->pop_front();
    return std::nullopt;
}

}  // namespace tamsel::grelt::stream
