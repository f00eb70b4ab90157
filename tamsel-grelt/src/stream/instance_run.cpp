#include "grelt/stream/instance_run.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/base/error.hpp"
#include "core/num/saturate.hpp"
#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kSqrt2 = 1.4142135623730951;

// The share of an exponential memory that T clock units have filled; NaN
// for a decay that never forgets.
double settled_fraction(const Decay& d, double t) {
    if (const auto* h = std::get_if<Halflife>(&d)) {
        if (!std::isfinite(h->value)) return kNaN;
        return 1.0 - std::exp2(-t / h->value);
    }
    const double lam = std::get<Lam>(d).value;
    if (!(lam < 1.0)) return kNaN;
    return 1.0 - std::pow(lam, t);
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

const char* const kSupportNotice =
    "the coefficient of {} is {:.2f} data and {:.2f} ridge (support_coef < 0.5): the design does not "
    "determine it -- a duplicated or constant column, or a ridge as large as the feature's variance. "
    "Predictions are unaffected in sample; the split among such columns is arbitrary and moves the "
    "moment the collinearity breaks (docs/WARMUP-AND-CONVERGENCE.md §2.2).";

const char* const kUnreachableNotice =
    "max_error_inflation = {:.3f} cannot be met: the stream is {:.0f}% settled and error_inflation is "
    "still {:.3f}, so every prediction is withheld for good. Kish's effective sample size tops out "
    "near 2.9 halflives of rows; raise the halflife so it can carry the {} coefficients, or raise "
    "max_error_inflation to at least {:.3f} to accept this much estimation noise "
    "(docs/WARMUP-AND-CONVERGENCE.md).";

}  // namespace

bool residual_kind(const ModelKind& m) { return m.info().predicts; }

bool logistic_loss(const Spec& spec) {
    return kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::logistic_loss(spec); });
}

void InstanceRun::reset() {
    if (!learner) throw Internal("internal error: entered unreachable code: a scoring instance never updates its model");
    *learner = kinds::build_model(spec, decay);
    const std::size_t width = kinds::row_width(*learner);
    st.tr = fresh_trackers(spec, width);
    st.decay_time = 0.0;
    st.pending_clock = 0.0;
    if (st.resid_win) {
        auto fresh = ResidWindow::for_spec(spec);
        if (!fresh) throw Internal("internal error: entered unreachable code: a scoring instance never updates its spread");
        st.resid_win = std::move(*fresh);
    }
}

bool InstanceRun::step_rows(std::span<const RowStep> steps, const StreamInputs& in,
                            PendingRows due, bool self_reset) {
    bool any = false;
    const char* what = learns() ? common::kInterruptedLearning : common::kInterruptedScoring;
    for (const RowStep& step : steps) {
        common::check_interrupt(in.interrupt, what);
        const bool drift = step_row(step, in, due);
        any = any || drift;
        if (drift && self_reset) reset();
    }
    finish();
    return any;
}

void InstanceRun::finish() {
    if (learner) kinds::flush_held(*learner, shards ? *shards : ShardRunner{});
}

// What the steps of one row hand on to the later ones.
struct InstanceRun::Row {
    const RowStep& step;
    std::size_t r = 0;                // the batch row the outputs go to
    std::span<const double> x{};      // the row's features
    StepResult res{};                 // the model's score of the row
    bool has_weights = false;         // the model gave per-target weights
    double settled = kNaN;            // the settled fraction before the row
    bool tabled = false;              // the model wrote its error inflation table
    bool inflation_done = false;      // ... and the row's error inflation
    std::size_t np = 0;               // the row's predicted slots
    std::size_t wt = 1;               // slots per target
    std::uint8_t reason = 0;          // why predictions were withheld; 0 when none were
    bool arrival_widths = false;      // a due row brings the conformal widths it was shown with
    double d = 1.0;                   // the row's decay factor
};

