/*
 * Updates an elastic-net model one row at a time from decayed moments. In update, the row is
 * scored with the last solve's coefficients, each penalty is charged with its error, a penalty is
 * selected, and only then does the row enter the moments, so the errors stay out of sample. On its
 * cadence, solve standardises the moments and descend fits each target along the penalty path.
 * Under a window, selection subtracts the oldest snapshot from the running totals, and a younger
 * total can replace them through adopt. restore_record checks the shapes the other methods index
 * by.
 */
#include "core/lasso.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/acc_window.hpp"
#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/linear_score.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/float_text.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargest = std::numeric_limits<double>::max();

[[noreturn]] void wrong_shape() { throw StateError::invalid("lasso: the accumulators have the wrong shape"); }

// n_targets lists of `width` values each.
template <class T>
bool rows_of(const std::vector<std::vector<T>>& rows, std::size_t n, std::size_t width) {
    // The outer count is compared before the widths, so callers may index [t][p] for t below n and
    // p below width once this returns true.
    if (rows.size() != n) return false;
    for (const auto& r : rows)
        if (r.size() != width) return false;
    return true;
}

}  // namespace

// Counts eight bytes for each selection weight and error on top of the accumulator's own estimate.
// The sums saturate instead of wrapping, so a huge snapshot can't look small to the budget.
std::uint64_t snapshot_bytes(const LassoMoments& s) {
    std::uint64_t errors = 0;
    for (const auto& row : s.sel_err) errors = window::add_saturating(errors, row.size());
    return window::add_saturating(acc::heap_bytes(s.acc), 8 * (s.sel_w.size() + errors));
}

std::optional<std::string> LassoCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "n_features and n_targets must be >= 1";
    if (lasso_path.empty()) return "lasso_path must have at least one value";
    for (double v : lasso_path)
        if (v < 0) return "lasso_path values must be >= 0";
    // Equal neighbours pass: {1, 0.5, 0.5} is accepted and {0.5, 1} is refused. The order matters
    // because descend starts each penalty from the solution of the one before it.
    for (std::size_t i = 1; i < lasso_path.size(); ++i)
        if (!(lasso_path[i] <= lasso_path[i - 1])) return "lasso_path must be decreasing";
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(l1_ratio >= 0 && l1_ratio <= 1)) return "l1_ratio must be in [0, 1]";
    if (auto msg = check_sweeps()) return msg;
    if (window_every && !window) return "lasso: window_every needs `window`";
    if (window) {
        if (!(std::isfinite(*window) && *window > 0))
            return fmt::format("window must be > 0 (got {})", float_text(*window));
        if (window_every && *window_every == 0) return "window_every must be >= 1";
    }
    return std::nullopt;
}

std::optional<std::string> LassoCfg::check_sweeps() const {
    // A run that never converges sweeps max_cd_iters times for each
    // penalty, every solve.
    return product_refusal("lasso: max_cd_iters × penalties", {max_cd_iters, lasso_path.size()}, kMaxCount,
                           "a solve that never converges would sweep that often for every target");
}

// The configuration is moved into the state first and checked there, so a refusal leaves no
// half-built model behind. Weights and errors start at zero, and each target starts on the last,
// smallest penalty until an error has been learned for it.
Lasso::Lasso(LassoCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const std::size_t nt = cfg->n_targets, P = cfg->penalties();
    const bool windowed = cfg->window.has_value();
    acc = acc::make(nt, cfg->k(), 0, windowed);
    if (windowed) win = window::make<LassoMoments>(*cfg->window, cfg->window_every.value_or(1));
    sel_err.assign(nt, std::vector<double>(P, 0.0));
    sel_w.assign(nt, 0.0);
    sel_idx.assign(nt, P - 1);
    size_buffers();
}

// Belongs to the thread and not to a model, so another model's call may overwrite it. Each user
// must size and fill the parts it reads, and nothing here may be relied on between calls.
struct Lasso::Scratch {
    Standardised sd;
    std::vector<std::vector<std::vector<double>>> next;  // the coefficients being solved; the old ones after
    std::vector<double> e;  // a target's selection errors under the window
    std::vector<double> z;  // the model row
    AccScratch acc;
    bool lost = false;  // the solve's view lost a column's spread to rounding
};

Lasso::Scratch& Lasso::scratch() { return thread_scratch<Scratch>(); }

