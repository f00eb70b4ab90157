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

bool strictly_increasing(std::span<const std::uint64_t> v) {
    return std::adjacent_find(v.begin(), v.end(), [](std::uint64_t a, std::uint64_t b) { return !(b > a); }) ==
           v.end();
}

// The lag rules a model is built under, first failure first.
std::optional<std::string> lag_rule(const MarginalCfg& c) {
    if (c.lags.empty()) return std::nullopt;
    if (c.lags.front() == 0) return "marginal: lags must be >= 1 (lag 0 is the pair itself)";
    if (!strictly_increasing(c.lags)) return "marginal: lags must be strictly increasing";
    if (c.cross_lags) {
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
    if (!c.lags.empty()) {
        std::uint64_t row = 0;
        if (__builtin_add_overflow(c.n_features, c.n_targets, &row)) row = UINT64_MAX;
        if (auto msg = count_refusal("marginal: lags", c.lags.back(), row,
                                     counted(c.n_features, "feature") + " and " + counted(c.n_targets, "target"),
                                     "the ring of the last rows, the largest lag's rows of every feature and target, "
                                     "cannot be held in memory past that",
                                     kMaxCount, kLagValues))
            return msg;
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
    const double dx = xf - mx - lo;
    const double oudx = s.o * s.u * dx;
    sxx = dx * oudx + sxx * s.o;
    sxy = oudx * s.dy + sxy * s.o;
    if (s.u > 0) compensated_add(mx, lo, s.u * dx);
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("marginal: the state has the wrong shape"); }

void need(bool holds) {
    if (!holds) wrong_shape();
}

// a × b, refused as the wrong shape when it cannot be counted.
std::size_t product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    need(!__builtin_mul_overflow(a, b, &n) && n <= std::numeric_limits<std::size_t>::max() / sizeof(double));
    return static_cast<std::size_t>(n);
}

template <class L>
bool each_sized(const std::vector<L>& lists, std::size_t count, std::size_t len) {
    if (lists.size() != count) return false;
    return std::all_of(lists.begin(), lists.end(), [&](const L& l) { return l.size() == len; });
}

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
    need(l.ring_x.size() == l.ring_y.size() && l.ring_x.size() <= l.lags.back());
    for (const auto& row : l.ring_x) need(row.size() == c.n_features);
    for (const auto& row : l.ring_y) need(row.size() == nt);
}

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
        need(!__builtin_add_overflow(h.off[f], h.edges[f].size() + 1, &next) && h.off[f + 1] == next);
    }
    const std::size_t n = product(h.n_targets, h.off.back());
    need(h.w.size() == n && h.mean.size() == n && h.m2.size() == n && (h.mean_lo.empty() || h.mean_lo.size() == n));
}

void check_window(const MarginalState& m, std::size_t pairs) {
    need(m.win.has_value() == m.cfg->window.has_value());
    if (!m.win) return;
    const auto nt = static_cast<std::size_t>(m.cfg->n_targets);
    // The pair reader subtracts the oldest snapshot entry by entry.
    for (const auto& [time, s] : m.win->snaps.ring)
        need(s.wt.size() == nt && s.qt.size() == nt && s.my.size() == nt && s.syy.size() == nt &&
             s.mx.size() == pairs && s.sxx.size() == pairs && s.sxy.size() == pairs);
}

}  // namespace

std::uint64_t snapshot_bytes(const MarginalMoments& s) {
    const std::uint64_t n = s.wt.size() + s.qt.size() + s.my.size() + s.syy.size() + s.mx.size() + s.sxx.size() +
                            s.sxy.size() + (s.rows ? s.rows->size() : 0);
    return 8 * n + 8;
}