bool InstanceRun::step_row(const RowStep& step, const StreamInputs& in, PendingRows due) {
    apply_clock_flags(step);
    // A row that cannot be used leaves its outputs empty.
    if (!step.valid) return false;
    Row row{.step = step, .r = step.batch_row == RowStep::kNone ? 0 : step.batch_row};
    read_inputs(row, in, due);
    read_model_before_row(row);
    predict_then_learn(row);
    withhold_unready(row);
    use_arrival_predictions(row);
    // Only the residual trackers decay with the row.
    if (residual_kind) row.d = decay_factor(decay, step.elapsed);
    const bool drift = residual_kind && judge_residuals(row);
    write_outputs(row);
    advance_clocks(step);
    if (step.coef) write_coefficients(row);
    return drift;
}

const Model& InstanceRun::current_model() const { return learner ? *learner : scored; }

void InstanceRun::apply_clock_flags(const RowStep& step) {
    if (!(step.reset || step.session_step || step.session_changed || step.gap_break)) return;
    if (!learner)
        throw Internal("internal error: entered unreachable code: a scoring instance never updates its model");
    if (step.reset) {
        reset();
        if (st.score_pred) st.score_pred->clear();
    } else {
        if (step.session_step) kinds::session_blend(*learner);
        kinds::on_break(*learner);
    }
}

void InstanceRun::read_inputs(Row& row, const StreamInputs& in, PendingRows due) {
    sc.targets.resize(targets);
    if (row.step.is_due()) {
        const PendingRow& p = due[row.step.due_index];
        row.x = p.xs;
        for (std::size_t t = 0; t < targets; ++t) sc.targets[t] = t < p.ys.size() ? p.ys[t] : TargetEntry{};
    } else {
        const std::size_t r = row.step.stream_row;
        row.x = in.features_at(r);
        for (std::size_t t = 0; t < targets; ++t) sc.targets[t] = target_entry(in.targets[t][r]);
    }
}

void InstanceRun::read_model_before_row(Row& row) {
    const Model& cur = current_model();
    row.has_weights = kinds::target_weights(cur, sc.weights);
    row.settled = settled_fraction(decay, st.decay_time + st.pending_clock);
    row.tabled = kinds::inflation_table(cur, sc.table);
    if (spec.emit_error_inflation) row.inflation_done = kinds::error_inflation(cur, row.x, sc.inflation);
}

void InstanceRun::predict_then_learn(Row& row) {
    const RowStep& step = row.step;
    if (step.learn && !learner)
        throw Internal("internal error: entered unreachable code: a scoring instance never updates its model");
    if (!step.learn)
        row.res = kinds::predict(current_model(), row.x, sc.targets, step.elapsed);
    else if (shards && shards->shards >= 2)
        row.res = kinds::update_sharded(*learner, row.x, sc.targets, step.elapsed, step.weight, *shards);
    else
        row.res = kinds::update(*learner, row.x, sc.targets, step.elapsed, step.weight);
    sc.pred.assign(row.res.pred.begin(), row.res.pred.end());
    row.np = sc.pred.size();
    row.wt = targets == 0 ? 1 : std::max<std::size_t>(1, row.np / targets);
}

void InstanceRun::withhold_unready(Row& row) {
    const std::size_t np = row.np, wt = row.wt;
    if (spec.min_settled_frac && *spec.min_settled_frac > 0.0 && std::isfinite(row.settled) &&
        row.settled < *spec.min_settled_frac) {
        std::fill(sc.pred.begin(), sc.pred.end(), kNaN);
        row.reason = 1;
    }
    for (std::size_t t = 0; t < targets && t < min_periods.size(); ++t) {
        const double count = row.has_weights && t < sc.weights.size() ? sc.weights[t] : row.res.n_eff;
        if (min_periods[t] > count) {
            for (std::size_t i = t * wt; i < (t + 1) * wt && i < np; ++i) sc.pred[i] = kNaN;
            if (row.reason == 0) row.reason = 2;
        }
    }
    if (!row.tabled || np == 0) return;
    const double cap = spec.max_error_inflation.value_or(kSqrt2);
    if (std::isfinite(cap)) {
        for (std::size_t i = 0; i < np && i < sc.table.size(); ++i)
            if (sc.table[i] >= cap) {
                sc.pred[i] = kNaN;
                if (row.reason == 0) row.reason = 3;
            }
    }
    if (row.reason == 3 && row.settled >= 0.95) notify_unreachable_cap(cap, row.settled);
}