// Shared by the public constructor and restore_record, because the constructor that takes a saved
// record builds none of this storage. Scores and penalties start as NaN, and the window's helpers
// are made only where a window exists.
void Lasso::size_buffers() {
    if (win && !win_account_) win_account_.emplace();
    const std::size_t nt = cfg->n_targets;
    out_.assign(row_width(), kNaN);
    lam_.assign(nt, kNaN);
    live_.per_target.reserve(nt);
    if (win && !view_) view_.emplace();
}

std::span<const double> Lasso::held(double& total) const {
    return acc::held_weights(acc, win, cfg->decay, live_, total);
}

double Lasso::n_eff() const { return acc::held_total(acc, win, cfg->decay, live_); }

bool Lasso::target_weights(std::vector<double>& out) const {
    acc::held_per_target(acc, win, cfg->decay, live_, out);
    return true;
}

// There are no coefficients before the first solve, and the false result tells the caller so, with
// nothing written.
bool Lasso::coef(CoefWriter& out) const {
    if (!beta) return false;
    for (const auto& per_target : *beta) out.add_rows(per_target);
    return true;
}

// Although const, it overwrites out_ and lam_, so two threads must not score with one model at
// once. learn_errors later reads the scores from out_, laid out as target t times the number of
// penalties plus the penalty's index.
StepResult Lasso::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    double total = 0.0;
    const auto tw = held(total);
    score_targets(out_, *cfg, beta.has_value(), cfg->penalties(), x, tw, total,
                  [&](std::size_t t, std::size_t p) -> std::span<const double> { return (*beta)[t][p]; });
    for (std::size_t t = 0; t < cfg->n_targets; ++t) lam_[t] = cfg->lasso_path[sel_idx[t]];
    return {out_, std::span<const double>(lam_), total};
}

double Lasso::selection_factor(double dt) const {
    if (!cfg->select_halflife) return decay_factor(cfg->decay, dt);
    const double h = *cfg->select_halflife;
    // An infinite halflife is handled apart because an infinite dt divided by it would give NaN.
    // With h = 10 and dt = 5 the factor is 2^-0.5, about 0.707.
    return std::isinf(h) ? 1.0 : std::exp2(-dt / h);
}

