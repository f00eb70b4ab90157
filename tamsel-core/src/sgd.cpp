#include "core/sgd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/linear_score.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The variant V holding its alternative i (below its size), default-made.
template <class V>
V alternative_at(std::size_t i) {
    return [i]<std::size_t... I>(std::index_sequence<I...>) {
        static constexpr V (*make[])() = {[] { return V(std::in_place_index<I>); }...};
        if (i >= sizeof...(I)) throw Internal("a loss or schedule kind past the variants");
        return make[i]();
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// NaN passes through as NaN.
double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// The mean μ of the loss for the linear predictor η.
double mean_of(const SgdLoss& loss, double eta) {
    if (std::holds_alternative<SgdLoss::Poisson>(loss.value)) return std::exp(clamp(eta, -30.0, 30.0));
    if (std::holds_alternative<SgdLoss::Logistic>(loss.value)) {
        // Never exp of a positive argument.
        if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
        const double e = std::exp(eta);
        return e / (1.0 + e);
    }
    return eta;
}

// The derivative r of the loss with respect to η, at mean μ and target y.
double slope_of(const SgdLoss& loss, double mu, double y) {
    return std::visit(
        [&](const auto& l) -> double {
            using L = std::remove_cvref_t<decltype(l)>;
            if constexpr (std::is_same_v<L, SgdLoss::Huber>) {
                return clamp(mu - y, -l.delta, l.delta);
            } else if constexpr (std::is_same_v<L, SgdLoss::Quantile>) {
                return (y < mu ? 1.0 : 0.0) - l.tau;
            } else if constexpr (std::is_same_v<L, SgdLoss::EpsilonInsensitive>) {
                const double e = mu - y;
                if (std::isnan(e)) return kNaN;
                if (std::fabs(e) <= l.eps) return 0.0;
                return e > 0.0 ? 1.0 : -1.0;
            } else {
                return mu - y;
            }
        },
        loss.value);
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("sgd: state has the wrong shape"); }

bool all_finite(std::span<const double> v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

SgdLoss SgdLoss::of(SgdLossKind kind) {
    return {alternative_at<decltype(value)>(static_cast<std::size_t>(kind))};
}

LearningRate LearningRate::of(LearningRateKind kind) {
    return {alternative_at<decltype(value)>(static_cast<std::size_t>(kind))};
}

std::optional<std::string> SgdCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "sgd: n_features and n_targets must be >= 1";
    if (!(learning_rate > 0.0)) return "sgd: learning_rate must be > 0";
    if (!(l2 >= 0.0)) return "sgd: l2 must be >= 0";
    if (!(clip_gradient > 0.0)) return "sgd: clip_gradient must be > 0 (use inf to disable)";
    if (const auto* h = std::get_if<SgdLoss::Huber>(&loss.value); h && !(h->delta > 0.0))
        return "sgd: huber delta must be > 0";
    if (const auto* q = std::get_if<SgdLoss::Quantile>(&loss.value); q && !(q->tau > 0.0 && q->tau < 1.0))
        return "sgd: quantile must be in (0, 1)";
    if (const auto* e = std::get_if<SgdLoss::EpsilonInsensitive>(&loss.value); e && !(e->eps >= 0.0))
        return "sgd: eps must be >= 0";
    if (const auto* p = std::get_if<LearningRate::InvScaling>(&schedule.value); p && !(p->power >= 0.0))
        return "sgd: inv_scaling power must be >= 0";
    if (constraint) return constraint->check(n_features, "sgd");
    return std::nullopt;
}

namespace sgd {

std::optional<std::string> state_mismatch(const SgdV3& s) {
    const SgdCfg& c = *s.cfg;
    if (s.scaler.has_value() != c.scale_features)
        return "sgd: the state's scaler does not match its cfg's scale_features";
    if (s.g2.size() != (c.ada_grad() ? c.n_targets : 0))
        return "sgd: the state's AdaGrad sums do not match its cfg's schedule";
    // d as the record's own count; one that wraps matches no list.
    const std::uint64_t d = c.n_features + (c.add_intercept ? 1 : 0);
    const bool wraps = d < c.n_features;
    if (wraps || (s.scaler && s.scaler->k != d) || s.beta.size() != c.n_targets)
        return "sgd: state has the wrong shape";
    for (const auto& row : s.beta)
        if (row.size() != d) return "sgd: state has the wrong shape";
    for (const auto& row : s.g2)
        if (row.size() != d) return "sgd: state has the wrong shape";
    return std::nullopt;
}

}  // namespace sgd

void after_read(SgdV3& s) {
    if (auto m = sgd::state_mismatch(s)) throw Refusal(*m);
}

Sgd::Sgd(SgdCfg c) {
    if (auto msg = c.check()) throw Refusal(*msg);
    const std::size_t d = c.d();
    cfg = std::move(c);
    if (cfg->ada_grad()) g2.assign(cfg->n_targets, std::vector<double>(d, 0.0));
    if (cfg->scale_features) scaler = ewdiag::fresh(d);
    beta.assign(cfg->n_targets, std::vector<double>(d, 0.0));
    ensure_workspace();
    // Bounds that exclude 0, or a sum, move the zero start onto the allowed set.
    if (cfg->constraint)
        for (std::size_t k = 0; k < beta.size(); ++k) project(k, nullptr);
}

Sgd Sgd::restore_record(SgdV3 saved) {
    if (auto m = sgd::state_mismatch(saved)) throw StateError::invalid(*m);
    const SgdCfg& c = *saved.cfg;
    // A model of no columns or targets was never built; its counts would
    // size the row buffers from nothing the record holds.
    if (c.n_features == 0 || c.n_targets == 0) wrong_shape();
    // The scaler's statistics are read per column.
    if (saved.scaler && (saved.scaler->m.size() != saved.scaler->k || saved.scaler->c.size() != saved.scaler->k))
        wrong_shape();
    // The projection reads one bound of each side per feature.
    if (c.constraint && (c.constraint->lo.size() != c.n_features || c.constraint->hi.size() != c.n_features))
        wrong_shape();
    Sgd m(std::move(saved));
    m.ensure_workspace();
    return m;
}

// With a scaler, a step's raw row as the scaler takes it and the row
// standardised (1 in the intercept column), and scoring's standardised row:
// the thread's, as a group keeps only what it saves.
struct Sgd::Scratch {
    std::vector<double> raw;
    std::vector<double> standardised;
    std::vector<double> score_row;
    std::vector<double> scales;  // the scaler's per-column scales, written before each read
    std::vector<char> touched;   // per target: learned at this row
    std::vector<double> held;    // a target's coefficients before its step or projection
    std::vector<double> held_g2;  // and its AdaGrad sums before its step
};

Sgd::Scratch& Sgd::scratch() { return thread_scratch<Scratch>(); }

void Sgd::ensure_workspace() {
    out_.reserve(cfg->n_targets);
    if (cfg->constraint && !constraint_scratch_) constraint_scratch_.emplace();
}

double Sgd::linear_predictor(std::span<const double> coef, std::size_t l, std::span<const double> row) {
    double eta = l == 1 && !coef.empty() ? coef[0] : 0.0;
    const std::size_t n = std::min(coef.size() >= l ? coef.size() - l : 0, row.size());
    for (std::size_t i = 0; i < n; ++i) eta += coef[l + i] * row[i];
    return eta;
}

void Sgd::standardize(std::span<const double> x, double factor, std::vector<double>& out) const {
    const std::size_t l = cfg->add_intercept ? 1 : 0;
    const std::size_t d = cfg->d();
    out.assign(d, 0.0);
    if (l == 1) out[0] = 1.0;
    const EwDiag& s = *scaler;
    const double wp = s.w_sum * factor;
    const double a = wp / (wp + 1.0), b = 1.0 / (wp + 1.0);
    const std::size_t n = std::min({d, x.size() + l, s.m.size(), s.c.size()});
    // After a long gap the decay leaves the scaler's rows almost no weight
    // beside the new one, and the spread it gives rests on rounding: a move
    // read in it would carry the prediction past any value the coefficient
    // was learned on. Once the model predicts, such a column sits the row out.
    const bool judged = w_sum >= cfg->min_periods;
    for (std::size_t j = l; j < n; ++j) {
        const double xj = x[j - l];
        const double m = s.m[j];
        const double m_lo = j < s.m_lo.size() ? s.m_lo[j] : 0.0;
        const double delta = (xj - m) - m_lo;
        double v = a * b * (delta * delta) + a * s.c[j];
        if (v < 0.0) v = 0.0;
        const double shift = delta * b + m_lo;
        const double mean = m + shift;
        if (l == 1) {
            const double sd = v > 0.0 && std::isfinite(v) ? std::sqrt(v) : 1.0;
            // The second bracket gives back the part of the mean lost in rounding.
            out[j] = ((xj - mean) - (shift - (mean - m))) / sd;
        } else {
            // Without an intercept to absorb a mean, the feature is scaled by
            // its root mean square and not centred.
            const double q = mean * mean + v;
            out[j] = q > 0.0 ? xj / std::sqrt(q) : xj;
        }
        if (judged && std::fabs(out[j]) > ewdiag::kFarOut) out[j] = 0.0;
    }
}

void Sgd::project(std::size_t k, const std::vector<double>* scales) {
    const std::size_t l = cfg->add_intercept ? 1 : 0;
    std::span<double> features(beta[k]);
    features = features.subspan(std::min(l, features.size()));
    if (scales == nullptr) return constraint::project(*cfg->constraint, features, std::nullopt, *constraint_scratch_);
    const std::span<const double> s(*scales);
    constraint::project(*cfg->constraint, features, s.subspan(std::min(l, s.size())), *constraint_scratch_);
}

StepResult Sgd::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    ensure_workspace();
    const double factor = decay_factor(cfg->decay, dt);
    const std::size_t l = cfg->add_intercept ? 1 : 0;
    const std::size_t nt = cfg->n_targets;
    Scratch& ws = scratch();
    std::vector<double>& xraw = ws.raw;
    std::vector<double>& xstd = ws.standardised;
    if (scaler) {
        model_row(x, cfg->add_intercept, cfg->d(), xraw);
        standardize(x, factor, xstd);
    }
    if (factor != 1.0)
        for (auto& row : g2)
            for (double& g : row) g *= factor;
    out_.assign(nt, kNaN);
    std::vector<char>& touched = ws.touched;
    if (cfg->constraint) touched.assign(nt, 0);
    const double held = w_sum;
    const bool ready = held >= cfg->min_periods;
    double step = cfg->learning_rate;
    if (const auto* p = std::get_if<LearningRate::InvScaling>(&cfg->schedule.value))
        step = cfg->learning_rate / std::pow(1.0 + held, p->power);
    const bool ada = cfg->ada_grad();
    const double clip = cfg->clip_gradient;
    const std::span<const double> rx =
        scaler ? std::span<const double>(xstd).subspan(l) : x;
    for (std::size_t k = 0; k < nt && k < beta.size(); ++k) {
        std::vector<double>& b = beta[k];
        const double mu = mean_of(cfg->loss, linear_predictor(b, l, rx));
        if (ready) out_[k] = mu;
        if (k >= y.size() || !y[k].usable || w <= 0.0 || !std::isfinite(y[k].value)) continue;
        const double r = slope_of(cfg->loss, mu, y[k].value);
        const std::size_t n = std::min(rx.size(), b.size() - l);
        ws.held.assign(b.begin(), b.end());
        if (ada) ws.held_g2.assign(g2[k].begin(), g2[k].end());
        if (l == 1) {
            const double gi = clamp(w * r, -clip, clip);
            if (ada) {
                g2[k][0] = add_clamped(g2[k][0], gi * gi);
                b[0] -= gi * cfg->learning_rate / (std::sqrt(g2[k][0]) + 1e-08);
            } else {
                b[0] -= step * gi;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            double& coef = b[l + i];
            const double g = clamp(cfg->l2 * coef + rx[i] * r * w, -clip, clip);
            if (ada) {
                double& sum = g2[k][l + i];
                sum = add_clamped(sum, g * g);
                coef -= cfg->learning_rate / (std::sqrt(sum) + 1e-08) * g;
            } else {
                coef -= step * g;
            }
        }
        // A step that carries a coefficient past the largest double, or
        // meets a gradient of no number, is not taken: what diverges holds
        // its last coefficients rather than turn them to NaN for good.
        if (!all_finite(b)) {
            b.assign(ws.held.begin(), ws.held.end());
            if (ada) g2[k].assign(ws.held_g2.begin(), ws.held_g2.end());
            continue;
        }
        if (cfg->constraint) touched[k] = 1;
    }
    if (scaler) ewdiag::push(*scaler, xraw, factor, w);
    if (cfg->constraint) {
        // The scales move with the push, and the bounds hold for the raw
        // coefficients: under a scaler a learned row projects every target.
        const bool all = scaler && w > 0.0;
        if (scaler) ewdiag::scales(&*scaler, cfg->d(), l, ws.scales);
        for (std::size_t k = 0; k < beta.size(); ++k)
            if (all || (k < touched.size() && touched[k])) {
                ws.held.assign(beta[k].begin(), beta[k].end());
                project(k, scaler ? &ws.scales : nullptr);
                if (!all_finite(beta[k])) beta[k].assign(ws.held.begin(), ws.held.end());
            }
    }
    w_sum = add_clamped(w, factor * w_sum);
    return {out_, std::nullopt, held};
}

StepResult Sgd::predict(std::span<const double> x, std::span<const TargetEntry>, double dt) const {
    const std::size_t nt = cfg->n_targets;
    out_.assign(nt, kNaN);
    if (!(w_sum >= cfg->min_periods)) return {out_, std::nullopt, w_sum};
    const std::size_t l = cfg->add_intercept ? 1 : 0;
    std::span<const double> rx = x;
    if (scaler) {
        std::vector<double>& xstd = scratch().score_row;
        standardize(x, decay_factor(cfg->decay, dt), xstd);
        rx = std::span<const double>(xstd).subspan(l);
    }
    for (std::size_t k = 0; k < nt && k < beta.size(); ++k)
        out_[k] = mean_of(cfg->loss, linear_predictor(beta[k], l, rx));
    return {out_, std::nullopt, w_sum};
}

bool Sgd::coef(CoefWriter& out) const {
    if (!scaler) return out.add_rows(beta);
    const std::size_t l = cfg->add_intercept ? 1 : 0;
    const std::size_t d = cfg->d();
    // The thread's list of scales, written before each read.
    std::vector<double>& s = scratch().scales;
    ewdiag::scales(&*scaler, d, l, s);
    for (const auto& held : beta) {
        const std::span<double> row = out.add(held.size());
        std::copy(held.begin(), held.end(), row.begin());
        const std::size_t n = std::min(row.size(), d);
        for (std::size_t i = l; i < n; ++i) row[i] /= s[i];
        if (l == 1 && !row.empty()) {
            double shift = 0.0;
            for (std::size_t i = 1; i < n && i < scaler->m.size(); ++i) shift += scaler->m[i] * row[i];
            row[0] -= shift;
        }
    }
    return true;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::SgdV3>;
