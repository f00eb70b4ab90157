#include "core/bocpd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/compensated.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/float_text.hpp"
#include "core/num/saturate.hpp"
#include "core/solve.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// d × d, or none when it cannot be held.
std::optional<std::size_t> square(std::uint64_t d) {
    std::size_t sq = 0;
    if (__builtin_mul_overflow(d, d, &sq)) return std::nullopt;
    return sq;
}

bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

std::string_view variant_name(BocpdEmission e) {
    switch (e) {
        case BocpdEmission::Gaussian: return "Gaussian";
        case BocpdEmission::Diag: return "Diag";
        case BocpdEmission::Robust: return "Robust";
    }
    return "";
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("bocpd: the state has the wrong shape"); }

// v × num / den, as written; where that passes the largest double on the
// way (large weights and values make v × num overflow where the quotient
// is far inside it), num / den is formed first.
double scaled(double v, double num, double den) {
    const double direct = v * num / den;
    return std::isfinite(direct) ? direct : v * (num / den);
}

// v held within the finite doubles.
double within_doubles(double v) {
    constexpr double top = std::numeric_limits<double>::max();
    return std::clamp(v, -top, top);
}

}  // namespace

namespace bocpd {

double lgamma(double x) {
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - lgamma(1.0 - x);
    const double y = x - 1.0;
    const double t = y + 7.5;
    double a = 0.9999999999998099;
    a += 676.5203681218851 / (y + 1.0);
    a -= 1259.1392167224028 / (y + 2.0);
    a += 771.3234287776531 / (y + 3.0);
    a -= 176.6150291621406 / (y + 4.0);
    a += 12.507343278686905 / (y + 5.0);
    a -= 0.13857109526572012 / (y + 6.0);
    a += 9.984369578019572e-06 / (y + 7.0);
    a += 1.5056327351493116e-07 / (y + 8.0);
    return std::log(a) + (y + 0.5) * std::log(t) + 0.9189385332046727 - t;
}

double log_sum_exp(std::span<const double> v) {
    double m = kNegInf;
    for (double x : v)
        if (x > m) m = x;
    if (!std::isfinite(m)) return m;
    double s = 0.0;
    for (double x : v) s += std::exp(x - m);
    return m + std::log(s);
}

}  // namespace bocpd

std::optional<std::string> BocpdCfg::check() const {
    const std::uint64_t d = n_features;
    if (d == 0) return "bocpd: at least one column is required";
    if (!(hazard > 1.0) || std::isinf(hazard))
        return "bocpd: hazard is the expected rows between changepoints and must be finite and > 1";
    if (!(std::isfinite(prior_kappa) && prior_kappa > 0.0)) return "bocpd: prior_kappa must be finite and > 0";
    const double nu = nu0();
    const double bound = emission == BocpdEmission::Gaussian ? static_cast<double>(d) + 1.0 : 1.0;
    if (!(std::isfinite(nu) && nu > bound))
        return fmt::format(
            "bocpd: prior_nu must be finite and > {} for this emission (got {}); below it the predictive has no "
            "finite variance",
            float_text(bound), float_text(nu));
    if (prior_scale) {
        const std::vector<double>& s = *prior_scale;
        const auto dd = square(d);
        if (s.size() != 1 && (!dd || s.size() != *dd))
            return fmt::format("bocpd: prior_scale is a scalar or a {}x{} matrix, got {} values", d, d, s.size());
        if (!all_finite(s)) return "bocpd: prior_scale must be finite";
        if (s.size() == 1) {
            if (!(s[0] > 0.0))
                return fmt::format(
                    "bocpd: a scalar prior_scale is the prior scale of the variance and must be > 0 (got {})",
                    float_text(s[0]));
        } else {
            const auto n = static_cast<std::size_t>(d);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i + 1; j < n; ++j) {
                    const double a = s[i * n + j], b = s[j * n + i];
                    if (std::fabs(a - b) > (std::fmax(std::fabs(a), std::fabs(b)) + 1.0) * 1e-12)
                        return fmt::format(
                            "bocpd: a matrix prior_scale must be symmetric; [{}][{}] is {} and [{}][{}] is {}", i, j,
                            float_text(a), j, i, float_text(b));
                }
            solve::CholFactor f;
            if (!solve::cholesky_factor(s, n, f) || f.attempt != 0)
                return "bocpd: a matrix prior_scale must be positive definite -- it is the prior's scale matrix "
                       "\u03a8\u2080, and the predictive has no density without one";
        }
    }
    if (prior_mean) {
        if (prior_mean->size() != d)
            return fmt::format("bocpd: prior_mean must be {} values, got {}", d, prior_mean->size());
        if (!all_finite(*prior_mean)) return "bocpd: prior_mean must be finite";
    }
    if (!(std::isfinite(robust_beta) && robust_beta >= 0.0)) return "bocpd: robust_beta must be finite and >= 0";
    if (robust_beta > 0.0 && emission != BocpdEmission::Robust)
        return fmt::format("bocpd: robust_beta applies to emission = \"robust\", not {}", variant_name(emission));
    if (emission == BocpdEmission::Robust && robust_beta == 0.0)
        return "bocpd: emission = \"robust\" needs robust_beta > 0; at 0 it is \"diag\"";
    if (!(prune_below >= 0.0 && prune_below < 1.0)) return "bocpd: prune_below must be in [0, 1)";
    if (max_run < 2) return "bocpd: max_run must be >= 2";
    // Each hypothesis is a run's statistics and a term of every row's
    // recursion. The default keeps 10000; pruning keeps far fewer as a rule.
    if (auto msg =
            count_refusal("bocpd: max_run", max_run, 1, {}, "the run-length hypotheses cannot be held in memory"))
        return msg;
    if (!(min_periods >= 0.0)) return "bocpd: min_periods must be >= 0";
    return std::nullopt;
}