// A cap the stream can no longer reach is said once.
void InstanceRun::notify_unreachable_cap(double cap, double settled) {
    Trackers& tr = st.tr;
    if (tr.notified.unreachable) return;
    double largest = 0.0;
    for (double v : sc.table) largest = std::fmax(largest, v);
    tr.notified.unreachable = true;
    const std::size_t n_coef = spec.features.size() + (spec.add_intercept ? 1 : 0);
    tr.notified.say(fmt::format(fmt::runtime(kUnreachableNotice), cap, settled * 100.0, largest, n_coef, largest));
}

// Under label_delay: an arriving row queues its predictions (and the
// conformal widths shown with them); a row falling due takes them back.
void InstanceRun::use_arrival_predictions(Row& row) {
    const RowStep& step = row.step;
    const std::size_t np = row.np;
    const std::vector<Conformal>& conformal = st.tr.kept_or_none().conformal;
    const bool keeps_conformal = !conformal.empty();
    if (step.pending) {
        auto& slot = st.score_pred.get_or_make().push_slot();
        slot.assign(sc.pred.begin(), sc.pred.end());
        if (keeps_conformal)
            for (std::size_t i = 0; i < np; ++i) {
                const double q = i < conformal.size() ? conformal[i].q : kNaN;
                slot.push_back(std::isfinite(q) ? q : kNaN);
            }
    } else if (step.is_due()) {
        bool matched = false;
        if (st.score_pred && !st.score_pred->empty()) {
            const std::vector<double>& a = st.score_pred->front();
            if (a.size() == np) {
                std::copy(a.begin(), a.end(), sc.pred.begin());
                matched = true;
            } else if (keeps_conformal && a.size() == 2 * np) {
                std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(np), sc.pred.begin());
                sc.widths.assign(a.begin() + static_cast<std::ptrdiff_t>(np), a.end());
                row.arrival_widths = true;
                matched = true;
            }
            st.score_pred->pop_front();
        }
        if (!matched) std::fill(sc.pred.begin(), sc.pred.end(), kNaN);
    }
}

bool InstanceRun::judge_residuals(const Row& row) {
    compute_residuals(row);
    learn_spread(row);
    emit_residuals(row);
    const bool drift = detect_drift(row);
    track_residual_quantiles(row);
    track_autocorr(row);
    track_metrics(row);
    track_conformal(row);
    return drift;
}

// The residuals against the usable targets, and their spread: the running
// mean square, or its part inside the window.
void InstanceRun::compute_residuals(const Row& row) {
    const Trackers& tr = st.tr;
    const std::size_t np = row.np;
    sc.resid.resize(np);
    sc.sigma.assign(np, kNaN);
    sc.resid_z.assign(np, kNaN);
    for (std::size_t i = 0; i < np; ++i) {
        const std::size_t t = i / row.wt;
        const bool y_ok = t < targets && sc.targets[t].usable;
        sc.resid[i] = y_ok && std::isfinite(sc.pred[i]) ? sc.targets[t].value - sc.pred[i] : kNaN;
    }
    const std::size_t slots = std::min(np, tr.resid_w().size());
    sc.spread_lost = false;
    std::optional<double> f;
    for (std::size_t i = 0; i < slots; ++i) {
        sc.sigma[i] = spread(i, f, &sc.spread_lost);
        if (std::isfinite(sc.resid[i]) && sc.sigma[i] > 0.0) sc.resid_z[i] = sc.resid[i] / sc.sigma[i];
    }
}

// Slot i's spread as it stands: the root of the running mean square, or of
// its part inside the window; NaN without weight behind it.
double InstanceRun::spread(std::size_t i, std::optional<double>& f, bool* lost) const {
    const std::span<const double> resid_w = st.tr.resid_w(), resid_var = st.tr.resid_var();
    if (!(i < resid_w.size() && resid_w[i] > 0.0)) return kNaN;
    if (win && !win->snaps.ring.empty()) return spread_in_window(i, resid_w[i], resid_var[i], f, lost);
    return std::sqrt(std::fmax(resid_var[i], 0.0));
}

