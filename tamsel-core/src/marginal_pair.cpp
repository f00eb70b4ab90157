// The statistics of one (target, feature) pair read from a marginal model:
// the base moments (over the whole decayed history, or over its window),
// correlation, slope and t statistic, lagged correlations with a serial
// correction, and the bin profile with its best split.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "core/base/error.hpp"
#include "core/marginal.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double positive_or_zero(double v) { return v > 0 ? v : 0.0; }

// corr × √((n − 2) / (1 − corr²)) on n rows, NaN for n of 2 or fewer.
double t_stat(double corr, double n) { return n > 2 ? corr * std::sqrt((n - 2) / (1 - corr * corr)) : kNaN; }

// exp(Σ k ln ρ_k / Σ k²) over the lags k whose autocorrelation ρ_k is finite
// and positive: the decay of a geometric fit through the origin of ln ρ.
double geometric_phi(std::span<const std::uint64_t> lags, std::span<const double> rho) {
    double num = 0.0;
    double den = 0.0;
    std::size_t used = 0;
    for (std::size_t j = 0; j < lags.size(); ++j) {
        if (!(std::isfinite(rho[j]) && rho[j] > 0)) continue;
        const auto k = static_cast<double>(lags[j]);
        num += k * std::log(rho[j]);
        den += k * k;
        ++used;
    }
    if (used < 2 || !(den > 0)) return kNaN;
    return std::exp(num / den);
}

// Where a pair's numbers sit: target t, feature f, and the pair's index i.
struct PairAt {
    std::size_t t, f, i;
};

// The spreads the later steps divide by, taken once from the base moments.
struct Spreads {
    double sd_x, sd_y;
    double s;  // sd_x × sd_y
};

Spreads spreads_of(const PairRow& r) {
    const double sd_x = std::sqrt(r.var_x);
    const double sd_y = std::sqrt(r.var_y);
    return {sd_x, sd_y, sd_x * sd_y};
}

// The window's oldest snapshot, with the clock it was taken at, when it has
// weight to subtract; null otherwise (no window, or nothing in it yet).
const std::pair<double, MarginalMoments>* window_start(const MarginalState& m) {
    if (!m.win || m.win->snaps.ring.empty() || m.win->snaps.ring.front().second.w_sum == 0) return nullptr;
    return &m.win->snaps.ring.front();
}

// Base statistics over the whole decayed history.
void whole_history_moments(const MarginalState& m, const PairAt& at, PairRow& r) {
    const std::size_t t = at.t, i = at.i;
    r.n_eff = m.wt[t];
    // With no weight yet 0/0 gives the processor's NaN, whose sign is
    // set; an undefined size is the quiet NaN like every other statistic.
    const double n_kish = m.wt[t] * m.wt[t] / m.qt[t];
    r.n_kish = std::isnan(n_kish) ? kNaN : n_kish;
    r.mean_x = m.mx[i];
    r.mean_y = m.my[t];
    r.var_x = positive_or_zero(m.sxx[i]);
    r.var_y = positive_or_zero(m.syy[t]);
    r.cov = m.sxy[i];
}

// A column that held one value since the snapshot has it exactly, and no
// spread.
void constant_runs_since(const MarginalState& m, const MarginalMoments& s, const PairAt& at, PairRow& r) {
    const std::size_t t = at.t, i = at.i;
    if (!s.rows || t >= s.rows->size()) return;
    const std::uint64_t rows = (*s.rows)[t];
    const std::uint64_t first = rows == runs::kNoRun ? rows : rows + 1;
    if (runs::covers(m.x_runs, m.mx.size(), i, first)) {
        r.cov = 0.0;
        r.var_x = 0.0;
        r.mean_x = m.x_runs.x()[i];
    }
    if (runs::covers(m.y_runs, m.cfg->n_targets, t, first)) {
        r.var_y = 0.0;
        r.cov = 0.0;
        r.mean_y = m.y_runs.x()[t];
    }
}

