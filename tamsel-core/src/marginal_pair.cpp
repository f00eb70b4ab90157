// The statistics of one (target, feature) pair read from a marginal model:
// the base moments (over the whole decayed history, or over its window),
// correlation, slope and t statistic, lagged correlations with a serial
// correction, and the bin profile with its best split.
#include <algorithm>
#include <cmath>
#include <limits>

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

bool run_covers(const Runs& r, std::size_t n, std::size_t i, std::uint64_t first) {
    if (r.x.size() != n || r.start.size() != n) return false;
    return r.start[i] != runs::kNoRun && r.start[i] <= first;
}

}  // namespace

PairRow Marginal::pair_row(std::size_t t, std::size_t f) const {
    if (held_.count > 0) throw Internal("marginal: rows held for a sharded flush are flushed before a pair is read");
    const auto nf = static_cast<std::size_t>(cfg.n_features);
    const auto nt = static_cast<std::size_t>(cfg.n_targets);
    if (t >= nt || f >= nf) throw Internal("marginal: a pair outside the model was read");
    const std::size_t i = t * nf + f;
    PairRow r;

    // 1, 2. Base statistics, over the window when one subtracts a snapshot.
    const MarginalMoments* snap = nullptr;
    double snap_time = 0.0;
    if (win && !win->snaps.ring.empty() && win->snaps.ring.front().second.w_sum != 0) {
        snap_time = win->snaps.ring.front().first;
        snap = &win->snaps.ring.front().second;
    }
    if (!snap) {
        r.n_eff = wt[t];
        // With no weight yet 0/0 gives the processor's NaN, whose sign is
        // set; an undefined size is the quiet NaN like every other statistic.
        const double n_kish = wt[t] * wt[t] / qt[t];
        r.n_kish = std::isnan(n_kish) ? kNaN : n_kish;
        r.mean_x = mx[i];
        r.mean_y = my[t];
        r.var_x = positive_or_zero(sxx[i]);
        r.var_y = positive_or_zero(syy[t]);
        r.cov = sxy[i];
    } else {
        const MarginalMoments& s = *snap;
        const double h = decay_factor(cfg.decay, win->clock - snap_time);
        const double w = wt[t] - s.wt[t] * h;
        if (!(std::isfinite(w) && w > 1e-12 * wt[t])) {
            r.n_eff = 0.0;
        } else {
            const double a = wt[t] / w;
            const double b = s.wt[t] * h / w;
            const double dx = s.mx[i] - mx[i];
            const double dy = s.my[t] - my[t];
            r.n_eff = w;
            r.var_x = positive_or_zero(sxx[i] * a - s.sxx[i] * b - b * a * (dx * dx));
            r.var_y = positive_or_zero(syy[t] * a - s.syy[t] * b - b * a * (dy * dy));
            r.cov = sxy[i] * a - s.sxy[i] * b - b * a * dx * dy;
            r.mean_x = mx[i] - dx * b;
            r.mean_y = my[t] - b * dy;
            // A column that held one value since the snapshot has it exactly, and no spread.
            if (s.rows && t < s.rows->size()) {
                const std::uint64_t rows = (*s.rows)[t];
                const std::uint64_t first = rows == runs::kNoRun ? rows : rows + 1;
                if (run_covers(x_runs, mx.size(), i, first)) {
                    r.cov = 0.0;
                    r.var_x = 0.0;
                    r.mean_x = x_runs.x[i];
                }
                if (run_covers(y_runs, nt, t, first)) {
                    r.var_y = 0.0;
                    r.cov = 0.0;
                    r.mean_y = y_runs.x[t];
                }
            }
            const double q = qt[t] - h * h * s.qt[t];
            r.n_kish = w * w / (q > 0 ? q : 0.0);
        }
    }

    // 3. Correlation, slope and its t statistic, once the pair has the weight.
    const double sd_x = std::sqrt(r.var_x);
    const double sd_y = std::sqrt(r.var_y);
    const double s = sd_x * sd_y;
    const double m = cfg.min_periods[t];
    const bool ready = r.n_eff >= m;
    if (ready) {
        r.corr = s > 0 ? std::clamp(r.cov / s, -1.0, 1.0) : kNaN;
        r.beta = r.var_x > 0 ? r.cov / r.var_x : kNaN;
        r.t = t_stat(r.corr, r.n_kish);
    }

    // 4. Lagged correlations and the serial correction.
    if (lag) {
        const MarginalLags& l = *lag;
        const double vx = sd_x * sd_x;
        const double vy = sd_y * sd_y;
        for (std::size_t j = 0; j < l.lags.size(); ++j) {
            r.lagcorr_xx.push_back(vx > 0 ? l.cxx[j][i] / vx : kNaN);
            r.lagcorr_yy.push_back(vy > 0 ? l.cyy[j][t] / vy : kNaN);
        }
        for (std::size_t c = 0; c < marglag::cross_entries(l); ++c) {
            r.lagcorr_xy.push_back(s > 0 ? l.cxy[c][i] / s : kNaN);
            r.lagcorr_yx.push_back(s > 0 ? l.cyx[c][i] / s : kNaN);
        }
        double inflation = kNaN;
        if (cfg.serial_rule == SerialRule::Truncated) {
            double sum = 0.0;
            for (std::size_t j = 0; j < l.lags.size(); ++j)
                if (std::isfinite(r.lagcorr_xx[j]) && std::isfinite(r.lagcorr_yy[j]))
                    sum += r.lagcorr_xx[j] * r.lagcorr_yy[j];
            inflation = 1 + 2 * sum;
        } else if (cfg.serial_rule == SerialRule::Geometric) {
            r.phi_x = geometric_phi(l.lags, r.lagcorr_xx);
            r.phi_y = geometric_phi(l.lags, r.lagcorr_yy);
            const double phi = r.phi_x * r.phi_y;
            if (std::isfinite(r.phi_x) && std::isfinite(r.phi_y) && phi < 1) inflation = (1 + phi) / (1 - phi);
        }
        if (std::isfinite(inflation) && inflation > 0) {
            r.n_serial = r.n_kish / inflation;
            r.t_serial = std::isfinite(r.corr) ? t_stat(r.corr, r.n_serial) : kNaN;
        }
    }

    // 5. The bin profile and the best single split.
    if (bins && bins->hist) {
        const MarginalBins& h = *bins->hist;
        const std::vector<double>& e = h.edges[f];
        const std::size_t k = e.size();
        const std::size_t o = t * static_cast<std::size_t>(h.off.back()) + static_cast<std::size_t>(h.off[f]);
        const double* w = h.w.data() + o;
        const double* mean = h.mean.data() + o;
        const double* m2 = h.m2.data() + o;
        r.bin_edges = e;
        for (std::size_t b = 0; b <= k; ++b) {
            if (w[b] <= 0) {
                r.bin_n.push_back(0.0);
                r.bin_mean_y.push_back(kNaN);
                r.bin_var_y.push_back(kNaN);
            } else {
                r.bin_n.push_back(h.scale * w[b]);
                r.bin_mean_y.push_back(mean[b]);
                r.bin_var_y.push_back(positive_or_zero(m2[b] / w[b]));
            }
        }
        if (ready) {
            double total = 0.0;
            for (std::size_t b = 0; b <= k; ++b) total += w[b];
            std::optional<double> y0;
            for (std::size_t b = 0; b <= k && !y0; ++b)
                if (w[b] > 0) y0 = mean[b];
            if (total > 0 && y0) {
                double shift = 0.0;
                for (std::size_t b = 0; b <= k; ++b) shift += (mean[b] - *y0) * w[b] / total;
                const double ybar = *y0 + shift;
                double ss = 0.0;
                for (std::size_t b = 0; b <= k; ++b) ss += w[b] * ((mean[b] - ybar) * (mean[b] - ybar)) + m2[b];
                if (ss > 0 && k > 0) {
                    std::optional<double> kept;
                    std::size_t at = 0;
                    double lsum = 0.0;
                    double wsum = 0.0;
                    for (std::size_t j = 0; j < k; ++j) {
                        lsum += (mean[j] - ybar) * w[j];
                        wsum += w[j];
                        if (!(wsum > 0 && total - wsum > 0)) continue;
                        const double gain = (lsum / (total - wsum)) * (lsum / wsum) / (ss / total);
                        // Ties keep the lower edge.
                        if (!kept || gain > *kept) {
                            kept = std::clamp(gain, 0.0, 1.0);
                            at = j;
                        }
                    }
                    if (kept) {
                        r.split_gain = *kept;
                        r.split_at = e[at];
                        const double n = std::isfinite(r.n_serial) ? r.n_serial : r.n_kish;
                        r.split_gain_t = n > 2 ? std::sqrt((n - 2) * r.split_gain / (1 - r.split_gain)) : kNaN;
                    }
                }
            }
        }
    }
    return r;
}

}  // namespace tamsel
