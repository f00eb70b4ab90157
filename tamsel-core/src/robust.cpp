#include "core/robust.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/linear_score.hpp"
#include "core/num/compensated.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The quantile band's exponent of d / wobs, and the rows of warm-up per
// column a target needs before the band applies.
constexpr double kBandPower = 0.4;
constexpr double kWarmRowsPerColumn = 3.0;
// The least share of a feature's variance that the features before it
// leave unexplained, in a row's leverage.
constexpr double kDependentShare = 1e-12;

[[noreturn]] void wrong_shape() { throw StateError::invalid("robust: the accumulators have the wrong shape"); }

bool rows_of(const std::vector<std::vector<double>>& rows, std::size_t n, std::size_t width) {
    if (rows.size() != n) return false;
    for (const auto& r : rows)
        if (r.size() != width) return false;
    return true;
}

// Where feature a's row of a packed lower triangle starts: entry (a, b),
// b <= a, is at row(a) + b.
constexpr std::size_t row_at(std::size_t a) { return a * (a + 1) / 2; }

// The feature columns first..d-1 of co-moments c factored as L D Lᵀ into f,
// packed by feature (L below the diagonal, D on it). A pivot, what the
// columns before leave of a column's variance, is held to kDependentShare
// of that variance, so that a row off the span of the rows learned reads
// as the immense leverage it has while rounding in a column the others
// explain adds next to nothing. A column of no variance gets D = 0 and no
// share in the others.
void factor_features(const EwCov& c, std::size_t first, std::size_t d, double* f) {
    for (std::size_t a = 0, j = first; j < d; ++a, ++j) {
        const double cjj = c.c[j * d + j];
        double* const la = f + row_at(a);
        if (!(cjj > 0)) {
            std::fill(la, la + a + 1, 0.0);
            continue;
        }
        double pivot = cjj;
        for (std::size_t b = 0; b < a; ++b) {
            const double* const lb = f + row_at(b);
            if (!(lb[b] > 0)) {
                la[b] = 0.0;
                continue;
            }
            double e = c.c[j * d + first + b];
            for (std::size_t i = 0; i < b; ++i) e -= la[i] * lb[i] * f[row_at(i) + i];
            la[b] = e / lb[b];
            pivot -= la[b] * e;
        }
        la[a] = std::fmax(pivot, kDependentShare * cjj);
    }
}

// A row's leverage in a target's moments: 1 + devᵀ C⁻¹ dev over the feature
// columns, the factor by which a step of the mean moves the row's own
// prediction, read through the factor f of C (factor_features). With
// uncorrelated features each column adds dev²/C_jj, as a diagonal would;
// correlated ones add what the diagonal misses, all of it for a row off
// the span of the rows learned (features that moved together, or
// directions a run of alike rows left empty). A column of no variance adds
// +inf where the row leaves its mean. y holds L⁻¹ dev, by feature.
double row_leverage(const double* f, std::span<const double> dev, std::size_t first, std::size_t d,
                    std::vector<double>& y) {
    y.resize(d);
    double leverage = 1.0;
    for (std::size_t a = 0, j = first; j < d; ++a, ++j) {
        const double* const la = f + row_at(a);
        if (!(la[a] > 0)) {
            y[a] = 0.0;
            if (dev[j] != 0) leverage += HUGE_VAL;
            continue;
        }
        double ya = dev[j];
        for (std::size_t b = 0; b < a; ++b) ya -= la[b] * y[b];
        y[a] = ya;
        leverage += ya * ya / la[a];
    }
    return leverage;
}

}  // namespace

std::optional<std::string> RobustCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "n_features and n_targets must be >= 1";
    if (const auto* q = std::get_if<RobustLoss::Quantile>(&loss.value)) {
        if (!(q->tau > 0 && q->tau < 1)) return "quantile must be in (0, 1)";
    } else if (!(std::get<RobustLoss::Huber>(loss.value).delta > 0)) {
        return "huber_delta must be > 0";
    }
    if (ridge < 0) return "ridge must be >= 0";
    if (quantile_eps <= 0) return "quantile_eps must be > 0";
    return std::nullopt;
}

Robust::Robust(RobustCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const std::size_t nt = cfg->n_targets, d = cfg->d();
    EwCov fresh = ewcov::fresh(d);
    ewcov::runs_off(fresh);
    cov.assign(nt, fresh);
    wj.assign(nt, 0.0);
    wobs.assign(nt, 0.0);
    cross.assign(nt, std::vector<double>(d, 0.0));
    ybar.assign(nt, 0.0);
    sig2.assign(nt, 0.0);
    wsig.assign(nt, 0.0);
    ybar_lo.assign(nt, 0.0);
    size_buffers();
}