double InstanceRun::spread_in_window(std::size_t i, double w, double v, std::optional<double>& f, bool* lost) const {
    const auto& [s0, snap] = win->snaps.ring.front();
    // The decay from the oldest snapshot is alike for every slot.
    if (!f) f = decay_factor(decay, win->clock - s0);
    const double a = i < snap.w.size() ? snap.w[i] * *f : kNaN;
    const double w_in = w - a;
    if (!(std::isfinite(w_in) && w_in > w * 1e-12)) return kNaN;
    const double held = w * v;
    const double in = (held - a * snap.var[i]) / w_in;
    // The residuals inside differ, but the subtraction left their spread at
    // rounding level: rows before the window outweigh them.
    if (lost && held > 0 && in <= window::kRoundingShare * (held + a * snap.var[i]) / w_in) *lost = true;
    return std::sqrt(std::fmax(in, 0.0));
}

namespace {

// Each slot's running mean square takes the row's residual, of weight
// `weight` and decay factor d; true where a residual's square dwarfs the
// mean square held before it (window::dwarfs).
bool spread_step(std::span<double> resid_w, std::span<double> resid_var, std::span<const double> resid,
                 std::size_t slots, double weight, double d) {
    bool dwarfs = false;
    for (std::size_t i = 0; i < slots; ++i) {
        if (std::isfinite(resid[i])) {
            const double a = d * resid_w[i];
            const double W = add_clamped(weight, a);
            if (W > 0.0) {
                const double r = resid[i];
                dwarfs = dwarfs || (weight > 0.0 && a > 0.0 && window::dwarfs(r * r, resid_var[i]));
                const double v = (weight * r * r + a * resid_var[i]) / W;
                // A residual's square overflows where a model predicts past
                // 1e154, and a mean square held at the largest double
                // overflows again times a weight above 1: the mean is then
                // taken by the weights' shares, held at the largest double,
                // so that later rows bring it down again.
                resid_var[i] =
                    v <= kMaxDouble ? v : std::fmin(mean_by_shares(weight, r * r, a, resid_var[i]), kMaxDouble);
                resid_w[i] = W;
            }
        } else {
            resid_w[i] = d * resid_w[i];
        }
    }
    return dwarfs;
}

}  // namespace

// The running mean square learns the row.
void InstanceRun::learn_spread(const Row& row) {
    const RowStep& step = row.step;
    if (!step.learn) return;
    Trackers& tr = st.tr;
    const double d = row.d;
    const std::span<double> resid_w = tr.resid_w(), resid_var = tr.resid_var();
    // A window whose spread the subtraction lost to rows before it begins a
    // younger total with this row.
    if (st.resid_win && sc.spread_lost && !st.resid_win->restart) st.resid_win->restart_after(true, resid_var);
    if (st.resid_win) st.resid_win->push(resid_w, resid_var, step.elapsed, d);
    const std::size_t slots = std::min(row.np, resid_w.size());
    const bool dwarfs = spread_step(resid_w, resid_var, sc.resid, slots, step.weight, d);
    if (!st.resid_win) return;
    // The window's younger total learns the row too; a residual that dwarfs
    // the sums the newest snapshots are taken of begins one after it.
    ResidWindow& rw = *st.resid_win;
    if (rw.restart) {
        SpreadTotal& t = rw.restart->total;
        rw.restart_after(spread_step(t.w, t.var, sc.resid, std::min(slots, t.w.size()), step.weight, d), resid_var);
    } else {
        rw.restart_after(dwarfs, resid_var);
    }
}

void InstanceRun::emit_residuals(const Row& row) {
    RowOutputs& buf = out.buffers();
    if (!row.step.emit) return;
    for (std::size_t i = 0; i < row.np && i < buf.width; ++i) {
        buf.resid[buf.slot_at(k, i, row.r)] = sc.resid[i];
        if (!buf.sigma.empty()) {
            buf.sigma[buf.slot_at(k, i, row.r)] = sc.sigma[i];
            buf.resid_z[buf.slot_at(k, i, row.r)] = sc.resid_z[i];
        }
    }
}

