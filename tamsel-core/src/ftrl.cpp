/*
 * Online linear or logistic regression with an L1 threshold, one independent coefficient vector
 * per target. Coefficients are never stored: they are worked out on demand from three
 * accumulators, which share one shape of targets by model columns. A row is scored with what
 * earlier rows left behind, and only then moves the accumulators, so its own target cannot leak
 * into its prediction. Scoring without learning applies the same decay on the fly and leaves the
 * accumulators untouched.
 */
#include "core/ftrl.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/linear_score.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void wrong_shape() { throw StateError::invalid("ftrl: the accumulators have the wrong shape"); }

}  // namespace

std::optional<std::string> FtrlCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "n_features and n_targets must be >= 1";
    // Written as a negated comparison so that NaN is refused too; the same holds for the penalties
    // below.
    if (!(alpha > 0.0)) return "ftrl: alpha must be > 0";
    if (!(beta >= 0.0) || !(l1 >= 0.0) || !(l2 >= 0.0)) return "ftrl: beta, l1 and l2 must be >= 0";
    if (strict_binary && loss == FtrlLoss::Squared) return "ftrl: strict_binary applies to the logistic loss only";
    return std::nullopt;
}

Ftrl::Ftrl(FtrlCfg c) {
    if (auto msg = c.check()) throw Refusal(*msg);
    cfg = std::move(c);
    const std::vector<std::vector<double>> zeros(cfg->n_targets, std::vector<double>(cfg->d(), 0.0));
    n = zeros;
    zz = zeros;
    prox = zeros;
    size_buffers();
}

Ftrl Ftrl::restore_record(FtrlState saved) {
    const FtrlCfg& c = *saved.cfg;
    // The sum can wrap: the largest 64-bit feature count plus an intercept gives 0, which the
    // comparison with n_features catches.
    const std::uint64_t d = c.n_features + (c.add_intercept ? 1 : 0);
    // A model of no columns or targets was never built, and its counts would
    // size the row from nothing the record holds.
    if (c.n_features == 0 || c.n_targets == 0 || d < c.n_features) wrong_shape();
    // Scoring and learning index all three accumulators with the same target and column, so every
    // list must match before the record is moved into a model.
    for (const auto* lists : {&saved.n, &saved.zz, &saved.prox}) {
        if (lists->size() != c.n_targets) wrong_shape();
        for (const auto& row : *lists)
            if (row.size() != d) wrong_shape();
    }
    Ftrl m(std::move(saved));
    m.size_buffers();
    return m;
}

// A step's model row and the current target's coefficients, and scoring's
// row: the thread's, as a group keeps only what it saves.
struct Ftrl::Scratch {
    std::vector<double> row;
    std::vector<double> weights;
    std::vector<double> score_row;
};

Ftrl::Scratch& Ftrl::scratch() { return thread_scratch<Scratch>(); }

void Ftrl::size_buffers() { out_.reserve(cfg->n_targets); }

// An infinite half-life and a factor of exactly 1 both mean that nothing is forgotten.
bool Ftrl::decays() const {
    if (const auto* h = std::get_if<Halflife>(&cfg->decay.alternatives())) return std::isfinite(h->value);
    return std::get<Lam>(cfg->decay.alternatives()).value != 1.0;
}

// Closed-form coefficient: zero while |z| is within l1, else z shrunk by l1 over the scale, with
// the opposite sign. With z = 3, l1 = 1, n_sum = 4, alpha = 0.5, beta = 1, l2 = 0 and no decay,
// the scale is (2 + 1) / 0.5 = 6 and the result -1/3.
double Ftrl::weight(double z, double n_sum, double prox_sum, bool decaying) const {
    if (std::fabs(z) <= cfg->l1) return 0.0;
    // Without decay the summed steps equal sqrt(n_sum) / alpha, so both forms agree. Under decay
    // they part: a factor of 0.25 quarters z and prox_sum but only halves sqrt(n_sum).
    const double scale = decaying ? prox_sum + cfg->beta / cfg->alpha : (std::sqrt(n_sum) + cfg->beta) / cfg->alpha;
    const double sign = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
    return -(z - sign * cfg->l1) / (scale + cfg->l2);
}

double Ftrl::link(double s) const {
    if (cfg->loss == FtrlLoss::Squared) return s;
    // Each branch takes the exponential of a non-positive number, so it cannot overflow for a
    // large score of either sign.
    if (s >= 0.0) return 1.0 / (std::exp(-s) + 1.0);
    const double e = std::exp(s);
    return e / (e + 1.0);
}

