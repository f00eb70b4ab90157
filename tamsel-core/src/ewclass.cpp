/*
 * Scores a row by the posterior probability of each class and then learns it into weighted
 * co-moments, one accumulator per class. An update scores first, against the state before the row,
 * then moves the window on, and then lets the classes and the window's own totals learn the row.
 * With a window, the scores read what is left of the totals after the oldest snapshot, decayed to
 * the present, has been subtracted class by class. Working lists and the returned row live in
 * storage shared by the thread, while the factors cached for full covariances belong to the model.
 * A restored record has its shapes checked before that working storage is built.
 */
#include "core/ewclass.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/float_text.hpp"
#include "core/num/saturate.hpp"
#include "core/num/subnormal.hpp"
#include "core/runs.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void wrong_shape() { throw StateError::invalid("ew_class: the state has the wrong shape"); }

bool all_finite(std::span<const double> x) {
    for (double v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

// The row less the class's means, high and low parts.
void deviations(std::span<const double> x, const EwCov& c, std::vector<double>& out) {
    out.resize(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) out[j] = ewcov::deviation(c, j, x[j]);
}

// Sums labelled weight only. The model's n_eff also counts usable rows without a label, so class
// shares taken of it could sum to less than one.
double total_weight(std::span<const EwCov> live) {
    double total = 0.0;
    for (const EwCov& c : live) total += c.w_sum;
    return total;
}

// The classes' regularised covariances, each weighted by its share of the
// total weight.
void pooled_covariance(std::span<const EwCov> live, double prior, double total, std::size_t n,
                       std::vector<double>& sigma) {
    // The fill clears but does not resize: score has already sized sigma to n * n. Each class is
    // added onto what is there, so old values would leak into the pool.
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (const EwCov& c : live) {
        if (!(c.w_sum > 0)) continue;
        // The weight as a share: classes holding 3 and 1 contribute 0.75 and 0.25 of the pooled
        // matrix.
        const double pi = c.w_sum / total;
        ewcov::add_regularised(c, prior, pi, n, sigma);
    }
}

// The log scores into the row: the first class with the largest (NaN takes
// the lead), then each class's probability. Nothing when the lead is not
// finite.
void posterior(std::span<double> logp, std::span<double> out) {
    const std::size_t nc = logp.size();
    std::size_t best = 0;
    for (std::size_t k = 1; k < nc; ++k)
        if (logp[k] > logp[best] || std::isnan(logp[k])) best = k;
    // Kept apart because the loop below overwrites logp[best] too. Subtracting it makes the
    // largest exponent 0, so nothing overflows and the sum is at least 1. Log scores of -1 and -1
    // + log 3 become 1/3 and 1, and the row reads 1, 0.25, 0.75.
    const double top = logp[best];
    if (!std::isfinite(top)) return;
    double sum = 0.0;
    for (std::size_t k = 0; k < nc; ++k) {
        logp[k] = std::exp(logp[k] - top);
        sum += logp[k];
    }
    out[0] = static_cast<double>(best);
    for (std::size_t k = 0; k < nc; ++k) out[1 + k] = logp[k] / sum;
}

}  // namespace

// The additions saturate, so a huge estimate stays huge instead of wrapping round to a small one.
std::uint64_t snapshot_bytes(const ClassMoments& s) {
    std::uint64_t total = 8;
    for (const Moments& m : s.classes) total = window::add_saturating(total, snapshot_bytes(m));
    return total;
}

std::optional<std::string> EwClassCfg::check() const {
    if (n_features == 0) return "ew_class: n_features must be >= 1";
    if (n_classes <= 1) return "ew_class: n_classes must be >= 2";
    // The rules here are written as negated conditions so that NaN, which fails every comparison,
    // is refused as well. An infinite min_periods does pass its own rule.
    if (!(std::isfinite(precision_prior) && precision_prior > 0))
        return "ew_class: precision_prior must be finite and > 0";
    if (!(min_periods >= 0)) return "ew_class: min_periods must be >= 0";
    if (window_every && !window) return "ew_class: window_every needs `window`";
    if (window) {
        if (!(std::isfinite(*window) && *window > 0))
            return fmt::format("window must be > 0 (got {})", float_text(*window));
        if (window_every && *window_every == 0) return "window_every must be >= 1";
    }
    return std::nullopt;
}

EwClass::EwClass(EwClassCfg c) {
    cfg = std::move(c);
    // The check comes before the sizes are used, so a refused configuration allocates no class
    // accumulators.
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const std::size_t n = cfg->n_features;
    EwCov empty = ewcov::with_precision_prior(n, cfg->precision_prior);
    // The window's subtraction pins constant columns through the runs.
    if (cfg->window) empty.runs = runs::fresh(n);
    classes.assign(cfg->n_classes, empty);
    if (cfg->window) win = window::make<ClassMoments>(*cfg->window, cfg->window_every.value_or(1));
    size_buffers();
}

// Contents last until the next step on the same thread, whichever model of this kind makes it. A
// caller must take what it needs from a returned row before then.
struct EwClass::Scratch {
    std::vector<EwCov> live;       // the window's view of each class
    std::vector<double> logp;      // per class, its log score
    std::vector<double> dev;       // the row less a class's means
    std::vector<double> sigma;     // a regularised covariance
    std::vector<double> quad;      // the solve behind a quadratic form
    CachedFactor scratch_factor;   // a factor that is not cached
    EwCovScratch cov;              // the classes' row updates
    bool lost = false;             // the window's subtraction lost a column's spread to rounding
    std::vector<double> out;       // the row's scores; a step returns a view of them

    // (x − μ)ᵀ Σ⁻¹ (x − μ) for the class c, whose Σ is factored in f.
    double quadratic(const solve::CholFactor& f, std::span<const double> x, const EwCov& c, std::size_t n) {
        deviations(x, c, dev);
        double q = 0.0;
        solve::row_quadratic_forms(f, dev, n, 1, quad, {&q, 1});
        return q;
    }
};

EwClass::Scratch& EwClass::scratch() { return thread_scratch<Scratch>(); }

// Builds what the saved record leaves out, so both construction and restoring must call it. Cache
// entries start Empty, which makes the first scored row factor each class that holds weight; the
// diagonal and shared structures get no cache.
void EwClass::size_buffers() {
    if (win && !win_account_) win_account_.emplace();
    const std::size_t n = cfg->n_features, nc = cfg->n_classes;
    cache_.assign(cfg->covariance == Covariance::Full ? nc : 0, CachedFactor{});
    for (auto& f : cache_) solve::reserve(f.factor, n);
}

// Marks the entries only, so the factors' storage is kept for the next factorisation.
void EwClass::empty_cache() {
    for (auto& f : cache_) f.held = CachedFactor::Held::Empty;
}

double EwClass::n_eff() const {
    if (win && !win->snaps.ring.empty()) {
        const auto& [t0, snap] = win->snaps.ring.front();
        if (snap.n_eff > 0) {
            const double held = window_n_eff();
            // The snapshot is decayed over the time since it was taken, to put it on the total's
            // scale. A held weight of 10 and a snapshot of 8 decayed by 0.5 leave 6. A remainder
            // within 1e-12 of the held weight is rounding residue and counts as zero.
            const double v = held - snap.n_eff * decay_factor(cfg->decay, win->clock - t0);
            return !std::isfinite(v) || v <= 1e-12 * held ? 0.0 : v;
        }
        return window_n_eff();
    }
    return EwClassState::n_eff;
}

// Reads the model's classes, not the window's view, so with a window the means still cover the
// whole history.
bool EwClass::coef(CoefWriter& out) const {
    for (const EwCov& c : classes) {
        if (c.w_sum > 0)
            out.add(c.m);
        else
            std::ranges::fill(out.add(cfg->n_features), kNaN);
    }
    return true;
}

const std::vector<EwCov>* EwClass::live_classes(Scratch& ws) const {
    // With no snapshot there is nothing to subtract, so the classes themselves are scored once
    // their weight reaches min_periods.
    if (!win || win->snaps.ring.empty()) return EwClassState::n_eff >= cfg->min_periods ? &classes : nullptr;
    const auto& [t0, snap] = win->snaps.ring.front();
    const double s = snap.n_eff;
    // A snapshot with weight is judged by what remains after subtraction, one without by the full
    // held weight. A NaN weight falls through to the last branch and the row is not scored.
    if (s > 0) {
        if (!(cfg->min_periods <= n_eff())) return nullptr;
    } else if (s <= 0) {
        if (!(cfg->min_periods <= window_n_eff())) return nullptr;
    } else {
        return nullptr;
    }
    const std::vector<EwCov>& held = window_classes();
    if (s == 0) return &held;
    const double f = decay_factor(cfg->decay, win->clock - t0);
    ws.live.resize(held.size());
    // A class the snapshot does not hold, or whose subtraction reports false, is replaced by an
    // emptied accumulator. The list thus keeps one entry per class, and index k means the same
    // class in the scores.
    for (std::size_t c = 0; c < held.size(); ++c)
        if (!(c < snap.classes.size() &&
              window::subtract_snapshot_into(held[c], snap.classes[c], f, ws.live[c], &ws.lost)))
            window::emptied_into(held[c], ws.live[c]);
    return &ws.live;
}

// The outcome is recorded in f as well as returned, so a cached failure is remembered and not
// tried again until the entry is emptied.
bool EwClass::factor(const std::vector<double>& sigma, CachedFactor& f) const {
    if (!solve::cholesky_factor(sigma, cfg->n_features, f.factor)) {
        f.held = CachedFactor::Held::Failed;
        return false;
    }
    f.logdet = solve::logdet(f.factor);
    f.held = CachedFactor::Held::Factor;
    return true;
}

bool EwClass::full_scores(Scratch& ws, std::span<const double> x, const std::vector<EwCov>& live, double total,
                          std::vector<CachedFactor>* cache) const {
    const std::size_t nc = live.size(), n = cfg->n_features;
    if (cache && cache->size() != nc) cache->assign(nc, CachedFactor{});
    for (std::size_t k = 0; k < nc; ++k) {
        const EwCov& c = live[k];
        // A class without weight keeps the minus infinity score set beforehand, which becomes
        // probability 0.
        if (!(c.w_sum > 0)) continue;
        CachedFactor& f = cache ? (*cache)[k] : ws.scratch_factor;
        // The scratch factor is shared by all classes, so its state describes the previous one and
        // it must be refactored each time. A cached entry is refactored only when Empty.
        if (!cache || f.held == CachedFactor::Held::Empty) {
            ewcov::regularised(c, cfg->precision_prior, n, ws.sigma);
            factor(ws.sigma, f);
        }
        // Catches a failure just met and one remembered in the cache. One failed class leaves the
        // whole row unscored, since the probabilities need every weighted class.
        if (f.held != CachedFactor::Held::Factor) return false;
        // Log prior plus Gaussian log density. The term in log 2π is left out: it is equal for all
        // classes and cancels when the scores are normalised.
        ws.logp[k] = std::log(c.w_sum / total) - 0.5 * f.logdet - 0.5 * ws.quadratic(f.factor, x, c, n);
    }
    return true;
}

void EwClass::diagonal_scores(Scratch& ws, std::span<const double> x, const std::vector<EwCov>& live,
                              double total) const {
    const std::size_t nc = live.size(), n = cfg->n_features;
    const double prior = cfg->precision_prior;
    for (std::size_t k = 0; k < nc; ++k) {
        const EwCov& c = live[k];
        if (!(c.w_sum > 0)) continue;
        deviations(x, c, ws.dev);
        double logs = 0.0, squares = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // The diagonal entry is held at zero or above before the prior is added, because a
            // variance rounded below zero could spoil the logarithm. If v came to 1 and 4 with
            // deviations 1 and 2, squares would be 1/1 + 4/4 = 2 and logs would be log 4.
            const double v = plus_scaled(std::max(c.c[j * n + j], 0.0), prior, c.precision_scale);
            logs += std::log(v);
            squares += ws.dev[j] * ws.dev[j] / v;
        }
        ws.logp[k] = std::log(c.w_sum / total) - 0.5 * logs - 0.5 * squares;
    }
}

