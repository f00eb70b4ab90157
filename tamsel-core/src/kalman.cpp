#include "core/kalman.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLn2 = 0.6931471805599453;
using ewdiag::kFarOut;
// How far below 0 rounding takes z·P·z, in parts of the most that z and P
// make of it, with ample room.
constexpr double kRounding = 0x1p-26;
constexpr std::string_view kWrongShape = "kalman: state has the wrong shape";

// A per-coordinate list given as one value for all or one per coordinate.
double coordinate(const std::vector<double>& v, std::size_t j) { return v.size() == 1 ? v[0] : v[j]; }

bool one_or(std::size_t len, std::size_t n) { return len == 1 || len == n; }

double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) s += a[j] * b[j];
    return s;
}

// The largest magnitude among a matrix's entries.
double largest_entry(const std::vector<double>& pm) {
    double top = 0.0;
    for (const double v : pm) top = std::fmax(top, std::fabs(v));
    return top;
}

// Whether z·P·z, `spread` (formed on P times `scale`), lies below 0 past what
// rounding makes of a covariance: within a small part of the largest that
// z and the larger of P's entries and its prior p0 make of it. Rounding
// leaves a covariance pinned by rows far more precise than its prior with
// entries near 0 of either sign, and such a row is only let go.
bool negative_past_rounding(double spread, std::span<const double> z, double largest, double scale) {
    double sum = 0.0;
    for (const double v : z) sum += std::fabs(v);
    return spread < -kRounding * (largest * scale) * (sum * sum);
}

// The design dimension of a configuration, or none when it overflows.
std::optional<std::size_t> dimension(const KalmanCfg& c) {
    std::size_t d = 0;
    if (__builtin_add_overflow(c.n_features, c.add_intercept ? 1u : 0u, &d)) return std::nullopt;
    return d;
}

// The parts of a saved record against its configuration and each other, in
// the order a reader checks them.
bool parts_fit(const KalmanState& s) {
    const auto d = dimension(*s.cfg);
    const std::uint64_t nt = s.cfg->n_targets;
    if (!d || *d != s.stats.k || s.beta.size() != nt) return false;
    const std::size_t k = static_cast<std::size_t>(s.stats.k);
    for (const auto& b : s.beta)
        if (b.size() != k) return false;
    if (s.p.size() != (s.cfg->share_p ? 1u : nt)) return false;
    std::size_t kk = 0;
    if (__builtin_mul_overflow(k, k, &kk)) return false;
    for (const auto& m : s.p)
        if (m.size() != kk) return false;
    return s.sig2.size() == s.beta.size() && s.wsig.size() == s.beta.size() && s.wj.size() == s.beta.size();
}

// What the rows index beyond the parts: the scaler's own lists, and the
// per-coordinate lists of the configuration.
bool rows_fit(const KalmanState& s) {
    const std::size_t n = s.cfg->dim();
    if (s.stats.m.size() != n || s.stats.c.size() != n) return false;
    if (s.cfg->q) {
        if (s.cfg->q->size() != n) return false;
    } else if (!one_or(s.cfg->halflife.size(), n)) {
        return false;
    }
    return one_or(s.cfg->revert_halflife.size(), n);
}

}  // namespace

std::optional<std::string> KalmanCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "n_features and n_targets must be >= 1";
    const std::size_t n = dim();
    if (!q) {
        if (!one_or(halflife.size(), n)) return fmt::format("kalman: halflife must have length 1 or {}", n);
        for (double h : halflife)
            if (!(h > 0)) return "kalman: halflife values must be > 0 (inf pins)";
    } else {
        if (q->size() != n) return fmt::format("kalman: q must have length {}", n);
        for (double v : *q)
            if (!(v >= 0)) return "kalman: q values must be >= 0";
    }
    if (!one_or(revert_halflife.size(), n))
        return fmt::format("kalman: revert_halflife must have length 1 or {}", n);
    for (double h : revert_halflife)
        if (!(h > 0)) return "kalman: revert_halflife values must be > 0 (inf = random walk)";
    if (!(p0 > 0)) return "kalman: p0 must be > 0";
    if (obs_var && !(*obs_var > 0)) return "kalman: obs_var must be > 0";
    return std::nullopt;
}

void after_read(KalmanState& s) {
    if (!parts_fit(s)) throw Refusal(std::string(kWrongShape));
}