StepResult Lasso::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    const double a = decay_factor(cfg->decay, dt);
    // Without a halflife of its own the selection decays as the moments do.
    const double s = cfg->select_halflife ? selection_factor(dt) : a;
    Scratch& ws = scratch();
    model_row(x, cfg->add_intercept, cfg->k(), ws.z);
    // Must come before anything is learned: it fills out_ for learn_errors, and the penalties it
    // reports are those selected from earlier rows.
    const StepResult out = predict(x, y, dt);
    const bool pairwise = cfg->target_gaps == TargetGaps::Pairwise;
    // A row that dwarfs the total the window's newest snapshots are taken
    // of starts a younger total after this row.
    bool restart = win && w > 0 && acc::dwarfed(win->restart ? win->restart->total.acc : acc, ws.z, y, pairwise);
    // Advancing comes before the row is learned, so a snapshot holds the totals without this row,
    // decayed to its time. It may also call adopt, which replaces the very totals that the steps
    // below update.
    if (win) {
        window::advance(
            *win, *win_account_, dt,
            [&](LassoMoments& snap) {
                const LassoTotal* young = win->restart ? &win->restart->total : nullptr;
                acc::snapshot_into(young ? young->acc : acc, a, snap.acc);
                const std::span<const double> from_w = young ? std::span<const double>(young->sel_w) : sel_w;
                const auto& from_err = young ? young->sel_err : sel_err;
                snap.sel_w.resize(from_w.size());
                // Only the weight is decayed. The errors are weighted means, and decay scales
                // their numerator and denominator alike, so they are copied unchanged.
                for (std::size_t t = 0; t < from_w.size(); ++t) snap.sel_w[t] = from_w[t] * s;
                snap.sel_err.resize(from_err.size());
                for (std::size_t t = 0; t < from_err.size(); ++t)
                    snap.sel_err[t].assign(from_err[t].begin(), from_err[t].end());
            },
            SnapshotBytes{}, [&](LassoTotal&& younger) { adopt(std::move(younger)); });
    }
    for (std::size_t t = 0; t < cfg->n_targets; ++t) {
        // Only the total the newest snapshots are taken of is asked whether
        // an error dwarfs it, and only until one has.
        const bool young = win && win->restart;
        const bool dwarfs_errors = learn_errors(sel_w, sel_err, y, w, s, t, win && !young && !restart);
        if (young) {
            LassoTotal& total = win->restart->total;
            // learn_errors stands to the left of || on purpose: with the operands swapped, a
            // restart already decided would skip the call and the younger total would miss this
            // target's error.
            restart = learn_errors(total.sel_w, total.sel_err, y, w, s, t, !restart) || restart;
        } else {
            restart = restart || dwarfs_errors;
        }
        // A target without selection weight keeps its present choice.
        if (sel_w[t] > 0) select(ws, t);
    }
    // The model's total and the younger one both take the row with the same decay, so the younger
    // can stand in for the other later.
    acc::push(acc, ws.z, y, pairwise, a, w, ws.acc);
    if (win && win->restart) acc::push(win->restart->total.acc, ws.z, y, pairwise, a, w, ws.acc);
    clock_since_solve = add_clamped(clock_since_solve, dt);
    rows_since_solve += 1;
    // The flag lives in the thread's scratch and may be left over from an earlier solve, while the
    // test below must see only this row's.
    ws.lost = false;
    // A solve_every of zero or less solves on each row. Otherwise the elapsed time or the row
    // count triggers it, and solve resets both. The default row limit is the counter's largest
    // value, so a solve comes before the counter could wrap.
    if (cfg->solve_every <= 0 || clock_since_solve >= cfg->solve_every ||
        rows_since_solve >= cfg->max_rows_between_solves) {
        solve(ws);
    } else if (!beta) {
        // The first solve doesn't wait for the cadence. With unit weights, no decay, no window,
        // min_periods = 20 and a solve_every of 100 at one time unit per row, it runs on row 20.
        double total = 0.0;
        held(total);
        if (total >= cfg->min_periods) solve(ws);
    }
    // A solve whose view lost a column's spread to rows before the window
    // starts a younger total too.
    if (win && (restart || (ws.lost && !win->restart)))
        window::restart(*win, *win_account_, SnapshotBytes{}, [&](LassoTotal& young) {
            acc::emptied_into(acc, young.acc);
            young.sel_w.assign(sel_w.size(), 0.0);
            young.sel_err.resize(sel_err.size());
            for (std::size_t t = 0; t < sel_err.size(); ++t) young.sel_err[t].assign(sel_err[t].size(), 0.0);
        });
    return out;
}

// Keeps a weighted running mean of squared errors for each penalty. With decayed weight v = 3,
// mean 2, row weight w = 1 and squared error 6, the new mean is 0.75 · 2 + 0.25 · 6 = 3 and the
// weight becomes 4. An unusable target, a zero weight or an unscored row only decays the weight
// and leaves the means alone.
bool Lasso::learn_errors(std::span<double> w_sel, std::vector<std::vector<double>>& err,
                         std::span<const TargetEntry> y, double w, double s, std::size_t t, bool asked) const {
    const std::size_t P = cfg->penalties();
    const double v = s * w_sel[t];
    bool dwarfs = false;
    if (y[t].usable && w > 0 && std::isfinite(out_[t * P])) {
        const double total = add_clamped(w, v);
        for (std::size_t p = 0; p < P; ++p) {
            // A squared error past the largest double, or of no number,
            // counts as the largest: the mean error stays a number, and
            // a penalty that misses so loses to one that fits.
            const double e = y[t].value - out_[t * P + p];
            const double sq = std::fmin(e * e, kLargest);
            // Compared with the mean before the next line overwrites it, and only where some
            // weight was held, since a first error has nothing to dwarf.
            dwarfs = dwarfs || (asked && v > 0 && window::dwarfs(sq, err[t][p]));
            err[t][p] = std::fmin((v / total) * err[t][p] + (w / total) * sq, kLargest);
        }
        w_sel[t] = total;
    } else {
        w_sel[t] = v;
    }
    return dwarfs;
}

// Takes over the moments and selection statistics only. The coefficients and selected penalties
// stay, so scoring goes on unchanged until the next solve or selection.
void Lasso::adopt(LassoTotal&& younger) {
    acc = std::move(younger.acc);
    sel_w.assign(younger.sel_w.begin(), younger.sel_w.end());
    sel_err = std::move(younger.sel_err);
}