std::optional<std::string> MarginalCfg::check() const {
    if (n_features == 0) return "marginal: at least one feature is required";
    if (n_targets == 0) return "marginal: at least one target is required";
    if (min_periods.size() != n_targets)
        return fmt::format("marginal: min_periods has {} entries for {} targets", min_periods.size(), n_targets);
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

Marginal::Marginal(MarginalCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
    const std::size_t pairs = checked_count(static_cast<std::size_t>(cfg->n_features), nt, "marginal");
    if (!cfg->lags.empty()) lag = marglag::make(cfg->n_features, cfg->n_targets, cfg->lags, cfg->cross_lags);
    if (cfg->window) win = window::make<MarginalMoments>(*cfg->window, cfg->window_every.value_or(1));
    if (cfg->bins) {
        Binned b;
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
        x_runs = runs::fresh(pairs);
        y_runs = runs::fresh(nt);
    } else {
        runs::switch_off(x_runs);
        runs::switch_off(y_runs);
    }
    size_buffers();
}

void Marginal::size_buffers() {
    if (win && !win_account_) win_account_.emplace();
    if (bins && bins->hist) bins->hist->located.reserve(bins->hist->edges.size());
}

void Marginal::check_row(std::span<const double> x, std::span<const TargetEntry> y) const {
    if (x.size() != cfg->n_features || y.size() != cfg->n_targets)
        throw Internal(fmt::format("marginal: a row of {} features and {} targets for a model of {} and {}",
                                   x.size(), y.size(), cfg->n_features, cfg->n_targets));
}

double Marginal::n_eff() const {
    if (!win || win->snaps.ring.empty()) return w_sum;
    const auto& [t0, oldest] = win->snaps.ring.front();
    if (oldest.w_sum == 0) return w_sum;
    const double v = w_sum - oldest.w_sum * decay_factor(cfg->decay, win->clock - t0);
    return std::isfinite(v) && v > w_sum * 1e-12 ? v : 0.0;
}

StepResult Marginal::predict(std::span<const double>, std::span<const TargetEntry>, double) const {
    return {{}, std::nullopt, n_eff()};
}

void Marginal::ensure_shapes() {
    if (mx_lo.size() != mx.size()) mx_lo.assign(mx.size(), 0.0);
    if (my_lo.size() != my.size()) my_lo.assign(my.size(), 0.0);
    if (rows_t.size() != cfg->n_targets) rows_t.assign(static_cast<std::size_t>(cfg->n_targets), 0);
}

void Marginal::prepare_runs() {
    const std::size_t pairs = mx.size();
    if (!x_runs.off && (x_runs.x().size() != pairs || x_runs.start().size() != pairs)) x_runs = runs::fresh(pairs);
}

TargetStep Marginal::update_target(std::size_t t, const TargetEntry& y, double c, double w) {
    TargetStep s;
    if (!y.usable) {
        wt[t] = wt[t] * c;
        qt[t] = qt[t] * (c * c);
        return s;
    }
    const double f = wt[t] * c;
    const double g = w + f;
    if (g <= 0) {
        wt[t] = 0.0;
        qt[t] = 0.0;
        return s;
    }
    s.kind = TargetStep::Kind::Plain;
    if (w > 0 && w > kCountedShare * f) {
        rows_t[t] += 1;
        if (win) {
            runs::push(y_runs, static_cast<std::size_t>(cfg->n_targets), t, rows_t[t], y.value);
            s.kind = TargetStep::Kind::Runs;
            s.row = rows_t[t];
        }
    }
    s.my = my[t];
    s.my_lo = my_lo[t];
    s.dy = y.value - my[t] - my_lo[t];
    s.u = w / g;
    s.o = f / g;
    syy[t] = syy[t] * s.o + s.o * s.u * (s.dy * s.dy);
    if (s.u > 0) compensated_add(my[t], my_lo[t], s.u * s.dy);
    wt[t] = g;
    qt[t] = c * c * qt[t] + w * w;
    return s;
}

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

void Marginal::window_step(double dt, double c) {
    if (!win) return;
    window::advance(
        *win, *win_account_, dt,
        [&](MarginalMoments& s) {
            s.w_sum = w_sum * c;
            s.wt.resize(wt.size());
            s.qt.resize(qt.size());
            for (std::size_t t = 0; t < wt.size(); ++t) s.wt[t] = wt[t] * c;
            for (std::size_t t = 0; t < qt.size(); ++t) s.qt[t] = qt[t] * (c * c);
            s.my.assign(my.begin(), my.end());
            s.syy.assign(syy.begin(), syy.end());
            s.mx.assign(mx.begin(), mx.end());
            s.sxx.assign(sxx.begin(), sxx.end());
            s.sxy.assign(sxy.begin(), sxy.end());
            if (!s.rows) s.rows.emplace();
            s.rows->assign(rows_t.begin(), rows_t.end());
        },
        SnapshotBytes{});
}

StepResult Marginal::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    check_row(x, y);
    if (held_count() > 0) flush_held(ShardRunner{}, false);
    const double out = n_eff();
    const double c = decay_factor(cfg->decay, dt);
    window_step(dt, c);
    const bool learns = !(w < 0);
    const auto nf = static_cast<std::size_t>(cfg->n_features);
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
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
    if (lag && std::isfinite(w) && w > 0 && std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
        marglag::push_row(*lag, x, y);
    return {{}, std::nullopt, out};
}

void Marginal::enforce_window_budget(const WindowBudget& budget) {
    if (win) window::enforce_budget(*win, *win_account_, budget, SnapshotBytes{});
}

const MarginalState& Marginal::saved() const {
    if (held_count() > 0)
        throw Internal("marginal: rows held for a sharded flush are flushed before the state is read");
    return *this;
}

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