struct Bocpd::Scratch {
    std::vector<double> next;    // the new log joint, R + 1; the model's old one after
    std::vector<double> weight;  // per run: its learning weight
    std::vector<double> ell;     // per run: the row's log density
    std::vector<double> grow;    // per run: the density at its prediction, then the row's log density as its growth counts it
    std::vector<double> prob;    // per run: its posterior probability
    std::vector<double> terms;   // a log-sum-exp's terms
    std::vector<double> dev;     // x less a run's posterior mean
    std::vector<double> sigma;   // a run's predictive scale, d × d
    std::vector<double> quad;    // the solve behind its quadratic form
    solve::CholFactor factor;
    std::vector<double> out;     // the row's outputs; a step returns a view of them
};

Bocpd::Scratch& Bocpd::scratch() { return thread_scratch<Scratch>(); }

Bocpd::Bocpd(BocpdCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    size_buffers();
    runs.push_back(fresh_run());
    logjoint.assign(1, 0.0);
    BocpdState::n_eff = 0.0;
    solve_failures = 0;
}

void Bocpd::size_buffers() {
    const auto d = static_cast<std::size_t>(cfg->n_features);
    const bool full = cfg->emission == BocpdEmission::Gaussian;
    mu0_ = cfg->prior_mean ? *cfg->prior_mean : std::vector<double>(d, 0.0);
    // Ψ0: the given matrix, a multiple of the identity, or the identity.
    psi0_diag_.assign(d, 1.0);
    psi0_.assign(full ? d * d : 0, 0.0);
    const std::vector<double>* s = cfg->prior_scale ? &*cfg->prior_scale : nullptr;
    for (std::size_t i = 0; i < d; ++i) {
        if (s && s->size() == 1) psi0_diag_[i] = (*s)[0];
        if (s && s->size() != 1) psi0_diag_[i] = (*s)[i * d + i];
        if (!full) continue;
        for (std::size_t j = 0; j < d; ++j)
            psi0_[i * d + j] = s && s->size() != 1 ? (*s)[i * d + j] : (i == j ? psi0_diag_[i] : 0.0);
    }
}

Run Bocpd::fresh_run() {
    const auto d = static_cast<std::size_t>(cfg->n_features);
    const std::size_t m2 = cfg->emission == BocpdEmission::Gaussian ? d * d : d;
    Run r;
    // Runs are made ahead in batches as large as the hypotheses held, up to
    // max_run, so that a new high count seldom allocates.
    if (spare_.empty()) {
        const auto cap = static_cast<std::size_t>(cfg->max_run) + 1;
        const std::size_t held = runs.size();
        const std::size_t ahead = held < cap ? std::min(std::max<std::size_t>(held, 1), cap - held) : 1;
        spare_.reserve(spare_.size() + ahead);
        for (std::size_t i = 0; i < ahead; ++i) {
            Run s;
            s.mean.reserve(d);
            s.m2.reserve(m2);
            s.mean_lo.reserve(d);
            spare_.push_back(std::move(s));
        }
    }
    if (!spare_.empty()) {
        r = std::move(spare_.back());
        spare_.pop_back();
    }
    r.len = 0.0;
    r.n = 0.0;
    r.mean.assign(d, 0.0);
    r.m2.assign(m2, 0.0);
    r.mean_lo.assign(d, 0.0);
    return r;
}

