#include "core/pa.hpp"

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

// Σ a[i] × b[i] over as many entries as both have.
double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("pa: the coefficients have the wrong shape"); }

}  // namespace

std::optional<std::string> PaCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "pa: n_features and n_targets must be >= 1";
    if (!(c > 0.0)) return "pa: c must be > 0";
    if (!(eps >= 0.0)) return "pa: eps must be >= 0";
    if (constraint) return constraint->check(n_features, "pa");
    return std::nullopt;
}

Pa::Pa(PaCfg c) {
    if (auto msg = c.check()) throw Refusal(*msg);
    cfg = std::move(c);
    beta.assign(cfg->n_targets, std::vector<double>(cfg->d(), 0.0));
    size_buffers();
    // Bounds that exclude 0, or a sum, move the zero start onto the allowed set.
    if (cfg->constraint)
        for (std::size_t k = 0; k < beta.size(); ++k) project(k);
}

Pa Pa::restore_record(PaState saved) {
    const PaCfg& c = *saved.cfg;
    const std::uint64_t d = c.n_features + (c.add_intercept ? 1 : 0);
    // A model of no columns or targets was never built, and its counts would
    // size the row from nothing the record holds.
    if (c.n_features == 0 || c.n_targets == 0 || d < c.n_features) wrong_shape();
    if (saved.beta.size() != c.n_targets) wrong_shape();
    for (const auto& row : saved.beta)
        if (row.size() != d) wrong_shape();
    // The projection reads one bound of each side per feature.
    if (c.constraint && (c.constraint->lo.size() != c.n_features || c.constraint->hi.size() != c.n_features))
        wrong_shape();
    Pa m(std::move(saved));
    m.size_buffers();
    return m;
}

// A step's model row, (1, x) with an intercept and x without, and a
// target's coefficients before its step: the thread's, as a group keeps only
// what it saves.
struct Pa::Scratch {
    std::vector<double> row;
    std::vector<double> held;
};

Pa::Scratch& Pa::scratch() { return thread_scratch<Scratch>(); }

void Pa::size_buffers() {
    out_.reserve(cfg->n_targets);
    if (cfg->constraint && !constraint_scratch_) constraint_scratch_.emplace();
}

void Pa::project(std::size_t k) {
    std::span<double> features(beta[k]);
    constraint::project(*cfg->constraint, features.subspan(std::min<std::size_t>(cfg->add_intercept, features.size())),
                        std::nullopt, *constraint_scratch_);
}

StepResult Pa::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    size_buffers();
    Scratch& ws = scratch();
    std::vector<double>& xrow = ws.row;
    model_row(x, cfg->add_intercept, cfg->d(), xrow);
    const double factor = decay_factor(cfg->decay, dt);
    double f = 0.0;
    for (double v : xrow) f += v * v;
    const std::size_t nt = cfg->n_targets;
    out_.assign(nt, kNaN);
    const double held = w_sum;
    const bool ready = held >= cfg->min_periods;
    const bool learns = !(w <= 0.0) && !(f <= 0.0);
    for (std::size_t k = 0; k < nt && k < beta.size(); ++k) {
        std::vector<double>& b = beta[k];
        const double o = dot(b, xrow);
        if (ready) out_[k] = o;
        if (!learns || k >= y.size() || !y[k].usable || !std::isfinite(o) || !std::isfinite(y[k].value)) continue;
        const double gap = y[k].value - o;
        const double t = std::max(std::fabs(gap) - cfg->eps, 0.0);
        if (t == 0.0) continue;
        double tau = t / f;
        if (cfg->mode == PaMode::Pa1) tau = std::min(tau, cfg->c);
        if (cfg->mode == PaMode::Pa2) tau = t / (f + 0.5 / cfg->c);
        // A row weight above 1 counts as 1; a smaller one shrinks the step.
        const double u = (gap > 0.0 ? 1.0 : -1.0) * tau * std::min(w, 1.0);
        ws.held.assign(b.begin(), b.end());
        for (std::size_t j = 0; j < b.size() && j < xrow.size(); ++j) b[j] += u * xrow[j];
        if (cfg->constraint) project(k);
        // A step past the largest double (a tiny row's squared norm divides
        // the miss) is not taken: the coefficients stay numbers to learn on.
        if (!std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); }))
            b.assign(ws.held.begin(), ws.held.end());
    }
    w_sum = add_clamped(w, factor * w_sum);
    return {out_, std::nullopt, held};
}

StepResult Pa::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    const std::size_t nt = cfg->n_targets;
    out_.assign(nt, kNaN);
    if (!(w_sum >= cfg->min_periods)) return {out_, std::nullopt, w_sum};
    const std::size_t l = cfg->add_intercept ? 1 : 0;
    for (std::size_t k = 0; k < nt && k < beta.size(); ++k) {
        // Added in the order of the learning row (1, x), so that scoring a row
        // gives bit for bit what learning it emits.
        const std::span<const double> b(beta[k]);
        double o = 0.0;
        if (l == 1 && !b.empty()) o += b[0];
        const std::size_t n = std::min(x.size(), b.size() - std::min(l, b.size()));
        for (std::size_t j = 0; j < n; ++j) o += x[j] * b[l + j];
        out_[k] = o;
    }
    return {out_, std::nullopt, w_sum};
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::PaState>;
