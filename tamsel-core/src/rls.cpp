#include "core/rls.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/saturate.hpp"
#include "core/linear_score.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A rotation takes entries at most half the largest double into entries at
// most 0.71 of it.
constexpr double kRotates = std::numeric_limits<double>::max() / 2;
// What a row leaves in a column once the columns before it are rotated out
// can be no more than rounding when it is within 2^-44 of the largest entry
// that went into it (the rotations' own rounding is a few 2^-53 of that).
constexpr double kRounding = 0x1p-44;
// A pivot is starved when it holds less than 2^-20 of its column's
// information: a direction the rows have stopped reaching, not a column
// without data.
constexpr double kStarved = 0x1p-20;

[[noreturn]] void wrong_shape() { throw StateError::invalid("rls: the accumulators have the wrong shape"); }

bool rows_of(const std::vector<std::vector<double>>& rows, std::size_t n, std::size_t width) {
    if (rows.size() != n) return false;
    for (const auto& r : rows)
        if (r.size() != width) return false;
    return true;
}

// The rotation radius hypot(a, b): the plain root while the squares neither
// overflow nor vanish, else the library's scaled form.
double radius(double a, double b) {
    const double sum = b * b + a * a;
    if (sum > 0) {
        const double root = std::sqrt(sum);
        if (std::isfinite(root)) return root;
    }
    return std::hypot(a, b);
}

// Whether pivot j of the k × k factor is starved: R_jj² below kStarved of
// Σ over i <= j of R_ij², both over the column's largest entry so that no
// square overflows.
bool starved(const std::vector<double>& r, std::size_t k, std::size_t j) {
    double top = 0.0;
    for (std::size_t i = 0; i <= j; ++i) top = std::max(top, std::fabs(r[i * k + j]));
    if (!(top > 0 && std::isfinite(top))) return false;
    double column = 0.0;
    for (std::size_t i = 0; i <= j; ++i) {
        const double v = r[i * k + j] / top;
        column += v * v;
    }
    const double pivot = r[j * k + j] / top;
    return pivot * pivot < kStarved * column;
}

}  // namespace

std::optional<std::string> RlsCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "n_features and n_targets must be >= 1";
    if (!(ridge > 0)) return "rls: ridge must be > 0 (it sets P0 = I / ridge)";
    if (!coef_prior) return std::nullopt;
    if (!rows_of(*coef_prior, n_targets, k())) return "rls: coef_prior must be n_targets x k_total";
    for (const auto& row : *coef_prior)
        for (double v : row)
            if (!std::isfinite(v)) return "rls: coef_prior must be finite";
    // The start's rotated right-hand side is sqrt(ridge) times the prior.
    const double root = std::sqrt(ridge);
    for (const auto& row : *coef_prior)
        for (double v : row)
            if (!(std::fabs(root * v) <= kRotates))
                return "rls: coef_prior times sqrt(ridge) must be at most half the largest double";
    return std::nullopt;
}

Rls::Rls(RlsCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const std::size_t k = cfg->k(), nt = cfg->n_targets;
    const double root = std::sqrt(cfg->ridge);
    r.assign(checked_count(k, k, "rls"), 0.0);
    for (std::size_t i = 0; i < k; ++i) r[i * k + i] = root;
    beta = cfg->coef_prior ? *cfg->coef_prior : std::vector<std::vector<double>>(nt, std::vector<double>(k, 0.0));
    u = beta;
    for (auto& row : u)
        for (double& v : row) v = root * v;
    fit_scratch();
}

// A step's weighted model row and weighted targets, rotated into the factor:
// the thread's, as a group keeps only what it saves.
struct Rls::Scratch {
    std::vector<double> z;
    std::vector<double> v;
};

Rls::Scratch& Rls::scratch() { return thread_scratch<Scratch>(); }

void Rls::fit_scratch() {
    const std::size_t nt = cfg->n_targets;
    if (out_.size() != nt) out_.assign(nt, kNaN);
}

StepResult Rls::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    std::fill(out_.begin(), out_.end(), kNaN);
    const auto features = x.first(std::min<std::size_t>(cfg->n_features, x.size()));
    if (w_sum >= cfg->min_periods && seen) {
        const std::size_t n = std::min<std::size_t>(beta.size(), cfg->n_targets);
        for (std::size_t t = 0; t < n; ++t) out_[t] = linear_score(features, beta[t], cfg->add_intercept);
    }
    return {out_, std::nullopt, w_sum};
}