// Picks the penalty with the smallest mean error, over the window where there is one. The strict
// comparison keeps the earlier index on a tie, which is the larger penalty: errors {3, 1, 1}
// select index 1.
void Lasso::select(Scratch& ws, std::size_t t) {
    const std::vector<double>* errors = &sel_err[t];
    if (win && !win->snaps.ring.empty()) {
        const auto& [t0, snap] = win->snaps.ring.front();
        const double w0 = snap.sel_w[t];
        if (w0 != 0) {
            // The snapshot's weight is decayed from its own time to now, so that it is on the same
            // footing as the running weight it is subtracted from.
            const double u = w0 * selection_factor(win->clock - t0);
            const double live = sel_w[t] - u;
            // When almost nothing is left after the subtraction, the difference is mostly
            // rounding, so the former choice stands.
            if (!std::isfinite(live) || live <= 1e-12 * sel_w[t]) return;
            const auto& e0 = snap.sel_err[t];
            const std::size_t n = std::min(sel_err[t].size(), e0.size());
            std::vector<double>& held = ws.e;
            held.resize(n);
            for (std::size_t p = 0; p < n; ++p) {
                // Weighted sums are subtracted and divided by the weight left. With a running mean
                // of 2 at weight 10 and a snapshot mean of 3.5 at decayed weight 4, the window's
                // mean is (20 - 14) / 6 = 1. Rounding can push it below zero, which the next line
                // clamps.
                const double e = (sel_err[t][p] * sel_w[t] - e0[p] * u) / live;
                held[p] = e >= 0 ? e : 0.0;  // NaN too
            }
            errors = &held;
        }
    }
    // The first smallest error; NaN neither wins nor is beaten.
    const auto& e = *errors;
    std::size_t best = 0;
    for (std::size_t p = 1; p < e.size(); ++p)
        if (e[p] < e[best]) best = p;
    if (!e.empty()) sel_idx[t] = best;
}

void Lasso::solve() { solve(scratch()); }