void Bocpd::retire(Run&& run) { spare_.push_back(std::move(run)); }

double Bocpd::row_hazard(std::span<const TargetEntry> y) const {
    if (cfg->hazard_from_row && !y.empty() && y[0].usable) return y[0].value;
    return cfg->hazard;
}

bool Bocpd::predictive(Scratch& ws, const Run& run, std::span<const double> x, double& c, double& l) const {
    const auto d = static_cast<std::size_t>(cfg->n_features);
    const double k0 = cfg->prior_kappa;
    const double n = run.n;
    const double kn = k0 + n;
    const double nun = cfg->nu0() + n;
    const double shrink = k0 * n / kn;
    if (cfg->emission == BocpdEmission::Gaussian) {
        const double a = nun - static_cast<double>(d) + 1.0;
        if (!(a > 0.0)) return false;
        ws.sigma.resize(d * d);
        ws.dev.resize(d);
        for (std::size_t i = 0; i < d; ++i) {
            const double di = run.mean[i] - mu0_[i];
            for (std::size_t j = 0; j < d; ++j) {
                const double dj = run.mean[j] - mu0_[j];
                const double psi = psi0_[i * d + j] + run.m2[i * d + j] + shrink * di * dj;
                ws.sigma[i * d + j] = scaled(psi, kn + 1.0, kn * a);
            }
        }
        if (!solve::cholesky_factor(ws.sigma, d, ws.factor)) return false;
        const double logdet = solve::logdet(ws.factor);
        for (std::size_t j = 0; j < d; ++j) {
            const double mu = mu0_[j] + (run.mean[j] - mu0_[j]) * n / kn;
            ws.dev[j] = x[j] - mu;
        }
        double q = 0.0;
        solve::row_quadratic_forms(ws.factor, ws.dev, d, 1, ws.quad, std::span<double>(&q, 1));
        const double dd = static_cast<double>(d);
        c = bocpd::lgamma((a + dd) / 2.0) - bocpd::lgamma(a / 2.0) - (dd / 2.0) * std::log(a * kPi) - logdet / 2.0;
        l = c - ((a + dd) / 2.0) * std::log(1.0 + q / a);
        return true;
    }
    // Independent features: one Student-t per feature, summed.
    const double head = bocpd::lgamma((nun + 1.0) / 2.0) - bocpd::lgamma(nun / 2.0);
    c = 0.0;
    l = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        const double dj = run.mean[j] - mu0_[j];
        const double s2 = scaled(shrink * (dj * dj) + psi0_diag_[j] + run.m2[j], kn + 1.0, nun * kn);
        if (s2 <= 0.0) return false;
        const double mu = mu0_[j] + (run.mean[j] - mu0_[j]) * n / kn;
        const double t = (x[j] - mu) / std::sqrt(s2);
        const double cj = head - 0.5 * std::log(s2 * nun * kPi);
        c += cj;
        l += cj - ((nun + 1.0) / 2.0) * std::log(1.0 + t * t / nun);
    }
    return true;
}