struct Robust::Scratch {
    std::vector<double> row;  // the design row
    std::vector<double> dev;  // the row less the target's means
    std::vector<double> ldl;  // a row's deviations through a factor
    std::vector<double> s;    // scales of the solved columns
    std::vector<std::size_t> active;
    std::vector<double> g;    // the system
    std::vector<double> q;    // its right-hand side
    std::vector<std::vector<double>> next;  // the coefficients being solved; the old ones after
    solve::Workspace solver;
    EwCovScratch cov;
};

Robust::Scratch& Robust::scratch() { return thread_scratch<Scratch>(); }

void Robust::size_buffers() {
    out_.assign(cfg->n_targets, kNaN);
    // Only the quantile loss reads a row's leverage; every factor starts
    // stale.
    if (std::holds_alternative<RobustLoss::Quantile>(cfg->loss.value)) ldl_.assign(cfg->n_targets * factor_size(), 0.0);
}

std::size_t Robust::factor_size() const { return row_at(cfg->n_features) + 1; }

const double* Robust::features_factor(std::size_t t) {
    double* const f = ldl_.data() + t * factor_size();
    double& fresh = f[factor_size() - 1];
    if (fresh != 1.0) {
        factor_features(cov[t], cfg->add_intercept ? 1 : 0, cfg->d(), f);
        fresh = 1.0;
    }
    return f;
}

StepResult Robust::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    std::fill(out_.begin(), out_.end(), kNaN);
    const auto features = x.first(std::min<std::size_t>(cfg->n_features, x.size()));
    if (w_raw >= cfg->min_periods && beta) {
        for (std::size_t t = 0; t < cfg->n_targets; ++t)
            if (wj[t] > 0) out_[t] = linear_score(features, (*beta)[t], cfg->add_intercept);
    }
    return {out_, std::nullopt, w_raw};
}

void Robust::add_to_mean(std::size_t t, double g) {
    if (ybar_lo.size() != cfg->n_targets) ybar_lo.assign(cfg->n_targets, 0.0);
    compensated_add(ybar[t], ybar_lo[t], g);
}

StepResult Robust::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    Scratch& wk = scratch();
    const double a = decay_factor(cfg->decay, dt);
    const std::size_t d = cfg->d();
    model_row(x, cfg->add_intercept, d, wk.row);
    const StepResult out = predict(x, y, dt);
    const double w_plus = w > 0 && w < HUGE_VAL ? w : 0.0;
    const auto* quantile = std::get_if<RobustLoss::Quantile>(&cfg->loss.value);
    for (std::size_t t = 0; t < cfg->n_targets; ++t) {
        wsig[t] = a * wsig[t];
        const double o = a * wobs[t];
        const double wj_decayed = a * wj[t];
        if (!y[t].usable) {
            ewcov::decay_only(cov[t], a, wk.cov);
            wj[t] = wj_decayed;
            wobs[t] = o;
            continue;
        }
        wobs[t] = add_clamped(w_plus, o);
        const double p = out_[t];
        const double scale = sig2[t] > 0 ? std::sqrt(sig2[t]) : 1.0;
        const double r = y[t].value - p;
        double z = y[t].value;
        double omega = w;
        bool out_of_band = false;
        if (quantile) {
            const double dd = static_cast<double>(d);
            const bool warm = wj_decayed >= dd && std::isfinite(p) && o >= kWarmRowsPerColumn * dd;
            if (warm) {
                const double eps = cfg->quantile_eps;
                const double power = std::pow(dd / o, kBandPower);
                const double h = (std::isnan(power) ? eps : std::max(eps, power)) * scale;
                const double psi = r > 0 ? quantile->tau : quantile->tau - 1;
                if (std::fabs(r) < h) {
                    z = y[t].value + (quantile->tau - 0.5) * (2.0 * h);
                } else if (step_out_of_band(wk, t, a, wj_decayed, r, psi * h * 2 * w)) {
                    out_of_band = true;
                } else {
                    // A row the moments cannot take as a step is learned as
                    // a row: its error clipped to the band's edge, where the
                    // working response is the prediction moved by ψ × 2h.
                    z = p + psi * (2.0 * h);
                }
            }
        } else {
            const double bound = std::get<RobustLoss::Huber>(cfg->loss.value).delta * scale;
            const double u = !std::isfinite(p) || r == 0 || std::fabs(r) <= bound ? 1.0 : bound / std::fabs(r);
            omega = u * w;
        }
        if (!out_of_band) {
            if (!(omega > 0)) {
                ewcov::decay_only(cov[t], a, wk.cov);
                wj[t] = wj_decayed;
                continue;
            }
            if (learn_moments(wk, t, wj_decayed, z, omega)) {
                ewcov::push(cov[t], wk.row, a, omega, wk.cov);
                if (!ldl_.empty()) ldl_[(t + 1) * factor_size() - 1] = 0.0;  // stale
            } else {
                ewcov::decay_only(cov[t], a, wk.cov);
                wj[t] = wj_decayed;
            }
        }
        // The error scale follows every finite prediction of a present target.
        if (std::isfinite(p)) {
            const double v = weighted_mean(w, r * r, wsig[t], sig2[t]);
            if (std::isfinite(v)) {
                sig2[t] = v;
                wsig[t] = add_clamped(w, wsig[t]);
            }
        }
    }
    w_raw = add_clamped(w, a * w_raw);
    clock_since_solve = add_clamped(clock_since_solve, dt);
    rows_since_solve += 1;  // wraps
    const bool wait = cfg->solve_every > 0 && clock_since_solve < cfg->solve_every &&
                      rows_since_solve < cfg->max_rows_between_solves && (beta || w_raw < cfg->min_periods);
    if (!wait) solve(wk);
    return out;
}