Kalman::Kalman(KalmanCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto d = dimension(*cfg);
    if (!d) throw Refusal(fmt::format("kalman: {} features cannot be held in memory", cfg->n_features));
    const std::size_t n = *d, nt = cfg->n_targets;
    const std::size_t mats = cfg->share_p ? 1 : nt;
    (void)checked_count(checked_count(n, n, "kalman"), mats, "kalman");
    (void)checked_count(n, nt, "kalman");
    stats = ewdiag::fresh(n);
    beta.assign(nt, std::vector<double>(n, 0.0));
    p.assign(mats, std::vector<double>(n * n, 0.0));
    for (auto& pm : p) start_over(pm);
    sig2.assign(nt, 0.0);
    wsig.assign(nt, 0.0);
    wj.assign(nt, 0.0);
    ensure_workspace();
}

// The design vector, the filter input, P·z, the gain, the reversion factors,
// the scales and the process noise.
struct Kalman::Scratch {
    std::vector<double> g, z, pz, gain, rev, s, qn;
};

Kalman::Scratch& Kalman::scratch(std::size_t n) {
    Scratch& w = thread_scratch<Scratch>();
    if (w.g.size() != n)
        for (auto* v : {&w.g, &w.z, &w.pz, &w.gain, &w.rev, &w.s, &w.qn}) v->assign(n, 0.0);
    return w;
}

void Kalman::ensure_workspace() const {
    if (out_.size() != cfg->n_targets) out_.assign(cfg->n_targets, kNaN);
}

void Kalman::scales(std::vector<double>& out) const {
    const std::size_t n = cfg->dim();
    if (cfg->standardize)
        ewdiag::scales(&stats, n, cfg->add_intercept ? 1 : 0, out);
    else
        out.assign(n, 1.0);
}

void Kalman::filter_input(Scratch& ws, std::span<const double> x) const {
    const std::size_t n = cfg->dim();
    const std::size_t off = cfg->add_intercept ? 1 : 0;
    if (off) ws.g[0] = 1.0;
    // The stream hands over every feature; a short row reads as missing values.
    for (std::size_t j = off; j < n; ++j) ws.g[j] = j - off < x.size() ? x[j - off] : kNaN;
    if (!cfg->standardize) {
        std::copy(ws.g.begin(), ws.g.end(), ws.z.begin());
        return;
    }
    ewdiag::scales(&stats, n, off, ws.s);
    // A column held at one value for a long stretch has a spread decayed
    // toward nothing, which would scale its next move far past any value its
    // coefficient was learned on, and the prediction with it. Once the filter
    // predicts, such a move leaves the column out of the row (0) until the
    // scaler, having learned it, gives the column a spread again. Before
    // that, a spread resting on a row or two is too young to judge a move by.
    const bool judged = stats.w_sum >= cfg->min_periods;
    if (off) ws.z[0] = 1.0;
    for (std::size_t j = off; j < n; ++j) {
        double z = 0.0;
        if (off) {
            const double lo = j < stats.m_lo.size() ? stats.m_lo[j] : 0.0;
            z = (ws.g[j] - stats.m[j] - lo) / ws.s[j];
        } else {
            z = ws.g[j] / ws.s[j];
        }
        ws.z[j] = judged && std::fabs(z) > kFarOut ? 0.0 : z;
    }
}

bool Kalman::reversion(Scratch& ws, double dt) const {
    const auto& rh = cfg->revert_halflife;
    if (std::none_of(rh.begin(), rh.end(), [](double h) { return std::isfinite(h); })) return false;
    for (std::size_t j = 0; j < ws.rev.size(); ++j) {
        const double h = coordinate(rh, j);
        ws.rev[j] = std::isinf(h) ? 1.0 : std::exp2(-dt / h);
    }
    return true;
}

void Kalman::add_process_noise(Scratch& ws, std::vector<double>& pm, double r, double dt) {
    const std::size_t n = cfg->dim();
    for (std::size_t j = 0; j < n; ++j) {
        if (cfg->q) {
            ws.qn[j] = (*cfg->q)[j];
        } else {
            const double h = coordinate(cfg->halflife, j);
            const double a = kLn2 / h;
            ws.qn[j] = std::isinf(h) ? 0.0 : r * (a * a);
        }
        // Held at the largest double over a clock step near it; an
        // unbounded noise rate over no time adds nothing.
        const double noise = ws.qn[j] * dt;
        if (!std::isnan(noise)) pm[j * n + j] = add_clamped(pm[j * n + j], noise);
    }
}

