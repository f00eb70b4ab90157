// Scoring a stream's rows of a chunk with the stream as it stands: the
// models only predict, and every tracker the step would change is a copy,
// so the stream is the same afterwards.
#include <algorithm>
#include <exception>

#include "core/base/error.hpp"
#include "grelt/stream/instance_run.hpp"
#include "grelt/stream/scratch_pool.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::stream {

namespace {

// Working lists of one scoring call, lent from a pool as a batch's are: the
// rows in their three kinds, the models the call scores with, and copies of
// the stream's per-instance state and their row lists. A warm call assigns
// over them, which keeps their room, so scoring a chunk of many groups
// allocates nothing per group.
struct ScoreScratch {
    std::vector<RowStep> as_is, fresh, new_session;
    std::vector<InstanceState> states;
    std::vector<RowScratch> rows;
    std::vector<std::exception_ptr> failures;  // one per instance stepped side by side

    // Copies of the models of `instances` to score with. A thread scores the
    // items of several specs in turn (groups of unequal size interleave them),
    // so a set of copies is kept for each few layouts of kinds met, and a call
    // assigns over one of its own layout rather than rebuilding another's.
    std::vector<Model>& copies_of(const std::vector<ModelInstance>& instances) {
        constexpr std::size_t kLayouts = 8;
        const auto same_kinds = [&](const std::vector<Model>& set) {
            return std::equal(set.begin(), set.end(), instances.begin(), instances.end(),
                              [](const Model& a, const ModelInstance& b) { return a.index() == b.model.index(); });
        };
        auto at = std::find_if(copies.begin(), copies.end(), same_kinds);
        if (at == copies.end()) at = copies.size() < kLayouts ? copies.emplace(copies.end()) : copies.begin();
        if (at->size() == instances.size()) {
            for (std::size_t k = 0; k < instances.size(); ++k) (*at)[k] = instances[k].model;
        } else {
            at->clear();
            for (const ModelInstance& m : instances) at->push_back(m.model);
        }
        return *at;
    }

private:
    std::vector<std::vector<Model>> copies;
};

// Scores the rows with the given models and copies of the stream's
// trackers; the copies are dropped with their notices.
void predict_batch(const Stream& s, const Spec& spec, const StreamFacts& facts, std::span<const RowStep> steps,
                   std::span<const Model> models, const StreamInputs& in, RowOutputs& out, ScoreScratch& scratch) {
    if (steps.empty()) return;
    const InstanceRuns runs{spec, facts, out, in.targets.size()};
    const std::size_t I = models.size();
    if (scratch.states.size() < I) scratch.states.resize(I);
    if (scratch.rows.size() < I) scratch.rows.resize(I);
    run_each_instance(steps.size(), I, out, scratch.failures, [&](std::size_t k) {
        const InstanceState& own = s.instances[k].st;
        InstanceState& copy = scratch.states[k];
        copy.tr = own.tr;
        copy.decay_time = own.decay_time;
        copy.pending_clock = own.pending_clock;
        copy.resid_win.reset();
        copy.score_pred.reset();
        InstanceRun run = runs.at(k, models[k], nullptr, copy, scratch.rows[k], own.resid_win);
        return run.step_rows(steps, in, PendingRows{}, false);
    });
}

// Sorts the rows fed from the `first_output`-th on (`count` of them, from
// stream row `start`) into their three kinds by the clock step each makes
// from the last learned row: rows the stream scores as it stands, rows after
// a reset or a session that closes the group (a fresh stream scores them),
// and rows of a new session. The last usable row carries coefficients.
void sort_rows(const Stream& s, const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
               std::size_t count, std::size_t start, std::size_t first_output, RowOutputs& out,
               ScoreScratch& scratch) {
    const bool closes_by_session = spec.group_close == GroupClose::session;
    std::vector<RowStep>& as_is = scratch.as_is;
    std::vector<RowStep>& fresh = scratch.fresh;
    std::vector<RowStep>& new_session = scratch.new_session;
    as_is.clear();
    fresh.clear();
    new_session.clear();
    std::optional<std::size_t> last_valid;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t sr = start + i;
        const bool valid = row_usable(in.features_at(sr), 1.0);
        // Every row is measured from the last learned row, never refused.
        ClockState clock = s.clock;
        const ClockStep step = clock::elapsed(clock, facts.rules, in.clock_at(sr), in.session_at(sr), true, true);
        const RowStep r = planned_row(out, first_output + i, sr, step, 1.0, valid);
        if (valid) last_valid = i;
        if (step.reset || (step.session_changed && closes_by_session))
            fresh.push_back(r);
        else if (step.session_changed)
            new_session.push_back(r);
        else
            as_is.push_back(r);
    }
    if (last_valid) {
        const std::size_t want = out.at(first_output + *last_valid);
        for (auto* list : {&as_is, &fresh, &new_session})
            for (RowStep& r : *list)
                if (r.batch_row == want) r.coef = true;
    }
}

// Scores each kind of rows sort_rows made. Models keep working storage that
// a prediction writes, and concurrent scoring calls share the stream: every
// call scores with its own copies.
void score_rows(const Stream& s, const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                RowOutputs& out, ScoreScratch& scratch, const Stream* fresh) {
    if (!scratch.as_is.empty()) {
        predict_batch(s, spec, facts, scratch.as_is, scratch.copies_of(s.instances), in, out, scratch);
    }
    if (!scratch.fresh.empty()) {
        Stream made;
        if (fresh == nullptr) {
            try {
                made = Stream::create(spec);
            } catch (const Refusal&) {
                throw Internal("spec was already validated");
            }
            fresh = &made;
        }
        predict_batch(*fresh, spec, facts, scratch.fresh, scratch.copies_of(fresh->instances), in, out, scratch);
    }
    if (!scratch.new_session.empty()) {
        std::vector<Model>& copies = scratch.copies_of(s.instances);
        for (Model& m : copies) kinds::session_blend(m);
        predict_batch(s, spec, facts, scratch.new_session, copies, in, out, scratch);
    }
}

}  // namespace

void predict_chunk(const Stream& s, const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                   std::span<const std::uint64_t> rows, std::size_t start, RowOutputs& out, const Stream* fresh) {
    const std::size_t first_output = out.fed();
    out.feed(rows);
    ScratchLease<ScoreScratch> lease;
    sort_rows(s, spec, facts, in, rows.size(), start, first_output, out, *lease);
    score_rows(s, spec, facts, in, out, *lease, fresh);
}

}  // namespace tamsel::grelt::stream