bool Robust::learn_moments(Scratch& wk, std::size_t t, double wj_decayed, double z, double omega) {
    const EwCov& c = cov[t];
    const double total = add_clamped(wj_decayed, omega);
    const double f = omega / total;
    const double e = z - ybar[t] - (t < ybar_lo.size() ? ybar_lo[t] : 0.0);
    const double keep = wj_decayed / total;
    const auto& cr = cross[t];
    const std::size_t n = std::min(cr.size(), cfg->d());
    // A working response past the largest double (a band as wide as a huge
    // scale), or moments it would carry there, is not learned.
    auto& next = wk.dev;
    next.resize(n);
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) {
        const double dev = ewcov::deviation(c, j, wk.row[j]);
        next[j] = keep * cr[j] + keep * f * e * dev;
        finite = finite && std::isfinite(next[j]);
    }
    double hi = ybar[t], lo = t < ybar_lo.size() ? ybar_lo[t] : 0.0;
    compensated_add(hi, lo, f * e);
    if (!(finite && std::isfinite(hi) && std::isfinite(lo))) return false;
    std::copy_n(next.begin(), n, cross[t].begin());
    add_to_mean(t, f * e);
    wj[t] = total;
    return true;
}

bool Robust::step_out_of_band(Scratch& wk, std::size_t t, double a, double wj_decayed, double r, double step) {
    EwCov& c = cov[t];
    const std::size_t d = cfg->d(), first = cfg->add_intercept ? 1 : 0;
    const bool moves = wj_decayed > 0 && std::isfinite(step);
    double u = 0.0;
    if (moves) {
        wk.dev.resize(d);
        for (std::size_t j = 0; j < d; ++j) wk.dev[j] = ewcov::deviation(c, j, wk.row[j]);
        // The step moves the row's own prediction by u times the row's
        // leverage. One that would carry it past the target finds moments
        // that do not describe the row (it moves the coefficients without
        // bound where they hold little weight); the row is learned instead.
        u = step / wj_decayed;
        if (std::fabs(r) / row_leverage(features_factor(t), wk.dev, first, d, wk.ldl) < std::fabs(u)) return false;
    }
    ewcov::decay_only(c, a, wk.cov);
    wj[t] = wj_decayed;
    if (!moves) return true;
    auto& cr = cross[t];
    const std::size_t n = std::min(cr.size(), d);
    // A step that would carry a cross-moment or the mean past the largest
    // double is not taken.
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) finite = finite && std::isfinite(cr[j] + wk.dev[j] * u);
    double hi = ybar[t], lo = t < ybar_lo.size() ? ybar_lo[t] : 0.0;
    compensated_add(hi, lo, u);
    if (!(finite && std::isfinite(hi) && std::isfinite(lo))) return true;
    for (std::size_t j = 0; j < n; ++j) cr[j] = cr[j] + wk.dev[j] * u;
    if (u != 0 || std::isnan(u)) add_to_mean(t, u);
    return true;
}

