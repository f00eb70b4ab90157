/*
 * Keeps decayed weights, means, variances and co-moments for each (target, feature) pair, one row
 * at a time. A row passes through `update`: the window snapshots the old moments, the lags and
 * bins take the row, then `step_target` moves a target's side and hands its shares to `fold_pair`
 * for each feature. Pair lists are target-major, so target t's feature f sits at t × nf + f
 * everywhere. A window is read by subtracting its oldest snapshot, and a younger total replaces
 * the model's when that subtraction would lose precision. Built and restored models are both held
 * to their sizes before they take rows.
 */
#include "core/marginal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/compensated.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/float_text.hpp"

namespace tamsel {

namespace {

// A row is counted when its weight is above this share of the decayed old weight.
constexpr double kCountedShare = 1e-12;

// Looks for a neighbouring pair that fails to rise, so equal values fail too: {1, 3, 3} is
// refused, while an empty or one-entry list passes.
bool strictly_increasing(std::span<const std::uint64_t> v) {
    return std::adjacent_find(v.begin(), v.end(), [](std::uint64_t a, std::uint64_t b) { return !(b > a); }) ==
           v.end();
}

// The lag rules a model is built under, first failure first.
std::optional<std::string> lag_rule(const MarginalCfg& c) {
    // The first lag alone is tested for zero, because the rise tested next puts the later ones
    // above it. `lag_size_rule` relies on the same order when it takes the last lag as the
    // largest.
    if (c.lags.empty()) return std::nullopt;
    if (c.lags.front() == 0) return "marginal: lags must be >= 1 (lag 0 is the pair itself)";
    if (!strictly_increasing(c.lags)) return "marginal: lags must be strictly increasing";
    if (c.cross_lags) {
        // Cross lags that are present but empty pass here, and absent ones are not looked at.
        if (!strictly_increasing(*c.cross_lags)) return "marginal: cross_lags must be strictly increasing";
        for (std::uint64_t l : *c.cross_lags)
            if (std::find(c.lags.begin(), c.lags.end(), l) == c.lags.end())
                return fmt::format(
                    "marginal: cross_lags must each be one of lags, and {} is not: a cross term reads the ring "
                    "`lags` keeps",
                    l);
    }
    return std::nullopt;
}

// Values the lags may hold: the bins' default budget, which is what one
// group's model is held to, in doubles.
constexpr std::uint64_t kLagValues = static_cast<std::uint64_t>(BinCfg::kDefaultBudgetMib) * 1048576 / 8;

// The sizes the lags ask past what one model can hold: the ring of the
// largest lag's rows, and a co-moment per pair and lag; none when they fit.
std::optional<std::string> lag_size_rule(const MarginalCfg& c) {
    // The bound `kLagValues` is 256 × 1048576 / 8 = 33554432 doubles. With 10 features and 2
    // targets, a ring row counts 12 values and each lag 20 pairs.
    if (!c.lags.empty()) {
        std::uint64_t row = 0;
        // Saturates instead of wrapping, so a feature count near the top of the range reads as too
        // large and not as a small row.
        if (__builtin_add_overflow(c.n_features, c.n_targets, &row)) row = UINT64_MAX;
        if (auto msg = count_refusal("marginal: lags", c.lags.back(), row,
                                     counted(c.n_features, "feature") + " and " + counted(c.n_targets, "target"),
                                     "the ring of the last rows, the largest lag's rows of every feature and target, "
                                     "cannot be held in memory past that",
                                     kMaxCount, kLagValues))
            return msg;
        // Counted apart from the ring: one far lag makes a long ring with few co-moments, and many
        // near lags do the reverse.
        const std::uint64_t pairs = saturating_product(c.n_features, c.n_targets);
        return count_refusal("marginal: number of lags", c.lags.size(), pairs,
                             counted(pairs, "(target, feature) pair"),
                             "co-moments per pair and lag cannot be held in memory past that", kMaxCount, kLagValues);
    }
    return std::nullopt;
}

// Pair moments of one pair for a row: the target step's shares o and u and
// deviation dy, and the feature's value.
inline void fold_pair(const TargetStep& s, double xf, double& mx, double& lo, double& sxx, double& sxy) noexcept {
    // Taken against the mean before the row, as `s.dy` is, so the mean may only move after both
    // second moments have used it. The low part goes off separately to keep the digits the high
    // part cannot hold.
    const double dx = xf - mx - lo;
    const double oudx = s.o * s.u * dx;
    // Folds a weighted variance, not a sum: the old one keeps share o and the row adds o × u ×
    // dx². With o = 0.6, u = 0.4, dx = 5 and an old sxx of 10, the new one is 6 + 6 = 12.
    sxx = dx * oudx + sxx * s.o;
    sxy = oudx * s.dy + sxy * s.o;
    if (s.u > 0) compensated_add(mx, lo, s.u * dx);
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("marginal: the state has the wrong shape"); }

// Shape checks on a restored state end here in a StateError, whereas a bad configuration given to
// the constructor is a Refusal.
void need(bool holds) {
    if (!holds) wrong_shape();
}

// a × b, refused as the wrong shape when it cannot be counted.
std::size_t product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    // The product must also fit as a byte count of doubles, since it is compared with, and used
    // as, the length of such lists.
    need(!__builtin_mul_overflow(a, b, &n) && n <= std::numeric_limits<std::size_t>::max() / sizeof(double));
    return static_cast<std::size_t>(n);
}

// Tests the outer count as well as each inner length; no lists at all pass when `count` is zero.
template <class L>
bool each_sized(const std::vector<L>& lists, std::size_t count, std::size_t len) {
    if (lists.size() != count) return false;
    return std::all_of(lists.begin(), lists.end(), [&](const L& l) { return l.size() == len; });
}

// The lag record must be present exactly when the configuration names lags, and must repeat its
// sizes and lag lists, because the steps index by the record's own copy.
void check_lags(const MarginalState& m, std::size_t pairs) {
    const MarginalCfg& c = *m.cfg;
    if (!m.lag) {
        need(c.lags.empty());
        return;
    }
    const MarginalLags& l = *m.lag;
    // A lag of 0 would read one row past the ring.
    need(!c.lags.empty() && !lag_rule(c));
    need(l.p == c.n_features && l.t == c.n_targets && l.lags == c.lags && l.cross_lags == c.cross_lags);
    const auto nt = static_cast<std::size_t>(c.n_targets);
    const std::size_t cross = marglag::cross_entries(l);
    need(each_sized(l.cyy, l.lags.size(), nt) && each_sized(l.cxx, l.lags.size(), pairs) &&
         each_sized(l.cxy, cross, pairs) && each_sized(l.cyx, cross, pairs));
    // The ring may be shorter than the largest lag while it still fills, but never longer.
    // `back()` is valid here because the lags were found non-empty and equal to the
    // configuration's above.
    need(l.ring_x.size() == l.ring_y.size() && l.ring_x.size() <= l.lags.back());
    for (const auto& row : l.ring_x) need(row.size() == c.n_features);
    for (const auto& row : l.ring_y) need(row.size() == nt);
}

// Bins may be restored in either phase: with rows still held and no histogram, or with a histogram
// whose lists must then agree with its offsets.
void check_bins(const MarginalState& m) {
    const MarginalCfg& c = *m.cfg;
    need(m.bins.has_value() == c.bins.has_value());
    if (!m.bins) return;
    for (const HeldRow& r : m.bins->held) need(r.x.size() == c.n_features && r.y.size() == c.n_targets);
    if (!m.bins->hist) return;
    const MarginalBins& h = *m.bins->hist;
    need(h.p == c.n_features && h.n_targets == c.n_targets && h.edges.size() == h.p && h.off.size() == h.p + 1 &&
         h.off.front() == 0);
    for (std::size_t f = 0; f < h.edges.size(); ++f) {
        std::uint64_t next = 0;
        // Each feature owns one bin more than it has edges. Edge counts of 3 and 2 must give
        // offsets 0, 4 and 7, and two targets then need 14 entries in each bin list.
        need(!__builtin_add_overflow(h.off[f], h.edges[f].size() + 1, &next) && h.off[f + 1] == next);
    }
    const std::size_t n = product(h.n_targets, h.off.back());
    // Low parts may be absent from a saved histogram, so an empty list is accepted beside a full
    // one.
    need(h.w.size() == n && h.mean.size() == n && h.m2.size() == n && (h.mean_lo.empty() || h.mean_lo.size() == n));
}

// Window lists are later read by the model's own indices, so a short one in any snapshot would be
// read past its end.
void check_window(const MarginalState& m, std::size_t pairs) {
    need(m.win.has_value() == m.cfg->window.has_value());
    if (!m.win) return;
    const auto nt = static_cast<std::size_t>(m.cfg->n_targets);
    // The pair reader subtracts the oldest snapshot entry by entry.
    for (const auto& [time, s] : m.win->snaps.ring)
        need(s.wt.size() == nt && s.qt.size() == nt && s.my.size() == nt && s.syy.size() == nt &&
             s.mx.size() == pairs && s.sxx.size() == pairs && s.sxy.size() == pairs);
    // A younger total learns every entry, and replaces the model's.
    need(window::restart_fits(*m.win));
    if (const auto& r = m.win->restart) {
        const MarginalTotal& t = r->total;
        need(t.wt.size() == nt && t.qt.size() == nt && t.my.size() == nt && t.syy.size() == nt &&
             t.my_lo.size() == nt && t.mx.size() == pairs && t.sxx.size() == pairs && t.sxy.size() == pairs &&
             t.mx_lo.size() == pairs);
    }
}

}  // namespace