bool Bocpd::step(Scratch& ws, std::span<const double> x, double h) const {
    const auto d = static_cast<std::size_t>(cfg->n_features);
    if (x.size() != d || runs.empty()) throw Internal("bocpd: a row of the wrong width, or no hypothesis");
    ws.out.assign(row_width(), kNaN);
    const double hz = 1.0 / h;
    if (!(hz > 0.0 && hz < 1.0)) return false;

    const std::size_t r_count = runs.size();
    ws.ell.resize(r_count);
    ws.weight.resize(r_count);
    ws.grow.resize(r_count);
    std::size_t best = 0;
    for (std::size_t r = 0; r < r_count; ++r) {
        double c = 0.0;
        if (!predictive(ws, runs[r], x, c, ws.ell[r])) return false;
        double w = 1.0;
        if (cfg->emission == BocpdEmission::Robust) {
            const double t = std::exp((ws.ell[r] - c) * cfg->robust_beta);
            if (t <= 1.0) w = t;
        }
        ws.weight[r] = w;
        ws.grow[r] = c;
        if (ws.ell[r] > ws.ell[best]) best = r;
    }
    // A robust run's growth counts the row's log density, but no less than
    // 1/β below the density at its prediction, where the row's learning
    // weight falls to 1/e. Bounded, one outlier cannot outweigh the rows
    // around it; not vanishing as the tempered w·ℓ does, it is paid on
    // every row by a run that misses a shift that lasts, while the run that
    // fits the shift pays little. The density at a run's prediction counts
    // for no more than that of the run which explains the row best: a run
    // narrowed far past the rows, by a long stretch of one value or by a
    // prior far narrower than the data, would otherwise outbid every run
    // that fits them, for good. A row past every density (ℓ of −inf) keeps
    // w·ℓ, and fails.
    const bool robust = cfg->emission == BocpdEmission::Robust;
    const double peak = ws.grow[best];
    for (std::size_t r = 0; r < r_count; ++r) {
        const double l = ws.ell[r], c = ws.grow[r];
        ws.grow[r] = !robust ? l
                     : std::isfinite(l - c) ? std::max(l, std::fmin(c, peak) - 1.0 / cfg->robust_beta)
                                            : ws.weight[r] * l;
    }

    // The posterior over run lengths as held before the row.
    ws.prob.resize(r_count);
    const double z = bocpd::log_sum_exp(logjoint);
    for (std::size_t r = 0; r < r_count; ++r)
        ws.prob[r] = std::isfinite(z) ? std::exp(logjoint[r] - z) : 1.0 / static_cast<double>(r_count);
    std::size_t mode = 0;
    double run_mean = 0.0;
    for (std::size_t r = 0; r < r_count; ++r) {
        if (ws.prob[r] > ws.prob[mode]) mode = r;
        run_mean += ws.prob[r] * runs[r].len;
    }
    ws.terms.resize(r_count);
    for (std::size_t r = 0; r < r_count; ++r) ws.terms[r] = ws.prob[r] > 0.0 ? std::log(ws.prob[r]) + ws.ell[r] : kNegInf;
    const double logscore = bocpd::log_sum_exp(ws.terms);

    // The new log joint: every run grows by the row, or collapses into a
    // change point at it.
    ws.next.resize(r_count + 1);
    const double grow = std::log(1.0 - hz);
    const double change = std::log(hz);
    for (std::size_t r = 0; r < r_count; ++r) {
        const double g = ws.grow[r] + logjoint[r];
        ws.next[r + 1] = grow + g;
        ws.terms[r] = g + change;
    }
    ws.next[0] = bocpd::log_sum_exp(ws.terms);
    const double z_next = bocpd::log_sum_exp(ws.next);
    if (!std::isfinite(z_next)) return false;
    const double p_change = std::exp(bocpd::log_sum_exp(std::span<const double>(ws.next).first(2)) - z_next);

    if (cfg->min_periods <= BocpdState::n_eff) {
        ws.out[0] = p_change;
        ws.out[1] = runs[mode].len;
        ws.out[2] = run_mean;
        for (std::size_t j = 0; j < d; ++j) {
            double pred = 0.0;
            for (std::size_t r = 0; r < r_count; ++r) {
                const Run& run = runs[r];
                const double mu = mu0_[j] + (run.mean[j] - mu0_[j]) * run.n / (cfg->prior_kappa + run.n);
                pred += ws.prob[r] * mu;
            }
            ws.out[3 + j] = pred;
        }
        ws.out[3 + d] = logscore;
    }
    return true;
}

StepResult Bocpd::predict(std::span<const double> x, std::span<const TargetEntry> y, double) const {
    Scratch& ws = scratch();
    step(ws, x, row_hazard(y));
    return {ws.out, std::nullopt, BocpdState::n_eff};
}

StepResult Bocpd::update(std::span<const double> x, std::span<const TargetEntry> y, double, double w) {
    Scratch& ws = scratch();
    const bool formed = step(ws, x, row_hazard(y));
    const double before = BocpdState::n_eff;
    if (!(w > 0.0)) return {ws.out, std::nullopt, before};
    BocpdState::n_eff += w;
    if (!formed) {
        ++solve_failures;
        return {ws.out, std::nullopt, before};
    }
    learn(ws, x, w);
    return {ws.out, std::nullopt, before};
}