// Base statistics over the window: the history less the snapshot `start`,
// decayed to the present; only a weight above a sliver of the whole counts.
void window_moments(const MarginalState& m, const std::pair<double, MarginalMoments>& start, const PairAt& at,
                    PairRow& r) {
    const std::size_t t = at.t, i = at.i;
    const MarginalMoments& s = start.second;
    const double h = decay_factor(m.cfg->decay, m.win->clock - start.first);
    const double w = m.wt[t] - s.wt[t] * h;
    if (!(std::isfinite(w) && w > 1e-12 * m.wt[t])) {
        r.n_eff = 0.0;
        return;
    }
    const double a = m.wt[t] / w;
    const double b = s.wt[t] * h / w;
    const double dx = s.mx[i] - m.mx[i];
    const double dy = s.my[t] - m.my[t];
    r.n_eff = w;
    r.var_x = positive_or_zero(m.sxx[i] * a - s.sxx[i] * b - b * a * (dx * dx));
    r.var_y = positive_or_zero(m.syy[t] * a - s.syy[t] * b - b * a * (dy * dy));
    r.cov = m.sxy[i] * a - s.sxy[i] * b - b * a * dx * dy;
    r.mean_x = m.mx[i] - dx * b;
    r.mean_y = m.my[t] - b * dy;
    constant_runs_since(m, s, at, r);
    const double q = m.qt[t] - h * h * s.qt[t];
    r.n_kish = w * w / (q > 0 ? q : 0.0);
}

// Correlation, slope and its t statistic, once the pair has the weight the
// target asks for; says whether it has.
bool correlate(const Spreads& sd, double min_periods, PairRow& r) {
    if (!(r.n_eff >= min_periods)) return false;
    r.corr = sd.s > 0 ? std::clamp(r.cov / sd.s, -1.0, 1.0) : kNaN;
    r.beta = r.var_x > 0 ? r.cov / r.var_x : kNaN;
    r.t = t_stat(r.corr, r.n_kish);
    return true;
}

// The lagged co-moments as correlations.
void lag_correlations(const MarginalLags& l, const PairAt& at, const Spreads& sd, PairRow& r) {
    const double vx = sd.sd_x * sd.sd_x;
    const double vy = sd.sd_y * sd.sd_y;
    for (std::size_t j = 0; j < l.lags.size(); ++j) {
        r.lagcorr_xx.push_back(vx > 0 ? l.cxx[j][at.i] / vx : kNaN);
        r.lagcorr_yy.push_back(vy > 0 ? l.cyy[j][at.t] / vy : kNaN);
    }
    for (std::size_t c = 0; c < marglag::cross_entries(l); ++c) {
        r.lagcorr_xy.push_back(sd.s > 0 ? l.cxy[c][at.i] / sd.s : kNaN);
        r.lagcorr_yx.push_back(sd.s > 0 ? l.cyx[c][at.i] / sd.s : kNaN);
    }
}

// How much serial dependence inflates the variance, by the configured rule
// (the geometric rule also sets phi_x and phi_y); NaN when it cannot say.
double serial_inflation(std::span<const std::uint64_t> lags, std::optional<SerialRule> rule, PairRow& r) {
    if (rule == SerialRule::Truncated) {
        double sum = 0.0;
        for (std::size_t j = 0; j < lags.size(); ++j)
            if (std::isfinite(r.lagcorr_xx[j]) && std::isfinite(r.lagcorr_yy[j]))
                sum += r.lagcorr_xx[j] * r.lagcorr_yy[j];
        return 1 + 2 * sum;
    }
    if (rule == SerialRule::Geometric) {
        r.phi_x = geometric_phi(lags, r.lagcorr_xx);
        r.phi_y = geometric_phi(lags, r.lagcorr_yy);
        const double phi = r.phi_x * r.phi_y;
        if (std::isfinite(r.phi_x) && std::isfinite(r.phi_y) && phi < 1) return (1 + phi) / (1 - phi);
    }
    return kNaN;
}

// The sample size and t statistic the serial inflation leaves.
void serial_correction(double inflation, PairRow& r) {
    if (!(std::isfinite(inflation) && inflation > 0)) return;
    r.n_serial = r.n_kish / inflation;
    r.t_serial = std::isfinite(r.corr) ? t_stat(r.corr, r.n_serial) : kNaN;
}

// One pair's bins: feature f's edges and, for target t, the k + 1 bins'
// weights, target means and squared deviations.
struct PairBins {
    const std::vector<double>& edges;
    std::size_t k;
    const double* w;
    const double* mean;
    const double* m2;
    double scale;
};

PairBins pair_bins(const MarginalBins& h, const PairAt& at) {
    const std::vector<double>& e = h.edges[at.f];
    const std::size_t o = at.t * static_cast<std::size_t>(h.off.back()) + static_cast<std::size_t>(h.off[at.f]);
    return {e, e.size(), h.w.data() + o, h.mean.data() + o, h.m2.data() + o, h.scale};
}