bool EwClass::shared_scores(Scratch& ws, std::span<const double> x, const std::vector<EwCov>& live,
                            double total) const {
    const std::size_t nc = live.size(), n = cfg->n_features;
    pooled_covariance(live, cfg->precision_prior, total, n, ws.sigma);
    // One factor serves all classes, so the log-determinant is the same for each and cancels in
    // the posterior; the classes differ by prior and distance alone.
    if (!factor(ws.sigma, ws.scratch_factor)) return false;
    const CachedFactor& f = ws.scratch_factor;
    for (std::size_t k = 0; k < nc; ++k) {
        const EwCov& c = live[k];
        if (!(c.w_sum > 0)) continue;
        ws.logp[k] = std::log(c.w_sum / total) - 0.5 * f.logdet - 0.5 * ws.quadratic(f.factor, x, c, n);
    }
    return true;
}

bool EwClass::score(Scratch& ws, std::span<const double> x, std::vector<CachedFactor>* cache) const {
    // Filled with NaN first, so each early return below leaves a complete unscored row. The lost
    // flag is cleared here too, because update reads it even when scoring stops early.
    ws.out.assign(row_width(), kNaN);
    ws.lost = false;
    if (!all_finite(x)) return false;
    const std::vector<EwCov>* live = live_classes(ws);
    if (!live) return false;
    const double total = total_weight(*live);
    if (!(total > 0)) return false;
    const std::size_t n = cfg->n_features;
    ws.logp.assign(live->size(), -HUGE_VAL);
    ws.sigma.resize(n * n);
    bool factored = true;
    switch (cfg->covariance) {
        case Covariance::Full: factored = full_scores(ws, x, *live, total, cache); break;
        case Covariance::Diagonal: diagonal_scores(ws, x, *live, total); break;
        case Covariance::Shared: factored = shared_scores(ws, x, *live, total); break;
    }
    // True reports a failed factorisation only. A row skipped for non-finite features or too
    // little weight returns false, though its scores are NaN as well.
    if (!factored) return true;
    posterior(ws.logp, ws.out);
    return false;
}