// Eight bytes for each list entry and eight on top. With 2 targets and 3 features, row counts
// included, that is 4 × 2 + 3 × 6 + 2 = 28 entries and 232 bytes.
std::uint64_t snapshot_bytes(const MarginalMoments& s) {
    const std::uint64_t n = s.wt.size() + s.qt.size() + s.my.size() + s.syy.size() + s.mx.size() + s.sxx.size() +
                            s.sxy.size() + (s.rows ? s.rows->size() : 0);
    return 8 * n + 8;
}

// Returns the message of the first broken rule, so the order decides which one a caller sees. The
// size rule stands last because it needs lags already known to rise.
std::optional<std::string> MarginalCfg::check() const {
    if (n_features == 0) return "marginal: at least one feature is required";
    if (n_targets == 0) return "marginal: at least one target is required";
    if (min_periods.size() != n_targets)
        return fmt::format("marginal: min_periods has {} entries for {} targets", min_periods.size(), n_targets);
    // Written as a negated comparison so that NaN is refused along with negative values.
    for (double m : min_periods)
        if (!(m >= 0)) return fmt::format("marginal: min_periods must be >= 0, got {}", float_text(m));
    if (lags.empty() && serial_rule)
        return "marginal: serial_rule needs `lags`; the correction is built from the autocorrelations at those lags";
    if (lags.empty() && cross_lags)
        return "marginal: cross_lags needs `lags`; it names which of them keep the cross terms";
    if (!window && window_every) return "marginal: window_every needs `window`";
    if (!lags.empty() && window)
        return "marginal: window and lags cannot be combined. The lag ring keeps no snapshot, so a windowed lagcorr "
               "would divide the whole history's lagged co-moment by the window's variances. Use one or the other.";
    if (bins)
        if (auto msg = bins->check(n_features, n_targets)) return msg;
    if (bins && window)
        return "marginal: bins and window cannot be combined. A window subtracts an old snapshot of the "
               "accumulators, and a snapshot of the histogram is bins times the size of one -- too large to keep "
               "per snapshot. Use one or the other.";
    if (auto msg = lag_rule(*this)) return msg;
    if (window && !(std::isfinite(*window) && *window > 0))
        return fmt::format("window must be > 0 (got {})", float_text(*window));
    if (window && window_every && *window_every == 0) return "window_every must be >= 1";
    return lag_size_rule(*this);
}

