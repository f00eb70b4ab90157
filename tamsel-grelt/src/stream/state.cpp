#include "grelt/stream/state.hpp"

#include <algorithm>
#include <span>
#include <string>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/codec/made_range.hpp"
#include "core/codec/setting_difference.hpp"
#include "core/ewcov.hpp"
#include "core/num/saturate.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/window_budget.hpp"

namespace tamsel::grelt {

namespace {

// The saved list of one tracker kind, one entry per instance, or the empty
// list when the spec keeps none.
template <class T>
std::vector<std::vector<T>> per_instance(const Stream& s, bool kept, std::vector<T> KeptTrackers::*list) {
    std::vector<std::vector<T>> out;
    if (!kept) return out;
    for (const ModelInstance& m : s.instances) out.push_back(m.st.tr.kept_or_none().*list);
    return out;
}

[[noreturn]] void misfit(const char* what) {
    throw Refusal(std::string("saved state's ") + what + " do not fit this spec");
}

// Whether a saved per-instance list is to be taken: an empty one is a list
// the writer left out (or the spec keeps none of) and leaves the fresh
// entries; any other length than `expected` would drop or invent entries,
// and is refused.
template <class T>
bool listed(const std::vector<T>& saved, std::size_t expected, const char* what) {
    if (saved.empty()) return false;
    if (saved.size() != expected) misfit(what);
    return true;
}

// One tracker kind taken from the saved state, one entry per instance when
// the spec keeps it; each instance must have the fresh slot count (and
// `fits` must accept every tracker). An empty list keeps the fresh trackers.
template <class T, class Fits>
void take_trackers(Stream& s, const std::vector<std::vector<T>>& saved, std::vector<T> KeptTrackers::*list,
                   bool kept, const char* what, Fits fits) {
    if (!listed(saved, kept ? s.instances.size() : 0, what)) return;
    for (std::size_t k = 0; k < saved.size(); ++k) {
        const auto& fresh = s.instances[k].st.tr.kept_or_none().*list;
        if (saved[k].size() != fresh.size()) misfit(what);
        for (std::size_t i = 0; i < saved[k].size(); ++i)
            if (!fits(saved[k][i], fresh[i])) misfit(what);
    }
    for (std::size_t k = 0; k < saved.size(); ++k) s.instances[k].st.tr.kept.get_or_make().*list = saved[k];
}

// A metrics pair's joint moments: two columns, every row folded in.
bool two_columns(const EwCov& j) { return ewcov::fits_unblocked(j, 2) && j.m_lo.size() <= 2; }

}  // namespace

const RowOutputs& RowShapes::of(std::uint64_t instances, std::uint64_t width) {
    if (!last_ || instances != instances_ || width != width_) {
        last_ = RowOutputs::make_unset(spec_, instances, width, 1);
        instances_ = instances;
        width_ = width;
    }
    return *last_;
}

StreamState to_state(const Stream& s, const StreamFacts& facts, RowShapes& shapes) {
    StreamState out = checked_parts(s, facts);
    for (const ModelInstance& m : s.instances) out.models.push_back(kinds::to_state(m.model));
    for (const ModelInstance& m : s.instances) {
        const InstanceState& st = m.st;
        const std::span<const double> var = st.tr.resid_var(), w = st.tr.resid_w();
        out.resid_var.emplace_back(var.begin(), var.end());
        out.resid_w.emplace_back(w.begin(), w.end());
        if (facts.label_delay) out.pending_clock.push_back(st.pending_clock);
        out.notified.push_back({st.tr.notified.support, st.tr.notified.unreachable});
        auto& queued = out.score_pred.emplace_back();
        if (st.score_pred) queued.assign(st.score_pred->begin(), st.score_pred->end());
    }
    if (s.last_row.held()) out.last_row = s.last_row.saved(shapes.of(s));
    out.summary = s.summary;
    out.last_session = s.last_session.optional();
    // The writers leave out what holds nothing.
    bool any_queue = false;
    for (const auto& q : out.score_pred) any_queue = any_queue || !q.empty();
    if (!any_queue) out.score_pred.clear();
    return out;
}

StreamState checked_parts(const Stream& s, const StreamFacts& facts) {
    StreamState out;
    out.clock = s.clock;
    out.rows_seen = s.rows_seen;
    bool any_window = false;
    for (const ModelInstance& m : s.instances) {
        const InstanceState& st = m.st;
        out.decay_time.push_back(st.decay_time);
        out.resid_win.push_back(st.resid_win ? std::optional<ResidWindow>(*st.resid_win) : std::nullopt);
        any_window = any_window || st.resid_win;
    }
    if (!any_window) out.resid_win.clear();  // as the writers leave it out
    const Keeps& keeps = facts.keeps;
    out.drift = per_instance(s, keeps.drift, &KeptTrackers::drift);
    out.resid_q = per_instance(s, keeps.resid_q, &KeptTrackers::resid_q);
    out.autocorr = per_instance(s, keeps.autocorr, &KeptTrackers::autocorr);
    out.metrics = per_instance(s, keeps.metrics, &KeptTrackers::metrics);
    out.conformal = per_instance(s, keeps.conformal, &KeptTrackers::conformal);
    if (s.pending) out.pending.assign(s.pending->begin(), s.pending->end());
    return out;
}

namespace {

// A saved setting that is not the one the spec builds, or a value outside
// the range the spec makes it in: the group, the instance where the value is
// one's (a stream-wide one names none), the value and what the spec builds
// or makes.
[[noreturn]] void foreign_setting(const Spec& spec, const common::GroupKey& key, const std::string* label,
                                  const codec::SettingDifference& d) {
    const std::string instance = label ? ": model instance " + text::quoted(*label) : std::string();
    const std::string spec_holds = d.made ? fmt::format("makes {} {}", d.built_name, d.built)
                                          : fmt::format("builds {} = {}", d.built_name, d.built);
    throw Refusal(fmt::format(
        "saved group {} of spec {}{} holds {} = {}, where the spec {}; a saved file cannot change what its spec "
        "runs",
        key.quoted(), text::quoted(spec.name), instance, d.read_name, d.read, spec_holds));
}

// The models, each checked against the fresh one's shape, settings and made
// values, and held to the spec's window budget at once.
void restore_models(Stream& s, const Spec& spec, const StreamFacts& facts, const common::GroupKey& key,
                    const StreamState& saved, const StreamSeen& seen) {
    const std::size_t I = s.instances.size();
    if (saved.models.size() != I) throw Refusal("saved state has a different number of model instances");
    for (std::size_t k = 0; k < I; ++k) {
        Model restored = kinds::restore(saved.models[k]);
        const Model& fresh = s.instances[k].model;
        if (!kinds::same_shape(restored, fresh))
            throw Refusal("saved state's model " + facts.labels.at(k) + " is not this spec's shape");
        // The spec's settings alone run: the restored model takes the fresh
        // model's configuration block, as the groups a chunk makes hold it,
        // and a file that holds another setting, in the configuration or
        // beside it, or a value the code could not have made, is refused.
        // The model is checked as its restore made it, which may normalise
        // what the file held, and as it will run; the window budget comes
        // after, since it moves a setting by its own rule.
        const bool shared = restored.share_config(fresh);
        if (const auto d = kinds::first_foreign_value(restored, fresh, seen))
            foreign_setting(spec, key, &facts.labels.at(k), *d);
        if (!shared) throw Internal("internal error: a saved configuration differs from its spec's in no setting");
        s.instances[k].model = std::move(restored);
        kinds::enforce_window_budget(s.instances[k].model, spec_window_budget(spec));
    }
}

// What the saved stream keeps beside its models (its clock, trackers,
// queue, residual windows, last row and summary), walked where the file put
// it: the restore takes these parts as read, so they are checked as they
// will run. Its settings are held to those of the spec's fresh stream, and
// every number to the domain the code keeps it in.
void check_own_parts(const Spec& spec, const StreamFacts& facts, const common::GroupKey& key,
                     const StreamState& saved, const StreamState& built, const StreamSeen& seen) {
    std::optional<codec::SettingDifference> d = codec::first_setting_difference(saved, built, seen);
    if (!d) d = codec::first_unmade(saved, seen);
    if (d) foreign_setting(spec, key, d->instance ? &facts.labels.at(*d->instance) : nullptr, *d);
}

// Each instance's decay time, notice flags, residual variances (both lists
// or neither) and residual window (every snapshot one value per slot).
void restore_instance_states(Stream& s, const StreamState& saved) {
    const std::size_t I = s.instances.size();
    if (listed(saved.decay_time, I, "decay times"))
        for (std::size_t k = 0; k < I; ++k) s.instances[k].st.decay_time = saved.decay_time[k];
    if (listed(saved.notified, I, "notice flags"))
        for (std::size_t k = 0; k < I; ++k) {
            s.instances[k].st.tr.notified.support = saved.notified[k].support;
            s.instances[k].st.tr.notified.unreachable = saved.notified[k].unreachable;
        }
    const bool variances = listed(saved.resid_var, I, "residual variances");
    if (variances != listed(saved.resid_w, I, "residual variances")) misfit("residual variances");
    if (variances) {
        for (std::size_t k = 0; k < I; ++k)
            if (saved.resid_var[k].size() != s.instances[k].st.tr.resid_var().size() ||
                saved.resid_w[k].size() != s.instances[k].st.tr.resid_w().size())
                misfit("residual variances");
        for (std::size_t k = 0; k < I; ++k) {
            Trackers& tr = s.instances[k].st.tr;
            std::ranges::copy(saved.resid_var[k], tr.resid_var().begin());
            std::ranges::copy(saved.resid_w[k], tr.resid_w().begin());
        }
    }
    const std::size_t windows = listed(saved.resid_win, I, "residual windows") ? I : 0;
    for (std::size_t k = 0; k < windows; ++k) {
        if (!saved.resid_win[k] || !s.instances[k].st.resid_win) continue;
        if (!saved.resid_win[k]->fits(s.instances[k].st.tr.resid_var().size()))
            throw Refusal("saved state's residual window does not fit this spec");
        // Armed once checked, as the models' windows are.
        ResidWindow w = *saved.resid_win[k];
        w.account = s.instances[k].st.resid_win->account;
        s.instances[k].st.resid_win = std::move(w);
    }
}

// The residual windows take the spec's budget, which may thin them.
void arm_resid_windows(Stream& s) {
    for (ModelInstance& m : s.instances)
        if (m.st.resid_win)
            m.st.resid_win->rearm(m.st.resid_win->account.budget, m.st.tr.resid_w(), m.st.tr.resid_var());
}

// The optional trackers the spec keeps.
void restore_optional_trackers(Stream& s, const Keeps& keeps, const StreamState& saved) {
    const auto any = [](const auto&, const auto&) { return true; };
    take_trackers(s, saved.drift, &KeptTrackers::drift, keeps.drift, "drift detectors", any);
    take_trackers(s, saved.resid_q, &KeptTrackers::resid_q, keeps.resid_q, "residual quantiles",
                  [](const std::vector<P2Quantile>& a, const std::vector<P2Quantile>& b) { return a.size() == b.size(); });
    take_trackers(s, saved.autocorr, &KeptTrackers::autocorr, keeps.autocorr, "autocorrelations",
                  [](const EwAutoCorr& a, const EwAutoCorr& b) { return a.lag == b.lag && a.buf.size() <= a.lag + 1; });
    take_trackers(s, saved.metrics, &KeptTrackers::metrics, keeps.metrics, "metrics",
                  [](const SlotMetrics& a, const SlotMetrics&) { return two_columns(a.joint); });
    take_trackers(s, saved.conformal, &KeptTrackers::conformal, keeps.conformal, "conformal intervals", any);
}

// The rows waiting for a delayed label, each instance's clock time queued
// (saved, or the queued rows' time), and the arrival predictions of the
// rows still queued.
void restore_queue(Stream& s, const Spec& spec, const StreamFacts& facts, const StreamState& saved) {
    // Only a spec with label_delay queues rows: elsewhere nothing would ever
    // release them, and their clock time would hold the stream back.
    const std::size_t I = facts.label_delay ? s.instances.size() : 0;
    if (!facts.label_delay && !saved.pending.empty()) misfit("pending rows");
    // Each row's wait and values are held to what the code queues when
    // the stream's own parts are checked.
    for (const PendingRow& p : saved.pending)
        if (p.xs.size() != spec.features.size() || p.ys.size() != spec.targets.size())
            throw Refusal("saved state's pending rows do not fit this spec");
    for (const PendingRow& p : saved.pending) s.pending.get_or_make().push_back(p);
    if (listed(saved.pending_clock, I, "pending clock times")) {
        for (std::size_t k = 0; k < I; ++k) s.instances[k].st.pending_clock = saved.pending_clock[k];
    } else {
        double sum = 0.0;
        for (const PendingRow& p : saved.pending) sum = add_clamped(sum, p.d_clock);
        for (std::size_t k = 0; k < I; ++k) s.instances[k].st.pending_clock = sum;
    }
    const std::size_t queues = listed(saved.score_pred, I, "arrival predictions") ? I : 0;
    for (std::size_t k = 0; k < queues; ++k) {
        const auto& q = saved.score_pred[k];
        const std::size_t keep = std::min(q.size(), saved.pending.size());
        if (keep == 0) continue;  // no box for an empty queue
        auto& kept = s.instances[k].st.score_pred.get_or_make();
        for (std::size_t j = q.size() - keep; j < q.size(); ++j) kept.push_back(q[j]);
    }
}

// The last session, the last learned row and the data summary, each checked
// against the spec.
void restore_last(Stream& s, const Spec& spec, const StreamState& saved) {
    s.last_session = saved.last_session;
    if (saved.last_row) {
        (void)saved.last_row->restore(spec, s.instances.size(), s.max_row_width(), 0);
        s.last_row = LiveLastRow::of(*saved.last_row);
    }
    if (saved.summary) {
        saved.summary->check(spec, saved.rows_seen);
        s.summary = saved.summary;
    } else {
        s.summary.reset();
    }
}

}  // namespace

// A fresh stream of the spec takes the saved parts one by one; the first
// that does not fit the spec refuses the whole.
Stream restore_stream(const Spec& spec, const StreamFacts& facts, const common::GroupKey& key, const Stream& fresh,
                      const StreamState& built, const StreamState& saved) {
    StreamSeen seen;
    seen.rows = saved.rows_seen;
    seen.budget = spec_window_budget(spec);
    seen.label_delay = facts.label_delay;
    seen.max_step = facts.rules.max_dclock;
    seen.max_weight = spec.weight ? kMaxUsable : 1.0;
    Stream s = fresh;
    restore_models(s, spec, facts, key, saved, seen);
    s.clock = saved.clock;
    s.rows_seen = saved.rows_seen;
    restore_instance_states(s, saved);
    restore_optional_trackers(s, facts.keeps, saved);
    restore_queue(s, spec, facts, saved);
    restore_last(s, spec, saved);
    check_own_parts(spec, facts, key, saved, built, seen);
    arm_resid_windows(s);
    return s;
}

}  // namespace tamsel::grelt