// Passing no cache keeps the model unchanged. The targets and the elapsed time are not used, and a
// failed factorisation is not counted, as the count covers learned rows.
StepResult EwClass::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    Scratch& ws = scratch();
    score(ws, x, nullptr);
    return {ws.out, std::nullopt, n_eff()};
}

void EwClass::learn(std::vector<EwCov>& into, double& n_eff, std::size_t label, std::span<const double> x, double a,
                    double w, bool weighted, Scratch& ws, std::vector<CachedFactor>* cache) {
    for (std::size_t c = 0; c < into.size(); ++c) {
        if (c == label) {
            ewcov::push(into[c], x, a, w, ws.cov);
            // The class's covariance has just changed, so its factor is stale. The other classes
            // keep their cached factors through the decay.
            if (cache && c < cache->size()) (*cache)[c].held = CachedFactor::Held::Empty;
        } else {
            ewcov::decay_only(into[c], a, ws.cov);
        }
    }
    // Weight is added even when the row has no label. With n_eff 10, a 0.9 and w 2, the new value
    // is 9 + 2 = 11.
    n_eff = add_clamped(a * n_eff, weighted ? w : 0.0);
}

StepResult EwClass::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    const double a = decay_factor(cfg->decay, dt);
    // Taken before anything is learned, so the returned weight is the one the scores were made
    // with.
    const double held = n_eff();
    const bool finite = all_finite(x);
    Scratch& ws = scratch();
    if (score(ws, x, &cache_)) ++solve_failures;
    // A NaN, zero, negative or infinite weight, or a non-finite feature, makes the row decay the
    // totals without adding to them.
    const bool weighted = finite && w > 0 && w < HUGE_VAL;
    // One past the last class stands for no label; learn then finds no match and decays every
    // class.
    std::size_t label = classes.size();
    if (weighted && !y.empty() && y[0].usable) {
        const double v = y[0].value;
        // With three classes, 2 is accepted, while 3, -1, 1.5 and NaN are not. The range is tested
        // before the cast because converting an out-of-range double to an integer is undefined.
        if (v >= 0 && v < static_cast<double>(classes.size()) && v == std::floor(v)) label = static_cast<std::size_t>(v);
    }
    bool restart = false;
    if (win) {
        // A window that lost a column's spread to rows before it starts a
        // younger total with this row; a row that dwarfs its class in the
        // total the window's newest snapshots are taken of, after it.
        if (ws.lost && !win->restart) restart_window();
        const std::vector<EwCov>& source = win->restart ? win->restart->total.classes : window_classes();
        // Judged before the row is learned, or the row would be part of the moments it is compared
        // with. The bound on label also keeps an unlabelled row from indexing past the end.
        restart = label < source.size() && window::dwarfed(source[label], x);
        window::advance(
            *win, *win_account_, dt,
            [&](ClassMoments& snap) {
                // The sources are looked up again at the time of the snapshot, since a younger
                // total may have been adopted by then. Its weight and moments are decayed by this
                // row's factor but do not include the row, which is learned further down.
                const double n = win->restart ? win->restart->total.n_eff : window_n_eff();
                const std::vector<EwCov>& from = win->restart ? win->restart->total.classes : window_classes();
                snap.n_eff = n * a;
                snap.classes.resize(from.size());
                for (std::size_t c = 0; c < from.size(); ++c) ewcov::snapshot_into(from[c], a, snap.classes[c]);
            },
            SnapshotBytes{}, [&](ClassTotal&& younger) { adopt(std::move(younger)); });
        // The window's view of the classes can change with each row, so factors made while scoring
        // this one cannot be reused for the next.
        empty_cache();
    }
    learn(classes, EwClassState::n_eff, label, x, a, w, weighted, ws, &cache_);
    if (window_total) {
        learn(window_total->classes, window_total->n_eff, label, x, a, w, weighted, ws, nullptr);
        // Runs after both totals have learned the row, so the scales copied are the classes'
        // current ones.
        take_prior_scales(window_total->classes);
    }
    if (win && win->restart) learn(win->restart->total.classes, win->restart->total.n_eff, label, x, a, w, weighted, ws, nullptr);
    // Comes after the learning above, so that the new total starts without the row that dwarfed
    // its class. The returned scores are unaffected, as learning uses other scratch lists.
    if (restart) restart_window();
    return {ws.out, std::nullopt, held};
}