// The configuration is checked before anything is sized from it, so a refused one allocates no
// rings, bins or moment lists.
Marginal::Marginal(MarginalCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
    const std::size_t pairs = checked_count(static_cast<std::size_t>(cfg->n_features), nt, "marginal");
    if (!cfg->lags.empty()) lag = marglag::make(cfg->n_features, cfg->n_targets, cfg->lags, cfg->cross_lags);
    if (cfg->window) win = window::make<MarginalMoments>(*cfg->window, cfg->window_every.value_or(1));
    if (cfg->bins) {
        Binned b;
        // Given edges make the histogram at once; without them it stays absent, and
        // `margbins::step` holds rows until there are enough to learn from.
        if (cfg->bins->edges) b.hist = margbins::from_edges(cfg->n_features, cfg->n_targets, *cfg->bins->edges);
        bins = std::move(b);
    }
    wt.assign(nt, 0.0);
    qt.assign(nt, 0.0);
    my.assign(nt, 0.0);
    syy.assign(nt, 0.0);
    my_lo.assign(nt, 0.0);
    rows_t.assign(nt, 0);
    mx.assign(pairs, 0.0);
    sxx.assign(pairs, 0.0);
    sxy.assign(pairs, 0.0);
    mx_lo.assign(pairs, 0.0);
    // The runs pin a window's constant columns; without one they are off.
    if (cfg->window) {
        // Feature runs are kept per pair, not per feature: a row where one target is missing does
        // not count for that target, so the same feature can have different runs under different
        // targets.
        x_runs = runs::fresh(pairs);
        y_runs = runs::fresh(nt);
    } else {
        runs::switch_off(x_runs);
        runs::switch_off(y_runs);
    }
    size_buffers();
}