// Solves each Gram block once for its scales and correlations, then runs one descent for each
// target in the block. Without a live view of the window it falls back to the whole accumulators.
void Lasso::solve(Scratch& ws) {
    const std::size_t nt = cfg->n_targets, P = cfg->penalties(), k = cfg->k(), n = cfg->n_features;
    const std::size_t o = cfg->add_intercept ? 1 : 0;
    const LiveAcc* view = view_ && acc::live_view(acc, win, cfg->decay, *view_, &ws.lost) ? &*view_ : nullptr;
    const std::vector<EwCov>& grams = view ? view->grams : acc.grams.grams;
    const Cross& cross = view ? view->cross : acc.cross;
    const std::span<const double> wj = view ? std::span<const double>(view->wj) : std::span<const double>(acc.wj);
    const bool pairwise = cfg->target_gaps == TargetGaps::Pairwise;

    Standardised& sd = ws.sd;
    std::vector<std::vector<std::vector<double>>>& next = ws.next;
    next.resize(nt);
    // The buffers may hold an earlier solve's numbers, so they are zeroed. A target skipped below
    // for lack of weight, with no window view, keeps these zeros.
    for (auto& per_target : next) {
        per_target.resize(P);
        for (auto& b : per_target) b.assign(k, 0.0);
    }
    sd.s.resize(n);
    sd.r.resize(n * n);
    sd.q.resize(n);
    sd.mu.resize(n);
    sd.g.resize(n);
    std::uint64_t fail = 0;
    auto& s = sd.s;
    auto& r = sd.r;
    for (std::size_t b = 0; b < grams.size(); ++b) {
        const EwCov& g = grams[b];
        // Scales and the standardised Gram: centred co-moments of the
        // features with an intercept, uncentred second moments without.
        const auto moment = [&](std::size_t i, std::size_t j) {
            // The offset o steps over the intercept's row and column in the k × k matrix.
            const double c = g.c[(o + i) * k + (o + j)];
            return o ? c : g.m[i] * g.m[j] + c;
        };
        // A scale of zero marks a feature as unusable: its cross-moment and Gram entries become
        // zero, its diagonal 1, and descend gives it a zero coefficient instead of dividing by
        // zero.
        for (std::size_t j = 0; j < n; ++j) {
            const double d = moment(j, j);
            if (o)
                s[j] = d > 0 && d < HUGE_VAL ? std::sqrt(d) : 0.0;
            else
                s[j] = std::sqrt(std::fmax(d, 0.0));
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                r[i * n + j] = s[i] > 0 && s[j] > 0 ? moment(i, j) / (s[i] * s[j]) : (i == j ? 1.0 : 0.0);
        acc::targets_of_into(acc.grams.of, b, sd.targets);
        for (const auto t : sd.targets) {
            if (wj[t] <= 0) {
                if (view)
                    for (auto& v : next[t]) std::fill(v.begin(), v.end(), kNaN);
                continue;
            }
            for (std::size_t j = 0; j < n; ++j) {
                // Follows the same choice as the Gram: centred with an intercept, and with the
                // product of the means added back without one.
                const double c = o ? cross.c[t][1 + j] : cross.c[t][j] + cross.mj[t][j] * cross.my[t];
                sd.q[j] = s[j] > 0 ? c / s[j] : 0.0;
                if (o) sd.mu[j] = pairwise ? cross.mj[t][1 + j] : g.m[1 + j];
            }
            fail += descend(sd, t, next[t]);
            if (o)
                for (auto& coef : next[t]) {
                    // The slopes were fitted on centred moments, so the intercept restores the
                    // means: with a target mean of 10, one feature mean of 2 and slope 3, it is 10
                    // - 2 · 3 = 4.
                    double icpt = cross.my[t];
                    for (std::size_t j = 0; j < n; ++j) icpt -= sd.mu[j] * coef[o + j];
                    coef[0] = icpt;
                }
        }
    }
    solve_failures += fail;
    // Comes after the last target, because descend reads its warm start from the old beta while
    // next is being filled.
    take_over(beta, next);
    clock_since_solve = 0;
    rows_since_solve = 0;
}

std::uint64_t Lasso::descend(Standardised& sd, std::size_t t, std::vector<std::vector<double>>& out) {
    const std::size_t n = cfg->n_features, o = cfg->add_intercept ? 1 : 0;
    const auto& s = sd.s;
    const auto& q = sd.q;
    const auto& r = sd.r;
    auto& g = sd.g;
    std::fill(g.begin(), g.end(), 0.0);
    if (beta)
        for (std::size_t j = 0; j < n; ++j) {
            // The warm start is the previous solve at the first penalty, where the path begins,
            // multiplied by the scale to bring it into standardised units. A non-finite value
            // starts from zero instead, so one bad solve doesn't carry into the next.
            const double prev = (*beta)[t][0][o + j];
            if (s[j] > 0 && std::isfinite(prev)) g[j] = prev * s[j];
        }
    const double alpha = cfg->l1_ratio;
    std::uint64_t fail = 0;
    // g is not reset between penalties, so each run starts from the solution of the larger penalty
    // before it.
    for (std::size_t p = 0; p < cfg->penalties(); ++p) {
        const double lambda = cfg->lasso_path[p];
        const double a = alpha * lambda;
        const double ridge = lambda * (1 - alpha);
        bool converged = false;
        for (std::uint32_t sweep = 0; sweep < cfg->max_cd_iters && !converged; ++sweep) {
            double change = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                double next = 0.0;
                if (s[j] > 0) {
                    double fit = 0.0;
                    for (std::size_t i = 0; i < n; ++i)
                        if (i != j) fit += r[j * n + i] * g[i];
                    const double rho = q[j] - fit;
                    const double d = r[j * n + j] + ridge;
                    // Soft thresholding, the exact minimiser for one coefficient with the others
                    // fixed. With lambda = 0.5 and l1_ratio = 0.8, a is 0.4 and ridge 0.1; for a
                    // diagonal of 1, rho = 0.95 gives 0.55 / 1.1 = 0.5, while rho = 0.3 lies
                    // within ±0.4 and gives exactly 0.
                    next = rho > a ? (rho - a) / d : rho < -a ? (rho + a) / d : 0.0;
                }
                const double diff = std::fabs(next - g[j]);
                if (diff > change) change = diff;  // NaN is passed over
                // Stored at once, so the later features of the same sweep already see the new
                // value.
                g[j] = next;
            }
            converged = change < cfg->cd_tol;
        }
        // A run that uses up its sweeps is counted, and its last coefficients are still written
        // out.
        if (!converged) ++fail;
        auto& coef = out[p];
        // Dividing by the scale returns to the feature's own units. Slot 0 is left for solve to
        // fill when there is an intercept.
        for (std::size_t j = 0; j < n; ++j) coef[o + j] = s[j] > 0 ? g[j] / s[j] : 0.0;
    }
    return fail;
}