// Page-Hinkley on the standardized absolute residuals of a learned row;
// true when any slot fires.
bool InstanceRun::detect_drift(const Row& row) {
    RowOutputs& buf = out.buffers();
    const RowStep& step = row.step;
    if (!st.tr.kept || st.tr.kept->drift.empty() || !step.learn || !(step.weight > 0.0)) return false;
    KeptTrackers& tr = *st.tr.kept;
    bool drift = false;
    for (std::size_t i = 0; i < row.np && i < tr.drift.size(); ++i) {
        if (!std::isfinite(sc.resid[i]) || !positive_finite(sc.sigma[i])) continue;
        const double x_std = std::fabs(sc.resid[i]) / sc.sigma[i];
        if (std::isinf(x_std)) continue;
        const bool fired = tr.drift[i].push(x_std);
        drift = drift || fired;
        if (step.emit && !buf.drift.empty() && i < buf.width) buf.drift[buf.slot_at(k, i, row.r)] = fired ? 1 : 0;
    }
    return drift;
}

// Quantiles of absolute residuals.
void InstanceRun::track_residual_quantiles(const Row& row) {
    RowOutputs& buf = out.buffers();
    const RowStep& step = row.step;
    if (!st.tr.kept) return;
    KeptTrackers& tr = *st.tr.kept;
    for (std::size_t i = 0; i < row.np && i < tr.resid_q.size(); ++i) {
        auto& qs = tr.resid_q[i];
        for (std::size_t q = 0; q < qs.size(); ++q) {
            if (step.emit && q < buf.quantiles && i < buf.width)
                buf.resid_q[buf.resid_q_at(k, q, i, row.r)] = qs[q].count > 4 ? qs[q].estimate() : kNaN;
            if (step.learn && step.weight > 0.0 && std::isfinite(sc.resid[i])) qs[q].push(std::fabs(sc.resid[i]));
        }
    }
}

void InstanceRun::track_autocorr(const Row& row) {
    RowOutputs& buf = out.buffers();
    const RowStep& step = row.step;
    if (!st.tr.kept) return;
    KeptTrackers& tr = *st.tr.kept;
    for (std::size_t i = 0; i < row.np && i < tr.autocorr.size(); ++i) {
        if (step.emit && i < buf.width) buf.autocorr[buf.slot_at(k, i, row.r)] = tr.autocorr[i].autocorr();
        if (step.learn && step.weight > 0.0 && std::isfinite(sc.resid[i])) tr.autocorr[i].push(sc.resid[i], row.d);
    }
}

// Correlation, R² and hit rate of the predictions against the targets.
void InstanceRun::track_metrics(const Row& row) {
    RowOutputs& buf = out.buffers();
    const RowStep& step = row.step;
    if (!st.tr.kept) return;
    KeptTrackers& tr = *st.tr.kept;
    const std::size_t r = row.r;
    for (std::size_t i = 0; i < row.np && i < tr.metrics.size(); ++i) {
        SlotMetrics& sm = tr.metrics[i];
        if (step.emit && i < buf.width) {
            const auto& c = sm.joint.c;
            const double c00 = c.size() > 0 ? c[0] : kNaN, c01 = c.size() > 1 ? c[1] : kNaN,
                         c11 = c.size() > 3 ? c[3] : kNaN;
            const double den = std::sqrt(std::fmax(c00, 0.0)) * std::sqrt(std::fmax(c11, 0.0));
            buf.metrics[buf.triple_at(k, 0, i, r)] = den > 0.0 ? std::clamp(c01 / den, -1.0, 1.0) : kNaN;
            buf.metrics[buf.triple_at(k, 1, i, r)] = c11 > 0.0 ? 1.0 - sm.mse / std::fmax(c11, 0.0) : kNaN;
            buf.metrics[buf.triple_at(k, 2, i, r)] = sm.hit_w > 0.0 ? sm.hits : kNaN;
        }
        if (step.learn) {
            const std::size_t t = i / row.wt;
            const double y = t < targets && sc.targets[t].usable ? sc.targets[t].value : kNaN;
            const auto& te = spec.targets.entries;
            const double base = t < te.size() && te[t].relative_to && te[t].relative == Relative::ratio ? 1.0 : 0.0;
            ewcov::pair_push(sm, logistic, sc.pred[i], y, row.d, step.weight, base, sc.pair);
        }
    }
}