// Makes what a saved record does not carry, so both the constructor and `restore_record` must call
// it before the first row.
void Marginal::size_buffers() {
    if (win && !win_account_) win_account_.emplace();
    if (bins && bins->hist) bins->hist->located.reserve(bins->hist->edges.size());
}

// A row of the wrong width is a caller's error, hence Internal. The loops behind it index x and y
// without testing their sizes.
void Marginal::check_row(std::span<const double> x, std::span<const TargetEntry> y) const {
    if (x.size() != cfg->n_features || y.size() != cfg->n_targets)
        throw Internal(fmt::format("marginal: a row of {} features and {} targets for a model of {} and {}",
                                   x.size(), y.size(), cfg->n_features, cfg->n_targets));
}

// The weight inside the window: the total less the oldest snapshot, decayed from its time to now.
// A total of 10 and a snapshot of 8 that has since halved leave 6.
double Marginal::n_eff() const {
    if (!win || win->snaps.ring.empty()) return w_sum;
    const auto& [t0, oldest] = win->snaps.ring.front();
    if (oldest.w_sum == 0) return w_sum;
    const double v = w_sum - oldest.w_sum * decay_factor(cfg->decay, win->clock - t0);
    // What is left at or below a 1e-12 share of the total is rounding of the subtraction, and
    // counts as no weight.
    return std::isfinite(v) && v > w_sum * 1e-12 ? v : 0.0;
}

// The row is not looked at: this model gives no prediction, only its effective weight.
StepResult Marginal::predict(std::span<const double>, std::span<const TargetEntry>, double) const {
    return {{}, std::nullopt, n_eff()};
}

// Lists of another length, as a restored state may bring, are refilled before a row is folded.
// Zero low parts leave a mean at its high part; row counts start again from zero.
void Marginal::ensure_shapes() {
    if (mx_lo.size() != mx.size()) mx_lo.assign(mx.size(), 0.0);
    if (my_lo.size() != my.size()) my_lo.assign(my.size(), 0.0);
    if (rows_t.size() != cfg->n_targets) rows_t.assign(static_cast<std::size_t>(cfg->n_targets), 0);
}

// Runs that do not match the pairs are started afresh instead of resized, since their entries
// could not be matched to pairs. Runs switched off stay off.
void Marginal::prepare_runs() {
    const std::size_t pairs = mx.size();
    if (!x_runs.off && (x_runs.x().size() != pairs || x_runs.start().size() != pairs)) x_runs = runs::fresh(pairs);
}