StepResult Rls::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    fit_scratch();
    const double c = decay_factor(cfg->decay, dt);
    const std::size_t k = cfg->k(), off = cfg->add_intercept ? 1 : 0;
    const StepResult out = predict(x, y, dt);
    // Forgetting: RᵀR, and the information it holds, scale by c, row i of R
    // and entry i of every u scaled by sqrt(c). A learned row forgets them
    // one at a time, just before it reaches column i.
    const bool forgets = c != 1.0;
    const double e = forgets ? std::sqrt(c) : 1.0;
    // Row i of R from column `from` on, and entry i of every u.
    const auto forget = [&](std::size_t i, std::size_t from) {
        for (std::size_t l = from; l < k; ++l) r[i * k + l] *= e;
        for (auto& row : u) row[i] *= e;
    };
    w_sum = add_clamped(c * w_sum, w);
    bool complete = w > 0;
    for (const TargetEntry& t : y) complete = complete && t.usable;
    if (!complete) {
        if (forgets)
            for (std::size_t i = 0; i < k; ++i) forget(i, i);
        return out;
    }

    Scratch& ws = scratch();
    std::vector<double>& zr = ws.z;
    std::vector<double>& vr = ws.v;
    zr.assign(k, 0.0);
    vr.assign(cfg->n_targets, 0.0);
    const double sigma = std::sqrt(w);
    // The largest entry of the row, the intercept's included, which no
    // column's reach below passes.
    double widest = 0.0;
    if (off) {
        zr[0] = sigma;
        widest = std::fabs(sigma);
    }
    for (std::size_t j = 0; j < cfg->n_features; ++j) {
        zr[off + j] = sigma * x[j];
        widest = std::max(widest, std::fabs(zr[off + j]));
    }
    const std::size_t nt = std::min(u.size(), y.size());
    for (std::size_t t = 0; t < nt; ++t) vr[t] = sigma * y[t].value;
    // Anti-windup. A feature held at one value beside the intercept, or
    // features that move together, leave a direction no row reaches. Its
    // pivot would be forgotten without end (its variance winds up) until it
    // is no larger than the rounding the rows leave in its column, which the
    // rotation then takes for data: the residual lands on that direction,
    // divided by nearly nothing, and the coefficients along it run to 1e15.
    // So where a row reaches a starved pivot only by rounding, that rounding
    // stands for the zero it is (the column is skipped) and the pivot's row
    // of R and entries of u are not forgotten on this row: the direction
    // keeps the information it holds, its variance stops growing, the
    // coefficients stay as they are, and forgetting resumes with the first
    // row that moves it. Ordinary rows never get here: they reach every
    // pivot by far more than rounding, or its column is not starved.
    // The rounding is measured against the largest feature entry up to the
    // column, not the column's own: a small feature that is the difference
    // of large ones (a spread beside its two prices) inherits their rounding.
    // The intercept, a unit of its own, is left out of it.
    // Most rows reach every column by far more than the rounding of their
    // widest entry, so the column's own reach is only read, and its pivot
    // only weighed, where a row does not.
    const bool guards = c > 0 && c < 1;
    const auto reach = [&](std::size_t j) {
        if (j < off) return std::fabs(sigma);
        double top = 0.0;
        for (std::size_t i = off; i <= j; ++i) top = std::max(top, std::fabs(sigma * x[i - off]));
        return top;
    };
    for (std::size_t j = 0; j < k; ++j) {
        const double zj = zr[j];
        if (guards && std::fabs(zj) <= kRounding * widest && std::fabs(zj) <= kRounding * reach(j) &&
            starved(r, k, j))
            continue;
        // Row j of R and entry j of every u are forgotten as the rotation
        // first reads them.
        double& rjj = r[j * k + j];
        if (forgets) rjj *= e;
        // A row is not rotated into a column whose radius, or any entry the
        // rotation moves, could pass the largest double: the factor stays a
        // number.
        const double rho = zj == 0 ? 0.0 : radius(rjj, zj);
        if (!(rho > 0 && std::isfinite(rho))) {
            if (forgets) forget(j, j + 1);
            continue;
        }
        double largest = 0.0;
        for (std::size_t l = j + 1; l < k; ++l) {
            double& rjl = r[j * k + l];
            if (forgets) rjl *= e;
            largest = std::max({largest, std::fabs(rjl), std::fabs(zr[l])});
        }
        for (std::size_t t = 0; t < nt; ++t) {
            double& ut = u[t][j];
            if (forgets) ut *= e;
            largest = std::max({largest, std::fabs(ut), std::fabs(vr[t])});
        }
        if (forgets)
            for (std::size_t t = nt; t < u.size(); ++t) u[t][j] *= e;
        if (!(largest <= kRotates)) continue;
        const double gamma = rjj / rho, s = zj / rho;
        rjj = rho;
        zr[j] = 0.0;
        for (std::size_t l = j + 1; l < k; ++l) {
            const double rjl = r[j * k + l], zl = zr[l];
            r[j * k + l] = s * zl + gamma * rjl;
            zr[l] = gamma * zl - s * rjl;
        }
        for (std::size_t t = 0; t < nt; ++t) {
            const double ut = u[t][j], vt = vr[t];
            u[t][j] = gamma * ut + s * vt;
            vr[t] = gamma * vt - s * ut;
        }
    }
    const std::size_t nb = std::min(u.size(), beta.size());
    for (std::size_t t = 0; t < nb && k > 0; ++t) {
        auto& b = beta[t];
        for (std::size_t i = k; i-- > 0;) {
            double f = u[t][i];
            for (std::size_t l = i + 1; l < k; ++l) f -= r[i * k + l] * b[l];
            const double pivot = r[i * k + i];
            const double v = pivot > 0 ? f / pivot : 0.0;
            b[i] = std::isfinite(v) ? v : 0.0;
        }
    }
    seen = true;
    return out;
}

Rls Rls::restore_record(RlsState m) {
    const auto& cfg = *m.cfg;
    std::size_t k = 0, kk = 0;
    if (__builtin_add_overflow(cfg.n_features, cfg.add_intercept ? 1 : 0, &k) || __builtin_mul_overflow(k, k, &kk))
        wrong_shape();
    if (m.r.size() != kk || !rows_of(m.u, cfg.n_targets, k) || !rows_of(m.beta, cfg.n_targets, k)) wrong_shape();
    Rls live(std::move(m));
    live.fit_scratch();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::RlsState>;