// Conformal intervals: shown before the row, then updated with it.
void InstanceRun::track_conformal(const Row& row) {
    RowOutputs& buf = out.buffers();
    const RowStep& step = row.step;
    if (!st.tr.kept) return;
    KeptTrackers& tr = *st.tr.kept;
    const std::size_t r = row.r;
    // The spread has learned the row: the next row is shown with it.
    std::optional<double> f;  // the window's decay, read once
    for (std::size_t i = 0; i < row.np && i < tr.conformal.size(); ++i) {
        Conformal& cf = tr.conformal[i];
        if (step.emit && i < buf.width) {
            const double q = std::isfinite(cf.q) ? cf.q : kNaN;
            buf.conformal[buf.triple_at(k, 0, i, r)] = sc.pred[i] - q;
            buf.conformal[buf.triple_at(k, 1, i, r)] = sc.pred[i] + q;
            buf.conformal[buf.triple_at(k, 2, i, r)] = cf.cov_w > 0.0 ? cf.cov : kNaN;
        }
        if (step.learn) {
            std::optional<double> shown;
            if (row.arrival_widths && i < sc.widths.size()) shown = sc.widths[i];
            cf.update(sc.resid[i], sc.sigma[i], spread(i, f), row.d, step.weight, shown);
        }
    }
}

void InstanceRun::write_outputs(const Row& row) {
    RowOutputs& buf = out.buffers();
    if (!row.step.emit) return;
    const std::size_t np = row.np, r = row.r;
    for (std::size_t i = 0; i < np && i < buf.width; ++i) buf.pred[buf.slot_at(k, i, r)] = sc.pred[i];
    buf.n_eff[buf.instance_at(k, r)] = row.res.n_eff;
    buf.settled[buf.instance_at(k, r)] = row.settled;
    buf.reason[buf.instance_at(k, r)] = row.reason;
    if (row.inflation_done && np > 0 && !buf.inflation.empty())
        for (std::size_t i = 0; i < np && i < sc.inflation.size() && i < buf.width; ++i)
            buf.inflation[buf.slot_at(k, i, r)] = sc.inflation[i];
    const auto& lam = row.res.lam_selected;
    if (lam && !lam->empty() && !buf.lam_selected.empty())
        for (std::size_t t = 0; t < targets && t < lam->size(); ++t)
            buf.lam_selected[buf.target_at(k, t, targets, r)] = (*lam)[t];
}

// The clock units learned across, and those of the rows waiting for a label.
void InstanceRun::advance_clocks(const RowStep& step) {
    if (step.learn) st.decay_time = add_clamped(st.decay_time, step.elapsed);
    if (step.pending) st.pending_clock = add_clamped(st.pending_clock, step.elapsed);
    // Below 0 after a drift reset zeroed it with rows queued: held finite.
    if (step.is_due()) st.pending_clock = std::fmax(st.pending_clock - step.elapsed, -kMaxDouble);
}

// The coefficients after the row, and their support, with the notice of a
// coefficient the design does not determine, said once.
void InstanceRun::write_coefficients(const Row& row) {
    Trackers& tr = st.tr;
    const Model& now = current_model();
    // The lists are made in this thread's own lists, then copied into the
    // row's place, whose room a warm run reuses.
    static thread_local std::vector<double> flat;
    if (kinds::coef_flat(now, flat)) out.set_list(false, k, row.r, flat);
    const std::span<const std::vector<double>> support = kinds::coef_support(now);
    if (support.empty()) return;
    const std::size_t p = spec.features.size() + (spec.add_intercept ? 1 : 0);
    kinds::flat_rows(support, flat);
    if (row.reason == 0 && !tr.notified.support) {
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < flat.size(); ++i)
            if (std::isfinite(flat[i]) && (!at || flat[i] < flat[*at])) at = i;
        if (at && flat[*at] < 0.5) {
            tr.notified.support = true;
            const std::size_t pos = p == 0 ? 0 : *at % p;
            const std::size_t c = spec.add_intercept ? 1 : 0;
            const std::string name = pos >= c && pos - c < spec.features.size() ? spec.features[pos - c] : "?";
            tr.notified.say(fmt::format(fmt::runtime(kSupportNotice), name, flat[*at], 1.0 - flat[*at]));
        }
    }
    out.set_list(true, k, row.r, flat);
}

}  // namespace tamsel::grelt