namespace {

// A target's side of a row in one set of moments: its weight, mean and
// variance move; what its pairs need is handed back. The target is skipped
// where missing (its weights only decay) or where its weight comes to
// nothing.
template <class List>
TargetStep step_target(List& wt, List& qt, List& my, List& my_lo, List& syy, std::size_t t, const TargetEntry& y,
                       double c, double w) {
    TargetStep s;
    // A missing target still ages. The squared-weight sum decays by c², as each weight in it is
    // squared; the mean and variance are ratios of weights and stay put.
    if (!y.usable) {
        wt[t] = wt[t] * c;
        qt[t] = qt[t] * (c * c);
        return s;
    }
    // Old weight after decay, then the total with the row. A weight of 3, c = 0.5 and w = 1 give f
    // = 1.5 and g = 2.5, so the old rows keep share o = 0.6 and the row has u = 0.4.
    const double f = wt[t] * c;
    const double g = w + f;
    if (g <= 0) {
        wt[t] = 0.0;
        qt[t] = 0.0;
        return s;
    }
    s.kind = TargetStep::Kind::Plain;
    // The means are copied before they move, so the returned step describes the target as it was
    // before the row.
    s.my = my[t];
    s.my_lo = my_lo[t];
    s.dy = y.value - my[t] - my_lo[t];
    s.u = w / g;
    s.o = f / g;
    // The same fold as for a feature's variance in `fold_pair`, and again ahead of the mean, whose
    // old value `dy` was measured from.
    syy[t] = syy[t] * s.o + s.o * s.u * (s.dy * s.dy);
    if (s.u > 0) compensated_add(my[t], my_lo[t], s.u * s.dy);
    wt[t] = g;
    qt[t] = c * c * qt[t] + w * w;
    return s;
}

// Whether the row dwarfs a set of moments: a present target's squared
// deviation its variance, or a feature's over the target's rows the
// feature's variance there (high parts of the means: what the low parts add
// is far below what dwarfs). Every row of a windowed model asks, so the
// pairs are read in one pass without a branch.
template <class M>
bool dwarfs_moments(const M& m, std::span<const double> x, std::span<const TargetEntry> y, std::size_t nf) {
    const std::size_t nt = std::min({y.size(), m.syy.size(), m.my.size()});
    // Lists too short for the pairs answer no, which keeps the unchecked pointer reads below in
    // range.
    if (m.mx.size() < nt * nf || m.sxx.size() < nt * nf || x.size() < nf) return false;
    const double* mx = m.mx.data();
    const double* sxx = m.sxx.data();
    bool hit = false;
    for (std::size_t t = 0; t < nt; ++t) {
        if (!y[t].usable) continue;
        const double dy = y[t].value - m.my[t];
        hit |= window::dwarfs(dy * dy, m.syy[t]);
        const double* mxt = mx + t * nf;
        const double* sxt = sxx + t * nf;
        for (std::size_t f = 0; f < nf; ++f) {
            const double dx = x[f] - mxt[f];
            // A pair without spread is left out, or the first change in a constant feature would
            // count as dwarfing. The single `&` evaluates both sides and so keeps the loop free of
            // branches.
            hit |= (dx * dx > window::kDwarfs * sxt[f]) & (sxt[f] > 0);
        }
    }
    return hit;
}

// A snapshot's moments of a set of them, decayed by the row's factor c.
template <class M>
void moments_into(const M& m, double c, MarginalMoments& s) {
    s.w_sum = m.w_sum * c;
    s.wt.resize(m.wt.size());
    s.qt.resize(m.qt.size());
    // The snapshot is dated at the arriving row but leaves it out, so old weights are decayed and
    // nothing is added. Means and variances are copied as they are, because a common decay cancels
    // in them.
    for (std::size_t t = 0; t < m.wt.size(); ++t) s.wt[t] = m.wt[t] * c;
    for (std::size_t t = 0; t < m.qt.size(); ++t) s.qt[t] = m.qt[t] * (c * c);
    s.my.assign(m.my.begin(), m.my.end());
    s.syy.assign(m.syy.begin(), m.syy.end());
    s.mx.assign(m.mx.begin(), m.mx.end());
    s.sxx.assign(m.sxx.begin(), m.sxx.end());
    s.sxy.assign(m.sxy.begin(), m.sxy.end());
}

}  // namespace

TargetStep Marginal::update_target(std::size_t t, const TargetEntry& y, double c, double w) {
    // Read before `step_target` overwrites the weight, as the share test below compares the row
    // with the old weight.
    const double f = wt[t] * c;
    TargetStep s = step_target(wt, qt, my, my_lo, syy, t, y, c, w);
    // A row too light to count still moves the moments, but takes no row number and touches no
    // run. Its step stays Plain, so `fold_pairs` leaves the feature runs alone too.
    if (s.kind == TargetStep::Kind::Plain && w > 0 && w > kCountedShare * f) {
        rows_t[t] += 1;
        if (win) {
            runs::push(y_runs, static_cast<std::size_t>(cfg->n_targets), t, rows_t[t], y.value);
            s.kind = TargetStep::Kind::Runs;
            s.row = rows_t[t];
        }
    }
    return s;
}