void EwClass::restart_window() {
    window::restart(*win, *win_account_, SnapshotBytes{}, [&](ClassTotal& t) {
        t.n_eff = 0.0;
        t.classes.resize(classes.size());
        // Each class is emptied from its model counterpart, so the new total has one accumulator
        // per class, as restoring a saved window requires.
        for (std::size_t c = 0; c < classes.size(); ++c) window::emptied_into(classes[c], t.classes[c]);
    });
}

void EwClass::take_prior_scales(std::vector<EwCov>& into) const {
    for (std::size_t c = 0; c < into.size() && c < classes.size(); ++c) {
        into[c].prior_scale = classes[c].prior_scale;
        into[c].precision_scale = classes[c].precision_scale;
    }
}

// A younger total is not given the classes' scales while it learns, so it takes them here, before
// it begins to feed the scores.
void EwClass::adopt(ClassTotal&& younger) {
    take_prior_scales(younger.classes);
    window_total = std::move(younger);
}

// Does nothing without a window. Meeting the budget can also make a younger total take over. The
// factor cache is left alone because update has already emptied it for a windowed model.
void EwClass::enforce_window_budget(const WindowBudget& budget) {
    if (win)
        window::enforce_budget(*win, *win_account_, budget, SnapshotBytes{},
                               [&](ClassTotal&& younger) { adopt(std::move(younger)); });
}