StepResult Ftrl::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    size_buffers();
    Scratch& ws = scratch();
    std::vector<double>& xrow = ws.row;
    std::vector<double>& wk = ws.weights;
    const double factor = decay_factor(cfg->decay, dt);
    model_row(x, cfg->add_intercept, cfg->d(), xrow);
    const std::size_t d = xrow.size();
    wk.resize(d);  // written for each target before it is read
    const std::size_t nt = cfg->n_targets;
    if (d > 0 && nt > 0 && factor != 1.0)
        for (auto* lists : {&n, &zz, &prox})
            for (auto& row : *lists)
                for (double& v : row) v *= factor;
    out_.assign(nt, kNaN);
    // Readiness and the reported weight are those before this row, without this step's decay.
    const double held = w_sum;
    const bool ready = held >= cfg->min_periods;
    // The largest magnitude of the row, NaN entries ignored: the bound of
    // every gradient coordinate.
    double largest = 0.0;
    for (double v : xrow)
        if (std::fabs(v) > largest) largest = std::fabs(v);
    const bool decaying = decays();
    for (std::size_t k = 0; k < nt && k < zz.size(); ++k) {
        auto &nk = n[k], &zk = zz[k], &pk = prox[k];
        for (std::size_t j = 0; j < d; ++j) wk[j] = weight(zk[j], nk[j], pk[j], decaying);
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) s += wk[j] * xrow[j];
        const double p = link(s);
        if (ready) out_[k] = p;
        // The score is already written, so a row with a missing target or no weight still gets its
        // prediction.
        if (k >= y.size() || !y[k].usable || w <= 0.0) continue;
        double target = y[k].value;
        if (cfg->loss == FtrlLoss::Logistic) {
            if (cfg->strict_binary && target != 0.0 && target != 1.0) continue;
            target = std::clamp(target, 0.0, 1.0);
        }
        // Skipped when the squared gradient sums could overflow.
        const double bound = std::fabs(p - target) * w * largest;
        // A NaN prediction also ends here, since its bound is not finite.
        if (d == 0 || !std::isfinite(bound * bound)) continue;
        for (std::size_t j = 0; j < d; ++j) {
            const double g = xrow[j] * (p - target) * w;
            // The sums are held at the largest double; a coordinate whose
            // step would not stay a number (a tiny alpha, an infinite
            // weight) keeps its state.
            const double n_next = add_clamped(nk[j], g * g);
            // Growth of sqrt(n) / alpha caused by this row: n = 9, g = 4 and alpha = 0.5 give (5 -
            // 3) / 0.5 = 4.
            const double sigma = (std::sqrt(n_next) - std::sqrt(nk[j])) / cfg->alpha;
            const double z_next = zk[j] + (g - sigma * wk[j]);
            if (!(std::isfinite(sigma) && std::isfinite(z_next))) continue;
            zk[j] = z_next;
            nk[j] = n_next;
            pk[j] = add_clamped(pk[j], sigma);
        }
    }
    // The row's weight counts even when no target learned from it.
    w_sum = add_clamped(w, factor * w_sum);
    return {out_, std::nullopt, held};
}

StepResult Ftrl::predict(std::span<const double> x, std::span<const TargetEntry>, double dt) const {
    const std::size_t nt = cfg->n_targets;
    out_.assign(nt, kNaN);
    if (!(w_sum >= cfg->min_periods)) return {out_, std::nullopt, w_sum};
    const double c = decay_factor(cfg->decay, dt);
    std::vector<double>& xrow = scratch().score_row;
    model_row(x, cfg->add_intercept, cfg->d(), xrow);
    const std::size_t d = xrow.size();
    // The accumulators as the update would have decayed them.
    const bool decayed = d > 0 && nt > 0 && c != 1.0;
    const auto at = [&](double v) { return decayed ? c * v : v; };
    const bool decaying = decays();
    for (std::size_t k = 0; k < nt && k < zz.size(); ++k) {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j)
            s += weight(at(zz[k][j]), at(n[k][j]), at(prox[k][j]), decaying) * xrow[j];
        out_[k] = link(s);
    }
    return {out_, std::nullopt, w_sum};
}

// Coefficients as of the last update, without further decay and regardless of min_periods.
bool Ftrl::coef(CoefWriter& out) const {
    const bool decaying = decays();
    for (std::size_t k = 0; k < zz.size(); ++k) {
        const std::span<double> row = out.add(zz[k].size());
        for (std::size_t j = 0; j < zz[k].size(); ++j) row[j] = weight(zz[k][j], n[k][j], prox[k][j], decaying);
    }
    return true;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::FtrlState>;