bool Robust::solve_target(Scratch& wk, std::size_t t, std::vector<double>& coef) {
    wk.s.resize(cfg->d());
    const EwCov& c = cov[t];
    const std::size_t d = cfg->d(), first = cfg->add_intercept ? 1 : 0;
    const double ybar_t = ybar[t];
    // With an intercept the equations are centred; without one they use
    // the uncentred moments of every column.
    const auto moment = [&](std::size_t i, std::size_t j) {
        return first ? c.c[i * d + j] : c.m[i] * c.m[j] + c.c[i * d + j];
    };
    wk.active.clear();
    for (std::size_t j = first; j < d; ++j) {
        if (!cfg->standardize) {
            wk.s[j] = 1.0;
            wk.active.push_back(j);
            continue;
        }
        const double m2 = moment(j, j);
        wk.s[j] = std::sqrt(std::fmax(m2, 0.0));
        if (first ? (m2 > 0 && m2 < HUGE_VAL) : wk.s[j] > 0) wk.active.push_back(j);
    }
    std::fill(coef.begin(), coef.end(), 0.0);
    if (wk.active.empty()) {
        if (first) coef[0] = ybar_t;
        return true;
    }
    const std::size_t na = wk.active.size();
    wk.g.resize(na * na);
    wk.q.resize(na);
    for (std::size_t a = 0; a < na; ++a) {
        const std::size_t ia = wk.active[a];
        for (std::size_t b = 0; b < na; ++b) {
            const std::size_t ib = wk.active[b];
            wk.g[a * na + b] = moment(ia, ib) / (wk.s[ia] * wk.s[ib]);
        }
        wk.g[a * na + a] += cfg->ridge;
        wk.q[a] = (first ? cross[t][ia] : c.m[ia] * ybar_t + cross[t][ia]) / wk.s[ia];
    }
    if (!solve::solve_spd(wk.g, wk.q, na, 1, wk.solver)) return false;
    for (std::size_t a = 0; a < na; ++a) coef[wk.active[a]] = wk.solver.x[a] / wk.s[wk.active[a]];
    if (first) {
        double icpt = ybar_t;
        for (std::size_t j = 1; j < d; ++j) icpt -= c.m[j] * coef[j];
        coef[0] = icpt;
    }
    solve_failures += wk.solver.factor.attempt;
    return true;
}

void Robust::solve() { solve(scratch()); }

void Robust::solve(Scratch& wk) {
    const std::size_t nt = cfg->n_targets, d = cfg->d();
    wk.next.resize(nt);
    for (std::size_t t = 0; t < nt; ++t) {
        auto& coef = wk.next[t];
        coef.assign(d, 0.0);
        if (!(wj[t] > 0)) continue;
        // Coefficients that are not finite (extreme moments) count as a
        // failed solve: the ones held stay, finite, as a file holds them.
        bool solved = solve_target(wk, t, coef);
        for (std::size_t j = 0; j < d && solved; ++j) solved = std::isfinite(coef[j]);
        if (!solved) {
            ++solve_failures;
            if (beta)
                coef.assign((*beta)[t].begin(), (*beta)[t].end());
            else
                std::fill(coef.begin(), coef.end(), 0.0);
        }
    }
    take_over(beta, wk.next);
    clock_since_solve = 0;
    rows_since_solve = 0;
}

Robust Robust::restore_record(RobustState m) {
    const auto& cfg = *m.cfg;
    const std::size_t nt = cfg.n_targets;
    std::size_t d = 0;
    if (__builtin_add_overflow(cfg.n_features, cfg.add_intercept ? 1 : 0, &d)) wrong_shape();
    if (m.cov.size() != nt || !rows_of(m.cross, nt, d)) wrong_shape();
    // Every target folds its rows in at once; a held-back block would never
    // be bounded.
    for (const EwCov& c : m.cov)
        if (!ewcov::fits_unblocked(c, d)) wrong_shape();
    for (const auto* v : {&m.wj, &m.wobs, &m.ybar, &m.sig2, &m.wsig})
        if (v->size() != nt) wrong_shape();
    if (m.beta && !rows_of(*m.beta, nt, d)) wrong_shape();
    // The solve cadence adds each row's elapsed time to this sum: below zero,
    // or not a number, it would hold the coefficients or solve on every row.
    if (!(m.clock_since_solve >= 0)) wrong_shape();
    for (EwCov& c : m.cov) ewcov::runs_off(c);
    Robust live(std::move(m));
    live.size_buffers();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers; the
// co-moment accumulators it holds call their own, compiled in ewcov.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::RobustState>;