double Kalman::spread_along(Scratch& ws, const std::vector<double>& pm, double scale) const {
    const std::size_t n = cfg->dim();
    for (std::size_t j = 0; j < n; ++j) {
        double s = 0.0;
        if (scale == 1.0)
            for (std::size_t k = 0; k < n; ++k) s += pm[j * n + k] * ws.z[k];
        else
            for (std::size_t k = 0; k < n; ++k) s += (pm[j * n + k] * scale) * ws.z[k];
        ws.pz[j] = s;
    }
    return dot(ws.z, ws.pz);
}

void Kalman::start_over(std::vector<double>& pm) const {
    const std::size_t n = cfg->dim();
    std::fill(pm.begin(), pm.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) pm[j * n + j] = cfg->p0;
}

void Kalman::learn_target(Scratch& ws, std::size_t t, double y, double w, std::vector<double>& pm, double r,
                          bool learned_noise) {
    const std::size_t n = cfg->dim();
    const double e = y - dot(ws.z, beta[t]);
    // A miss the filter cannot weigh leaves the coefficients as they are.
    if (!std::isfinite(e)) return;
    const double noise = r / w;
    // The innovation's variance, with z·P·z and P·z, formed on P times
    // `scale`.
    double scale = 1.0;
    double spread = 0.0;
    const auto weigh = [&] {
        scale = 1.0;
        spread = spread_along(ws, pm, 1.0);
        const double s = noise + spread;
        if (std::isfinite(s) || !std::isfinite(noise)) return s;
        // P·z past the largest double (a covariance held there by the
        // noise): P and the variance share a factor in the gain, so both
        // are formed on P scaled down by a power of two, and the filter
        // learns, and its covariance comes down, again.
        const double top = largest_entry(pm);
        if (!(top > 0.0 && std::isfinite(top))) return s;
        scale = std::ldexp(1.0, -std::ilogb(top));
        spread = spread_along(ws, pm, scale);
        return noise * scale + spread;
    };
    double s = weigh();
    if (!(s > 0) && std::isfinite(noise) &&
        negative_past_rounding(spread, ws.z, std::fmax(largest_entry(pm), cfg->p0), scale)) {
        // P is no covariance (a file edited to one): it would let no row in
        // again, so it starts over, as a new filter's does.
        start_over(pm);
        s = weigh();
    }
    // An innovation the filter cannot weigh (rounding's, or a weight too
    // small to carry the noise) leaves the coefficients as they are.
    if (!(s > 0 && std::isfinite(s))) return;
    // So does a miss far past the spread the filter expects, where that
    // spread was learned from its own misses: after a stretch that leaves
    // them all but nothing (a row held at one value, values near the
    // smallest double), the filter holds some coefficients to a precision
    // no later row can meet, and the first ordinary row would be carried,
    // through their correlations, into the others at 1e50 and more. The
    // miss still enters the learned variance, so the next rows are weighed
    // by a spread that holds them, and learned. The spread is the larger
    // of the innovation's and the misses' own (r, not r / w): the learned
    // variance is a mean of unweighted misses, and rows all weighing far
    // above 1 would otherwise be judged against a spread they never meet.
    // Both are taken back to P's own scale, and compared as squares.
    const double up = 1.0 / scale;
    if (learned_noise && e * e > (kFarOut * kFarOut) * std::fmax(s * up, r + spread * up)) return;
    for (std::size_t j = 0; j < n; ++j) ws.gain[j] = ws.pz[j] / s;
    // So does one that would carry a coefficient or a covariance entry past
    // the largest double (a huge gain times a huge miss): the filter stays a
    // number to learn on. K·Pzᵀ is taken back to P's own scale; the gain is
    // the same on either.
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) finite = finite && std::isfinite(beta[t][j] + ws.gain[j] * e);
    for (std::size_t j = 0; j < n && finite; ++j)
        for (std::size_t k = j; k < n; ++k) {
            const double u = ws.gain[j] * ws.pz[k] * up;
            finite = finite && std::isfinite(pm[j * n + k] - u) && std::isfinite(pm[k * n + j] - u);
        }
    if (!finite) return;
    for (std::size_t j = 0; j < n; ++j) beta[t][j] += ws.gain[j] * e;
    // P -= K·Pzᵀ, one product per pair so a symmetric matrix stays symmetric.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j; k < n; ++k) {
            const double u = ws.gain[j] * ws.pz[k] * up;
            pm[j * n + k] -= u;
            if (k > j) pm[k * n + j] -= u;
        }
}