bool Marginal::dwarfed(std::span<const double> x, std::span<const TargetEntry> y) const {
    const auto nf = static_cast<std::size_t>(cfg->n_features);
    // Once a younger total is being learned, the question is put to that one, since it is what
    // will replace the model's moments.
    return win && (win->restart ? dwarfs_moments(win->restart->total, x, y, nf) : dwarfs_moments(*this, x, y, nf));
}

// Tells whether subtracting the oldest snapshot leaves some pair's or target's variance at
// rounding level although its values did change. A pending younger total already answers that, so
// the test is skipped then.
bool Marginal::window_lost() const {
    if (!win || win->restart || win->snaps.ring.empty()) return false;
    const auto& [t0, s] = win->snaps.ring.front();
    if (s.w_sum == 0 || !s.rows) return false;
    const auto nf = static_cast<std::size_t>(cfg->n_features);
    const std::size_t nt = std::min({wt.size(), s.wt.size(), s.rows->size(), static_cast<std::size_t>(cfg->n_targets)});
    if (mx.size() < nt * nf || s.mx.size() < nt * nf) return false;
    const double h = decay_factor(cfg->decay, win->clock - t0);
    const double* mxs = mx.data();
    const double* sxx_ = sxx.data();
    constexpr double k = window::kRoundingShare;
    // As the pairs are read: the history less the snapshot, where a weight
    // above a sliver of the whole is left (marginal_pair.cpp).
    for (std::size_t t = 0; t < nt; ++t) {
        const double w = wt[t] - s.wt[t] * h;
        if (!(std::isfinite(w) && w > 1e-12 * wt[t])) continue;
        // Factors that undo the mixing of window and snapshot. A total weight of 10 with 4 from
        // the snapshot leaves w = 6, a = 10/6 and b = 4/6, and a − b is 1.
        const double a = wt[t] / w;
        const double b = s.wt[t] * h / w;
        const std::uint64_t rows = (*s.rows)[t];
        // The snapshot's count is the last row it contains, so the window begins one later: a
        // count of 40 makes row 41 the first. `kNoRun` is a marker, not a count, and passes
        // through unchanged.
        const std::uint64_t first = rows == runs::kNoRun ? rows : rows + 1;
        const double dy = s.my[t] - my[t];
        // The window's variance is the whole's less the snapshot's and less the part due to their
        // means lying apart. `scale_y` adds the two terms instead, giving the size against which
        // the remainder is judged as rounding.
        const double vy = syy[t] * a - s.syy[t] * b - b * a * (dy * dy);
        const double scale_y = syy[t] * a + s.syy[t] * b;
        if (vy <= k * scale_y && scale_y > 0 && !runs::covers(y_runs, cfg->n_targets, t, first)) return true;
        // A first pass without branches only finds out whether some feature is suspect; the run
        // lookups of the second pass are paid for only then.
        bool any = false;
        for (std::size_t f = 0; f < nf; ++f) {
            const std::size_t i = t * nf + f;
            const double dx = s.mx[i] - mxs[i];
            const double scale = sxx_[i] * a + s.sxx[i] * b;
            any |= (sxx_[i] * a - s.sxx[i] * b - b * a * (dx * dx) <= k * scale) & (scale > 0);
        }
        if (!any) continue;
        // Rows that differ, whose spread the subtraction left at rounding;
        // a feature that held one value since the snapshot lost nothing.
        for (std::size_t f = 0; f < nf; ++f) {
            const std::size_t i = t * nf + f;
            const double dx = s.mx[i] - mxs[i];
            const double scale = sxx_[i] * a + s.sxx[i] * b;
            if (sxx_[i] * a - s.sxx[i] * b - b * a * (dx * dx) <= k * scale && scale > 0 &&
                !runs::covers(x_runs, mx.size(), i, first))
                return true;
        }
    }
    return false;
}

// Gives the younger total the row the model has just learned, through the same two folds but
// against its own means, which differ because it started later.
void Marginal::window_learn(std::span<const double> x, std::span<const TargetEntry> y, double c, double w,
                            bool dwarfs) {
    if (!win || w < 0) return;
    if (win->restart) {
        MarginalTotal& m = win->restart->total;
        const auto nf = static_cast<std::size_t>(cfg->n_features);
        m.w_sum = m.w_sum * c + w;
        for (std::size_t t = 0; t < y.size(); ++t) {
            const TargetStep s = step_target(m.wt, m.qt, m.my, m.my_lo, m.syy, t, y[t], c, w);
            if (s.kind == TargetStep::Kind::Skipped) continue;
            for (std::size_t f = 0; f < nf; ++f) {
                const std::size_t i = t * nf + f;
                fold_pair(s, x[f], m.mx[i], m.mx_lo[i], m.sxx[i], m.sxy[i]);
            }
        }
    }
    // Comes after the fold, so the new total starts empty behind the dwarfing row and does not
    // contain it.
    if (dwarfs) restart_window();
}