// Uses a local view because view_ can't be written from a const method. The accumulator's tm goes
// along only when the whole accumulators are reported, not a window's view.
AccGram Lasso::gram() const {
    const bool pairwise = cfg->target_gaps == TargetGaps::Pairwise;
    LiveAcc view;
    if (acc::live_view(acc, win, cfg->decay, view))
        return {acc::blocks(view.grams, acc.grams.of, view.cross, view.wj, pairwise), std::nullopt};
    return {acc::blocks(acc.grams.grams, acc.grams.of, acc.cross, acc.wj, pairwise), acc.tm};
}

// Keeping to the budget can hand the younger total over just as advancing does, so it passes the
// same adopt callback.
void Lasso::enforce_window_budget(const WindowBudget& budget) {
    if (win)
        window::enforce_budget(*win, *win_account_, budget, SnapshotBytes{},
                               [&](LassoTotal&& younger) { adopt(std::move(younger)); });
}

Lasso Lasso::restore_record(LassoState m, std::uint32_t schema_version) {
    const auto& cfg = *m.cfg;
    const std::size_t nt = cfg.n_targets, P = cfg.penalties();
    std::size_t k = 0, width = 0;
    // The sizes come from the saved record, so their sum and product are checked for overflow
    // before shapes are compared with them or buffers are sized by them.
    if (__builtin_add_overflow(cfg.n_features, cfg.add_intercept ? 1 : 0, &k) ||
        __builtin_mul_overflow(nt, P, &width))
        wrong_shape();
    if (!rows_of(m.sel_err, nt, P) || m.sel_w.size() != nt || m.sel_idx.size() != nt) wrong_shape();
    // predict indexes lasso_path with these, so an index equal to the number of penalties is
    // already out of range.
    for (auto i : m.sel_idx)
        if (i >= P) wrong_shape();
    if (m.beta) {
        if (m.beta->size() != nt) wrong_shape();
        for (const auto& per_target : *m.beta)
            if (!rows_of(per_target, P, k)) wrong_shape();
    }
    if (m.win.has_value() != cfg.window.has_value()) wrong_shape();
    // Every row adds its elapsed time and solves once the sum reaches
    // solve_every: a sum below zero, or not a number, would keep the last
    // solve's coefficients for good.
    if (!(m.clock_since_solve >= 0)) wrong_shape();
    // The constructor used for a saved record doesn't run the configuration's check, so the bound
    // on a solve's work is tested again here.
    if (auto msg = cfg.check_sweeps()) throw StateError::invalid(*msg);
    // Records of schema 16 or below are converted before the fit checks, in the total, the
    // snapshots and the younger total alike, because these are later combined or exchanged.
    if (schema_version <= 16) {
        acc::upgrade_deviation(m.acc.cross);
        if (m.win) {
            for (auto& [t, s] : m.win->snaps.ring) {
                acc::upgrade_deviation(s.acc.cross);
                s.acc.cross.mj_lo.clear();
            }
            if (m.win->restart) acc::upgrade_deviation(m.win->restart->total.acc.cross);
        }
    }
    if (!acc::fits(m.acc, nt, k) || !acc::pending_fits(m.acc, k, 0)) wrong_shape();
    // The selection reads the oldest snapshot's lists by target and penalty.
    if (m.win) {
        for (const auto& [t, s] : m.win->snaps.ring)
            if (!acc::snapshot_fits(s.acc, nt, k) || s.sel_w.size() != nt || !rows_of(s.sel_err, nt, P))
                wrong_shape();
        // A younger total is made as the accumulators it will replace.
        if (!window::restart_fits(*m.win)) wrong_shape();
        if (const auto& r = m.win->restart;
            r && (!acc::fits(r->total.acc, nt, k) || !acc::pending_fits(r->total.acc, k, 0) ||
                  !acc::made_alike(r->total.acc, m.acc) ||
                  made::gram_weights_apart(r->total.acc, cfg.target_gaps == TargetGaps::Pairwise) ||
                  r->total.sel_w.size() != nt ||
                  !rows_of(r->total.sel_err, nt, P)))
            wrong_shape();
    }
    if (cfg.window) {
        for (const auto& g : m.acc.grams.grams)
            if (g.runs.off) throw StateError::invalid("lasso: a windowed state whose runs are off");
    } else {
        ewcov::runs_off(m.acc.grams.grams);
    }
    // cfg refers into m, so nothing may read it after this move.
    Lasso live(std::move(m));
    live.size_buffers();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers; the
// co-moment accumulators it holds call their own, compiled in ewcov.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::LassoState>;