StepResult Kalman::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    ensure_workspace();
    const std::size_t n = cfg->dim(), nt = cfg->n_targets;
    Scratch& ws = scratch(n);
    const double c = decay_factor(cfg->decay, dt);
    if (reversion(ws, dt)) {
        for (auto& b : beta)
            for (std::size_t j = 0; j < n; ++j) b[j] *= ws.rev[j];
        for (auto& pm : p)
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t k = 0; k < n; ++k) pm[j * n + k] *= ws.rev[j] * ws.rev[k];
    }
    filter_input(ws, x);
    const double held = stats.w_sum;
    std::fill(out_.begin(), out_.end(), kNaN);
    if (held >= cfg->min_periods)
        for (std::size_t t = 0; t < nt; ++t)
            if (wj[t] > 0) out_[t] = dot(ws.z, beta[t]);

    for (std::size_t t = 0; t < nt; ++t) {
        double r = 0.0;
        bool learned = false;
        if (cfg->obs_var) {
            r = *cfg->obs_var;
        } else {
            double u = sig2[t];
            if (cfg->share_p) {
                // The mean as it stands, with this row's earlier targets learned.
                double sum = 0.0;
                for (double v : sig2) sum += v;
                u = sum / static_cast<double>(nt);
            }
            learned = u > 0;
            r = learned ? u : 1.0;
        }
        std::vector<double>& pm = p[cfg->share_p ? 0 : t];
        if (!cfg->share_p || t == 0) add_process_noise(ws, pm, r, dt);
        if (w > 0 && t < y.size() && y[t].usable) {
            const double yt = y[t].value;
            // The variance learned from the misses weighs this one only
            // where the miss enters it too (the row has a prediction).
            learn_target(ws, t, yt, w, pm, r, learned && std::isfinite(out_[t]));
            wsig[t] *= c;
            const double pred = out_[t];
            if (std::isfinite(pred)) {
                const double err = yt - pred;
                const double v = weighted_mean(w, err * err, wsig[t], sig2[t]);
                if (std::isfinite(v)) {
                    sig2[t] = v;
                    wsig[t] = add_clamped(w, wsig[t]);
                }
            }
            wj[t] = add_clamped(wj[t] * c, w);
        } else {
            wj[t] *= c;
            wsig[t] *= c;
        }
    }
    ewdiag::push(stats, ws.g, c, w);
    return {out_, std::nullopt, held};
}

StepResult Kalman::predict(std::span<const double> x, std::span<const TargetEntry>, double dt) const {
    ensure_workspace();
    const std::size_t n = cfg->dim();
    Scratch& ws = scratch(n);
    filter_input(ws, x);
    const bool reverts = reversion(ws, dt);
    std::fill(out_.begin(), out_.end(), kNaN);
    if (stats.w_sum >= cfg->min_periods)
        for (std::size_t t = 0; t < cfg->n_targets; ++t) {
            if (!(wj[t] > 0)) continue;
            double s = 0.0;
            for (std::size_t j = 0; j < n; ++j) s += ws.z[j] * (reverts ? beta[t][j] * ws.rev[j] : beta[t][j]);
            out_[t] = s;
        }
    return {out_, std::nullopt, stats.w_sum};
}

bool Kalman::target_weights(std::vector<double>& out) const {
    out.assign(wj.begin(), wj.end());
    return true;
}

bool Kalman::coef(CoefWriter& out) const {
    if (!cfg->standardize) return out.add_rows(beta);
    // The filter's own list of scales, written before each read.
    std::vector<double>& s = scratch(cfg->dim()).s;
    scales(s);
    const std::size_t n = cfg->dim();
    const std::size_t off = cfg->add_intercept ? 1 : 0;
    for (const auto& b : beta) {
        const std::span<double> raw = out.add(n);
        for (std::size_t j = off; j < n; ++j) raw[j] = b[j] / s[j];
        if (off && n > 0) {
            double shift = 0.0;
            for (std::size_t j = 1; j < n; ++j) shift += stats.m[j] * raw[j];
            raw[0] = b[0] - shift;
        }
    }
    return true;
}

Kalman Kalman::restore_record(KalmanState saved) {
    if (!parts_fit(saved) || !rows_fit(saved)) throw StateError::invalid(kWrongShape);
    Kalman m(std::move(saved));
    m.ensure_workspace();
    return m;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::KalmanState>;