void Marginal::restart_window() {
    window::restart(*win, *win_account_, SnapshotBytes{}, [&](MarginalTotal& m) {
        // The new total starts from zeros at the model's present sizes, low parts included,
        // because `window_learn` indexes it without resizing.
        m.w_sum = 0.0;
        for (auto* list : {&m.wt, &m.qt, &m.my, &m.syy, &m.my_lo}) list->assign(wt.size(), 0.0);
        for (auto* list : {&m.mx, &m.sxx, &m.sxy, &m.mx_lo}) list->assign(mx.size(), 0.0);
    });
}

// Replaces the weights, means and second moments together, low parts too, as a mean's two parts
// are only right as a pair. Row counts and runs are kept, so row numbers in later snapshots go on
// from the same count.
void Marginal::adopt(MarginalTotal&& younger) {
    w_sum = younger.w_sum;
    wt.assign(younger.wt.begin(), younger.wt.end());
    qt.assign(younger.qt.begin(), younger.qt.end());
    my.assign(younger.my.begin(), younger.my.end());
    syy.assign(younger.syy.begin(), younger.syy.end());
    mx.assign(younger.mx.begin(), younger.mx.end());
    sxx.assign(younger.sxx.begin(), younger.sxx.end());
    sxy.assign(younger.sxy.begin(), younger.sxy.end());
    mx_lo.assign(younger.mx_lo.begin(), younger.mx_lo.end());
    my_lo.assign(younger.my_lo.begin(), younger.my_lo.end());
}

// Folds features f0 up to but not including f1 of one target, using the step `update_target`
// returned. Pairs outside that range are untouched, so a range must be folded once per row.
void Marginal::fold_pairs(std::size_t t, const TargetStep& s, const double* x, std::size_t f0, std::size_t f1) {
    const std::size_t base = t * static_cast<std::size_t>(cfg->n_features);
    if (s.kind == TargetStep::Kind::Runs && !x_runs.off && x_runs.start().size() == mx.size() &&
        x_runs.x().size() == mx.size()) {
        const std::span<double> run_x = x_runs.x_mut();
        const std::span<std::uint64_t> run_start = x_runs.start_mut();
        for (std::size_t f = f0; f < f1; ++f) {
            const std::size_t i = base + f;
            // A NaN on either side starts a new run.
            if (run_start[i] == runs::kNoRun || !(run_x[i] == x[f])) {
                run_x[i] = x[f];
                run_start[i] = s.row;
            }
        }
    }
    for (std::size_t f = f0; f < f1; ++f) {
        const std::size_t i = base + f;
        fold_pair(s, x[f], mx[i], mx_lo[i], sxx[i], sxy[i]);
    }
}

// Must run before the row is learned, since the snapshot callback reads the moments as they stand
// and applies only the row's decay.
void Marginal::window_step(double dt, double c) {
    if (!win) return;
    window::advance(
        *win, *win_account_, dt,
        [&](MarginalMoments& s) {
            // With a younger total pending, snapshots are taken from it, so that they can later be
            // subtracted from the moments it becomes.
            if (win->restart)
                moments_into(win->restart->total, c, s);
            else
                moments_into(*this, c, s);
            if (!s.rows) s.rows.emplace();
            // The counts tie the snapshot to the runs: `window_lost` uses them to find the first
            // row that lies after it.
            s.rows->assign(rows_t.begin(), rows_t.end());
        },
        SnapshotBytes{}, [&](MarginalTotal&& younger) { adopt(std::move(younger)); });
}