void Bocpd::learn(Scratch& ws, std::span<const double> x, double w) {
    const auto d = static_cast<std::size_t>(cfg->n_features);
    const bool full = cfg->emission == BocpdEmission::Gaussian;
    ws.dev.resize(d);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        Run& run = runs[r];
        run.len += 1.0;
        const double v = ws.weight[r] * w;
        const double n = run.n;
        if (!(v > 0.0 && n + v > 0.0)) continue;
        if (run.mean_lo.size() != d) run.mean_lo.assign(d, 0.0);
        for (std::size_t j = 0; j < d; ++j) ws.dev[j] = x[j] - run.mean[j] - run.mean_lo[j];
        const double f = n * v / (n + v);
        // Large weights and values can carry the sums past the largest
        // double: they are held there, the variances at its top.
        if (full) {
            for (std::size_t i = 0; i < d; ++i) {
                run.m2[i * d + i] = add_clamped(run.m2[i * d + i], f * ws.dev[i] * ws.dev[i]);
                for (std::size_t j = i + 1; j < d; ++j) {
                    const double add = f * ws.dev[i] * ws.dev[j];
                    run.m2[i * d + j] = within_doubles(run.m2[i * d + j] + add);
                    run.m2[j * d + i] = within_doubles(run.m2[j * d + i] + add);
                }
            }
        } else {
            for (std::size_t j = 0; j < d; ++j) run.m2[j] = add_clamped(run.m2[j], f * ws.dev[j] * ws.dev[j]);
        }
        run.n = n + v;
        for (std::size_t j = 0; j < d; ++j) compensated_add(run.mean[j], run.mean_lo[j], ws.dev[j] * v / run.n);
    }
    runs.insert(runs.begin(), fresh_run());
    logjoint.swap(ws.next);

    // Pruning: run 0, the newest, always stays; nothing goes unless something
    // reaches the threshold.
    if (cfg->prune_below > 0.0) {
        const double z = bocpd::log_sum_exp(logjoint);
        const auto kept = [&](std::size_t r) { return std::exp(logjoint[r] - z) >= cfg->prune_below; };
        bool any = false;
        if (std::isfinite(z))
            for (std::size_t r = 0; r < logjoint.size() && !any; ++r) any = kept(r);
        if (any) {
            std::size_t to = 1;
            for (std::size_t r = 1; r < runs.size(); ++r) {
                if (!kept(r)) {
                    retire(std::move(runs[r]));
                    continue;
                }
                if (to != r) {
                    runs[to] = std::move(runs[r]);
                    logjoint[to] = logjoint[r];
                }
                ++to;
            }
            runs.resize(to);
            logjoint.resize(to);
        }
    }
    // Truncation: the oldest hypotheses' mass merges into the last one kept,
    // whose statistics stay.
    const auto max_run = static_cast<std::size_t>(cfg->max_run);
    if (runs.size() > max_run) {
        const std::size_t last = max_run - 1;
        logjoint[last] = bocpd::log_sum_exp(std::span<const double>(logjoint).subspan(last));
        for (std::size_t r = max_run; r < runs.size(); ++r) retire(std::move(runs[r]));
        runs.resize(max_run);
        logjoint.resize(max_run);
    }
}

Bocpd Bocpd::restore_record(BocpdState m) {
    const std::uint64_t d = m.cfg->n_features;
    const auto dd = square(d);
    if (!dd) wrong_shape();
    const std::size_t m2 = m.cfg->emission == BocpdEmission::Gaussian ? *dd : static_cast<std::size_t>(d);
    if (m.runs.empty() || m.runs.size() != m.logjoint.size()) wrong_shape();
    for (const Run& r : m.runs)
        if (r.mean.size() != d || r.m2.size() != m2) wrong_shape();
    // The configuration sizes the prior and bounds the hypotheses every row
    // indexes; one that could not have been built is no model's state.
    if (auto msg = m.cfg->check()) throw StateError::invalid(*msg);
    Bocpd live(std::move(m));
    live.size_buffers();
    return live;
}

std::vector<std::string> Bocpd::output_names(std::span<const std::string> features) {
    std::vector<std::string> out{"p_change", "run_mode", "run_mean"};
    out.reserve(features.size() + 4);
    for (const std::string& f : features) out.push_back("pred_" + f);
    out.push_back("logscore");
    return out;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::BocpdState>;