// Shapes are checked before the record becomes a model, because scoring indexes means and n * n
// matrices without further checks.
EwClass EwClass::restore_record(EwClassState m) {
    const auto& cfg = *m.cfg;
    const std::size_t n = cfg.n_features, nc = cfg.n_classes;
    if (m.classes.size() != nc || m.win.has_value() != cfg.window.has_value()) wrong_shape();
    for (const EwCov& c : m.classes)
        if (!ewcov::fits_unblocked(c, n)) wrong_shape();
    // Scoring subtracts the oldest snapshot class by class.
    if (m.win)
        for (const auto& [t, snap] : m.win->snaps.ring) {
            if (snap.classes.size() != nc) wrong_shape();
            for (const Moments& s : snap.classes)
                if (s.m.size() != n || s.c.size() != n * n) wrong_shape();
        }
    // The window's totals are made as the classes they stand beside.
    const auto beside = [&](const ClassTotal& t) {
        if (t.classes.size() != nc) return false;
        for (std::size_t c = 0; c < nc; ++c)
            if (!ewcov::fits_unblocked(t.classes[c], n) || !ewcov::made_alike(t.classes[c], m.classes[c])) return false;
        return true;
    };
    // A separate total has meaning only beside a window, so a record holding one without the other
    // is refused.
    if (m.window_total && (!m.win || !beside(*m.window_total))) wrong_shape();
    if (m.win && (!window::restart_fits(*m.win) || (m.win->restart && !beside(m.win->restart->total))))
        wrong_shape();
    // The constructor gives classes their runs only when there is a window. A windowed record must
    // therefore have them on, while without a window they are switched off.
    if (cfg.window) {
        for (const EwCov& c : m.classes)
            if (c.runs.off) throw StateError::invalid("ew_class: a windowed state whose runs are off");
    } else {
        ewcov::runs_off(m.classes);
    }
    EwClass live(std::move(m));
    // The constructor used here only moves the record in, so the cache and the window's account
    // must be made before the first row.
    live.size_buffers();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers; the
// co-moment accumulators it holds call their own, compiled in ewcov.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::EwClassState>;