StepResult Marginal::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    check_row(x, y);
    // Held rows came earlier than this one, so they are folded in first; otherwise the means and
    // decay would be applied out of order.
    if (held_count() > 0) flush_held(ShardRunner{}, false);
    // Read before the row is learned, so the returned weight does not include the row itself.
    const double out = n_eff();
    const double c = decay_factor(cfg->decay, dt);
    // A window that lost a pair's spread to rows before it starts a younger
    // total with this row; a row that dwarfs the total, after it.
    if (window_lost()) restart_window();
    // Asked before any moment moves, because afterwards the row's own deviation would be part of
    // the variance it is measured against.
    const bool dwarfs = w > 0 && dwarfed(x, y);
    window_step(dt, c);
    const bool learns = !(w < 0);
    const auto nf = static_cast<std::size_t>(cfg->n_features);
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
    // The lagged co-moments need the means and weights from before the row, so this stands ahead
    // of the moment update. It works out the same shares, f / g and w / g, that `step_target`
    // will.
    if (lag && learns) {
        ensure_shapes();
        for (std::size_t t = 0; t < nt; ++t) {
            if (!y[t].usable) continue;
            const double f = wt[t] * c;
            const double g = w + f;
            if (!(g > 0)) continue;
            const auto row = std::span<const double>(mx).subspan(t * nf, nf);
            const auto lo = std::span<const double>(mx_lo).subspan(t * nf, nf);
            marglag::update_target(*lag, t, x, y[t].value, row, lo, my[t], my_lo[t], f / g, w / g);
        }
    }
    // Outside the weight test on purpose of order: the bins also take rows of negative weight,
    // whose decay still has to reach the histogram or the next held row.
    if (bins) margbins::step(*bins, *cfg->bins, cfg->n_features, cfg->n_targets, x, y, c, w);
    if (learns) {
        ensure_shapes();
        w_sum = w_sum * c + w;
        for (std::size_t t = 0; t < nt; ++t) {
            const TargetStep s = update_target(t, y[t], c, w);
            if (s.kind == TargetStep::Kind::Skipped) continue;
            if (s.kind == TargetStep::Kind::Runs) prepare_runs();
            fold_pairs(t, s, x.data(), 0, nf);
        }
    }
    // The row enters the ring only after the lagged co-moments have read it, so no row is paired
    // with itself. A row with no weight or a feature that is not finite is left out, and lags
    // count ring rows.
    if (lag && std::isfinite(w) && w > 0 && std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
        marglag::push_row(*lag, x, y);
    window_learn(x, y, c, w, dwarfs);
    return {{}, std::nullopt, out};
}

// Dropping snapshots to meet the budget can make a younger total take over, so the same `adopt` is
// passed as in `window_step`.
void Marginal::enforce_window_budget(const WindowBudget& budget) {
    if (win)
        window::enforce_budget(*win, *win_account_, budget, SnapshotBytes{},
                               [&](MarginalTotal&& younger) { adopt(std::move(younger)); });
}

// Held rows are not part of the moments yet, so a state read now would lack them; the caller has
// to flush first.
const MarginalState& Marginal::saved() const {
    if (held_count() > 0)
        throw Internal("marginal: rows held for a sharded flush are flushed before the state is read");
    return *this;
}

// Takes a saved record, which must carry its configuration, and checks every list the steps index
// before a live model is made from it. Low parts and row counts are not tested here, as
// `ensure_shapes` refills them.
Marginal Marginal::restore_record(MarginalState m) {
    const MarginalCfg& c = *m.cfg;
    const auto nt = static_cast<std::size_t>(c.n_targets);
    const std::size_t pairs = product(c.n_features, c.n_targets);
    need(m.wt.size() == nt && m.qt.size() == nt && m.my.size() == nt && m.syy.size() == nt &&
         c.min_periods.size() == nt);
    need(m.mx.size() == pairs && m.sxx.size() == pairs && m.sxy.size() == pairs);
    check_lags(m, pairs);
    check_bins(m);
    check_window(m, pairs);
    // Without a window the runs are never read, and a file may hold them in
    // any form (an empty record reads as on): they are switched off as a
    // built model's are. A window's runs keep the file's switch, which the
    // settings check holds to the spec's.
    if (!c.window) {
        runs::switch_off(m.x_runs);
        runs::switch_off(m.y_runs);
    }
    // A saved configuration is held to the sizes a built one is, the bins to
    // their budget, before its rings or its held rows take another row.
    if (auto msg = lag_size_rule(c)) throw StateError::invalid(*msg);
    if (c.bins)
        if (auto msg = c.bins->check(c.n_features, c.n_targets)) throw StateError::invalid(*msg);
    Marginal live(std::move(m));
    live.size_buffers();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::MarginalState>;