// The bin profile: each bin's weight, target mean and variance.
void bin_profile(const PairBins& p, PairRow& r) {
    r.bin_edges = p.edges;
    for (std::size_t b = 0; b <= p.k; ++b) {
        if (p.w[b] <= 0) {
            r.bin_n.push_back(0.0);
            r.bin_mean_y.push_back(kNaN);
            r.bin_var_y.push_back(kNaN);
        } else {
            r.bin_n.push_back(p.scale * p.w[b]);
            r.bin_mean_y.push_back(p.mean[b]);
            r.bin_var_y.push_back(positive_or_zero(p.m2[b] / p.w[b]));
        }
    }
}

// The bins' total weight, the target's mean over them and its total sum of
// squares about that mean.
struct BinTotals {
    double total, ybar, ss;
};

// The mean is taken as a shift from the first weighted bin's mean, so that
// the sums add small differences; nothing when no bin has weight.
std::optional<BinTotals> bin_totals(const PairBins& p) {
    double total = 0.0;
    for (std::size_t b = 0; b <= p.k; ++b) total += p.w[b];
    std::optional<double> y0;
    for (std::size_t b = 0; b <= p.k && !y0; ++b)
        if (p.w[b] > 0) y0 = p.mean[b];
    if (!(total > 0 && y0)) return std::nullopt;
    double shift = 0.0;
    for (std::size_t b = 0; b <= p.k; ++b) shift += (p.mean[b] - *y0) * p.w[b] / total;
    const double ybar = *y0 + shift;
    double ss = 0.0;
    for (std::size_t b = 0; b <= p.k; ++b) ss += p.w[b] * ((p.mean[b] - ybar) * (p.mean[b] - ybar)) + p.m2[b];
    return BinTotals{total, ybar, ss};
}

// The best single split: the edge whose two sides explain the largest share
// of the target's sum of squares, with that share's t statistic on the
// serially corrected size where there is one.
void best_split(const PairBins& p, PairRow& r) {
    const std::optional<BinTotals> totals = bin_totals(p);
    if (!totals || !(totals->ss > 0 && p.k > 0)) return;
    const auto [total, ybar, ss] = *totals;
    std::optional<double> kept;
    std::size_t at = 0;
    double lsum = 0.0;
    double wsum = 0.0;
    for (std::size_t j = 0; j < p.k; ++j) {
        lsum += (p.mean[j] - ybar) * p.w[j];
        wsum += p.w[j];
        if (!(wsum > 0 && total - wsum > 0)) continue;
        const double gain = (lsum / (total - wsum)) * (lsum / wsum) / (ss / total);
        // Ties keep the lower edge.
        if (!kept || gain > *kept) {
            kept = std::clamp(gain, 0.0, 1.0);
            at = j;
        }
    }
    if (!kept) return;
    r.split_gain = *kept;
    r.split_at = p.edges[at];
    const double n = std::isfinite(r.n_serial) ? r.n_serial : r.n_kish;
    r.split_gain_t = n > 2 ? std::sqrt((n - 2) * r.split_gain / (1 - r.split_gain)) : kNaN;
}

}  // namespace

PairRow Marginal::pair_row(std::size_t t, std::size_t f) const {
    if (held_count() > 0) throw Internal("marginal: rows held for a sharded flush are flushed before a pair is read");
    const auto nf = static_cast<std::size_t>(cfg->n_features);
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
    if (t >= nt || f >= nf) throw Internal("marginal: a pair outside the model was read");
    const PairAt at{t, f, t * nf + f};
    PairRow r;
    if (const auto* start = window_start(*this))
        window_moments(*this, *start, at, r);
    else
        whole_history_moments(*this, at, r);
    const Spreads sd = spreads_of(r);
    const bool ready = correlate(sd, cfg->min_periods[t], r);
    if (lag) {
        lag_correlations(*lag, at, sd, r);
        serial_correction(serial_inflation(lag->lags, cfg->serial_rule, r), r);
    }
    if (bins && bins->hist) {
        const PairBins p = pair_bins(*bins->hist, at);
        bin_profile(p, r);
        if (ready) best_split(p, r);
    }
    return r;
}

}  // namespace tamsel
