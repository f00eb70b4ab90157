#include "core/ewcov.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/compensated.hpp"
#include "core/num/subnormal.hpp"
#include "core/solve.hpp"

namespace tamsel::ewcov {

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr const char* kPriorMessage = "EwCov::with_precision_prior: prior must be finite and > 0";

// The shapes every operation indexes by; a record that breaks them (a bad
// restore) must not be read past its end.
void require_shape(const EwCov& acc, std::size_t row_len) {
    const std::size_t k = acc.k;
    if (acc.m.size() != k || acc.c.size() != k * k || row_len != k) {
        throw Internal(fmt::format(
            "EwCov: shape broken (k = {}, {} means, {} co-moments, row of {})", k, acc.m.size(),
            acc.c.size(), row_len));
    }
}

// row[j] ← ρ·row[j] + coef·(di·d[j]), four columns a step so that the
// compiler packs them into vector lanes.
inline void outer_update(double* row, const double* d, std::size_t k, double di, double rho,
                         double coef) {
    std::size_t j = 0;
    for (; j + 4 <= k; j += 4) {
        const double p0 = di * d[j], p1 = di * d[j + 1], p2 = di * d[j + 2], p3 = di * d[j + 3];
        row[j] = rho * row[j] + coef * p0;
        row[j + 1] = rho * row[j + 1] + coef * p1;
        row[j + 2] = rho * row[j + 2] + coef * p2;
        row[j + 3] = rho * row[j + 3] + coef * p3;
    }
    for (; j < k; ++j) row[j] = rho * row[j] + coef * (di * d[j]);
}

void fit_m_lo(EwCov& acc) {
    if (acc.m_lo.size() != acc.k) acc.m_lo.assign(acc.k, 0.0);
}

// The two scales shrink with every row, so a long stream takes them into the
// subnormal range: times_factor keeps their bits without subnormal arithmetic.
void track_weight(EwCov& acc, double a, double w, double w_new, double rho) {
    acc.w_sum = w_new;
    if (acc.q_sum) *acc.q_sum = w * w + a * a * *acc.q_sum;
    acc.prior_scale = times_factor(a, acc.prior_scale);
    acc.precision_scale = rho > 0.0 ? times_factor(rho, acc.precision_scale) : 1.0;
}

// The steps of a block's flush, in order.

void check_block(const EwCov& acc, const Pending& p) {
    const std::size_t n_rows = p.lam.size(), k = acc.k;
    require_shape(acc, k);
    if (p.w.size() != n_rows || p.x.size() != n_rows * k) {
        throw Internal(fmt::format("EwCov: pending block broken ({} factors, {} weights, {} values)",
                                   n_rows, p.w.size(), p.x.size()));
    }
}

void clear_block(Pending& p) {
    p.x.clear();
    p.lam.clear();
    p.w.clear();
}

// Each row's weight decayed by the factors of the rows after it.
void effective_weights(const Pending& p, std::vector<double>& e) {
    const std::size_t n_rows = p.lam.size();
    e.resize(n_rows);
    double later = 1.0;
    for (std::size_t r = n_rows; r-- > 0;) {
        e[r] = p.w[r] * later;
        later = later * p.lam[r];
    }
}

// The decay of everything held before the block.
double block_decay(const Pending& p) {
    double decay_before = 1.0;
    for (const double lam : p.lam) decay_before = decay_before * lam;
    return decay_before;
}

// The first row of positive weight; the row count when there is none.
std::size_t first_live(std::span<const double> e) {
    for (std::size_t r = 0; r < e.size(); ++r)
        if (e[r] > 0.0) return r;
    return e.size();
}

double sum_of(std::span<const double> e) {
    double total = 0.0;
    for (const double v : e) total += v;
    return total;
}

// Block mean, shifted by its first live row so that the centred rows stay
// small and the rank-L product loses little to cancellation.
void block_mean(const Pending& p, std::span<const double> e, std::size_t first, double total,
                std::size_t k, std::vector<double>& mu) {
    mu.assign(k, 0.0);
    const double* shift = p.x.data() + first * k;
    for (std::size_t r = 0; r < e.size(); ++r) {
        if (!(e[r] > 0.0)) continue;
        const double* row = p.x.data() + r * k;
        for (std::size_t j = 0; j < k; ++j) mu[j] += e[r] * (row[j] - shift[j]);
    }
    for (std::size_t j = 0; j < k; ++j) mu[j] = shift[j] + mu[j] / total;
}

// Centres the rows on the block mean and keeps the weighted mean of what is
// left (the mean's rounding).
void centre_rows(Pending& p, std::span<const double> e, std::span<const double> mu, double total,
                 std::size_t k, std::vector<double>& resid) {
    const std::size_t n_rows = e.size();
    resid.assign(k, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
        double* row = p.x.data() + r * k;
        for (std::size_t j = 0; j < k; ++j) row[j] = row[j] - mu[j];
        if (!(e[r] > 0.0)) continue;
        for (std::size_t j = 0; j < k; ++j) resid[j] += e[r] * row[j];
    }
    for (std::size_t j = 0; j < k; ++j) resid[j] = resid[j] / total;
}

// Scales each centred row by the root of its weight over `over`, for the
// rank-L product.
void weigh_rows(Pending& p, std::span<const double> e, std::size_t k, double over) {
    for (std::size_t r = 0; r < e.size(); ++r) {
        const double s = std::sqrt(e[r] / over);
        double* row = p.x.data() + r * k;
        for (std::size_t j = 0; j < k; ++j) row[j] = s * row[j];
    }
}

// The block mean less the held mean, high part first.
void mean_shift(const EwCov& acc, std::span<const double> mu, std::vector<double>& delta) {
    const std::size_t k = acc.k;
    delta.resize(k);
    for (std::size_t j = 0; j < k; ++j) delta[j] = deviation(acc, j, mu[j]);
}

// The held co-moments decayed, plus the block's rank-L product scaled by
// `scale`, plus the shift of the mean; the lower triangle is formed and
// mirrored.
void fold_comoments(EwCov& acc, const Pending& p, std::span<const double> delta,
                    std::span<const double> resid, double keep, double share, double scale) {
    const std::size_t k = acc.k, n_rows = p.lam.size();
    const double coef = keep * share;
    Eigen::Map<RowMat> cm(acc.c.data(), k, k);
    cm.triangularView<Eigen::Lower>() *= keep;
    Eigen::Map<const Eigen::MatrixXd> xs(p.x.data(), k, n_rows);
    cm.selfadjointView<Eigen::Lower>().rankUpdate(xs, scale);
    for (std::size_t i = 0; i < k; ++i) {
        const double di = delta[i] + resid[i];
        for (std::size_t j = 0; j <= i; ++j) {
            const double dj = delta[j] + resid[j];
            cm(i, j) = cm(i, j) + coef * (di * dj) - share * (resid[i] * resid[j]);
        }
        // The residual's correction is subtracted from the sum it rounds
        // off: where the two nearly cancel (rows of weights far apart), the
        // rounding can leave a variance below 0, which no rows make.
        if (cm(i, i) < 0.0) cm(i, i) = 0.0;
    }
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) cm(i, j) = cm(j, i);
    }
}

// The means moved by the block's share of the shift, then of the residual.
void fold_means(EwCov& acc, std::span<const double> delta, std::span<const double> resid, double share) {
    const std::size_t k = acc.k;
    fit_m_lo(acc);
    for (std::size_t j = 0; j < k; ++j) compensated_add(acc.m[j], acc.m_lo[j], share * delta[j]);
    for (std::size_t j = 0; j < k; ++j) {
        if (resid[j] != 0.0) compensated_add(acc.m[j], acc.m_lo[j], share * resid[j]);
    }
}

}  // namespace

EwCov fresh(std::size_t k) {
    const std::size_t kk = checked_count(k, k, "EwCov");
    EwCov acc;
    acc.k = k;
    acc.q_sum = 0.0;
    acc.m.assign(k, 0.0);
    acc.c.assign(kk, 0.0);
    acc.runs = runs::fresh(k);
    acc.m_lo.assign(k, 0.0);
    return acc;
}

EwCov with_precision_prior(std::size_t k, double prior) {
    if (!(std::isfinite(prior) && prior > 0.0)) throw Refusal(kPriorMessage);
    EwCov acc = fresh(k);
    acc.precision_prior = prior;
    acc.precision_scale = 1.0;
    runs::switch_off(acc.runs);
    return acc;
}

EwCov from_moments(std::size_t k, std::span<const double> means, std::span<const double> comoments,
                   double w_sum, double prior) {
    const std::size_t kk = checked_count(k, k, "EwCov::from_moments");
    if (means.size() != k || comoments.size() != kk) {
        throw Refusal(fmt::format(
            "EwCov::from_moments: {} columns need {} means and {} co-moments, got {} and {}", k, k,
            kk, means.size(), comoments.size()));
    }
    if (!(std::isfinite(w_sum) && w_sum >= 0.0)) {
        throw Refusal("EwCov::from_moments: w_sum must be finite and >= 0");
    }
    if (!(std::isfinite(prior) && prior > 0.0)) throw Refusal(kPriorMessage);
    EwCov acc = fresh(k);
    acc.precision_prior = prior;
    acc.precision_scale = 1.0;
    acc.m.assign(means.begin(), means.end());
    acc.c.assign(comoments.begin(), comoments.end());
    acc.w_sum = w_sum;
    return acc;
}

void decay_only(EwCov& acc, double a, EwCovScratch& scratch) {
    flush(acc, scratch);
    acc.w_sum = a * acc.w_sum;
    if (acc.q_sum) *acc.q_sum = a * a * *acc.q_sum;
    acc.prior_scale = times_factor(a, acc.prior_scale);
}

void push(EwCov& acc, std::span<const double> x, double a, double w, EwCovScratch& scratch) {
    require_shape(acc, x.size());
    // Counting a row is separate from learning it: a row far below the held
    // weight still moves the moments but does not start or extend runs.
    if (w > 0.0 && w > 1e-12 * a * acc.w_sum) {
        acc.rows_learned += 1;
        runs::observe(acc.runs, x, acc.rows_learned);
    }
    if (w == 0.0 && acc.w_sum > 0.0 && a * acc.w_sum == 0.0) {
        decay_only(acc, a, scratch);
        return;
    }
    if (acc.pending && acc.pending->block_rows > 0) {
        push_pending(acc, x, a, w, scratch);
        return;
    }
    if (w < 0.0) return;
    const double w_new = w + a * acc.w_sum;
    if (!(w_new > 0.0)) return;

    const std::size_t k = acc.k;
    fit_m_lo(acc);
    auto& d = scratch.dev;
    d.resize(k);
    // The lists' places once: an inline list finds its values by its room.
    double* const m = acc.m.data();
    double* const m_lo = acc.m_lo.data();
    for (std::size_t j = 0; j < k; ++j) d[j] = x[j] - m[j] - m_lo[j];

    const double rho = a * acc.w_sum / w_new;
    const double u = w / w_new;
    // ρ·u·δᵢδⱼ with the product δᵢδⱼ formed first keeps c exactly symmetric
    // and equal, bit for bit, to a one-row block flush.
    const double coef = rho * u;
    double* const c = acc.c.data();
    for (std::size_t i = 0; i < k; ++i) outer_update(c + i * k, d.data(), k, d[i], rho, coef);
    if (u > 0.0) {
        for (std::size_t j = 0; j < k; ++j) compensated_add(m[j], m_lo[j], u * d[j]);
    }
    track_weight(acc, a, w, w_new, rho);
}

void push_pending(EwCov& acc, std::span<const double> x, double a, double w, EwCovScratch& scratch) {
    if (x.size() != acc.k) require_shape(acc, x.size());
    if (w < 0.0) return;
    const double w_new = w + a * acc.w_sum;
    if (!(w_new > 0.0)) return;
    Pending& p = acc.pending.get_or_make();
    if (p.lam.empty()) p.w_open = acc.w_sum;
    p.x.insert(p.x.end(), x.begin(), x.end());
    p.lam.push_back(a);
    p.w.push_back(w);
    track_weight(acc, a, w, w_new, a * acc.w_sum / w_new);
    if (p.lam.size() >= p.block_rows) flush(acc, scratch);
}

void flush(EwCov& acc, EwCovScratch& scratch) {
    if (!acc.pending) return;
    Pending& p = *acc.pending;
    const std::size_t n_rows = p.lam.size();
    if (n_rows == 0) return;
    const std::size_t k = acc.k;
    check_block(acc, p);
    auto& e = scratch.eff;
    effective_weights(p, e);
    const double decay_before = block_decay(p);
    const double t = acc.w_sum;
    const std::size_t first = first_live(e);
    if (!(t > 0.0) || first == n_rows) {
        clear_block(p);
        return;
    }
    const double total = sum_of(e);
    block_mean(p, e, first, total, k, scratch.mu);
    centre_rows(p, e, scratch.mu, total, k, scratch.resid);
    // Where 1 / t overflows (weights in the subnormal range) the rows carry
    // their share e / t instead, and the product is left unscaled: inf times
    // the product would make the co-moments infinite or NaN.
    const double inv_t = 1.0 / t;
    const bool tiny = !std::isfinite(inv_t);
    weigh_rows(p, e, k, tiny ? t : 1.0);
    // Δ (block mean − held mean) goes into the deviation scratch; D = Δ + δ.
    mean_shift(acc, scratch.mu, scratch.dev);
    const double keep = decay_before * p.w_open / t;
    const double share = total / t;
    fold_comoments(acc, p, scratch.dev, scratch.resid, keep, share, tiny ? 1.0 : inv_t);
    fold_means(acc, scratch.dev, scratch.resid, share);
    clear_block(p);
}

void assign(EwCov& acc, std::span<const double> means, std::span<const double> comoments,
            std::optional<double> q_sum, double w_sum, EwCovScratch& scratch) {
    flush(acc, scratch);
    if (means.size() != acc.k || comoments.size() != acc.k * acc.k) {
        throw Internal(fmt::format("EwCov::assign: {} columns given {} means and {} co-moments",
                                   acc.k, means.size(), comoments.size()));
    }
    acc.m.assign(means.begin(), means.end());
    acc.c.assign(comoments.begin(), comoments.end());
    acc.w_sum = w_sum;
    acc.q_sum = q_sum;
    acc.m_lo.assign(acc.k, 0.0);
    acc.runs.clear();
}

void snapshot_into(const EwCov& acc, double s, Moments& out) {
    out.w = acc.w_sum * s;
    out.m.assign(acc.m.begin(), acc.m.end());
    out.c.assign(acc.c.begin(), acc.c.end());
    out.rows = acc.rows_learned;
    if (acc.q_sum) {
        out.q = *acc.q_sum * (s * s);
    } else {
        out.q.reset();
    }
}

Moments snapshot(const EwCov& acc, double s) {
    Moments out;
    snapshot_into(acc, s, out);
    return out;
}

namespace {

double regularised_at(const EwCov& acc, double prior, std::size_t k, std::size_t i, std::size_t j) noexcept {
    return i == j ? plus_scaled(acc.c[i * k + j], prior, acc.precision_scale) : acc.c[i * k + j];
}

}  // namespace

void regularised(const EwCov& acc, double prior, std::size_t k, std::span<double> out) noexcept {
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) out[i * k + j] = regularised_at(acc, prior, k, i, j);
}

void add_regularised(const EwCov& acc, double prior, double pi, std::size_t k, std::span<double> out) noexcept {
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) out[i * k + j] += pi * regularised_at(acc, prior, k, i, j);
}

bool precision(const EwCov& acc, solve::Workspace& ws, std::span<double> out) {
    if (!(acc.precision_prior > 0.0)) return false;
    const std::size_t k = acc.k;
    require_shape(acc, k);
    if (out.size() != k * k) {
        throw Internal(fmt::format("EwCov::precision: {} columns given {} values to fill", k, out.size()));
    }
    // out holds the regularised co-moments first, then their inverse.
    regularised(acc, acc.precision_prior, k, out);
    if (!solve::cholesky_factor(out, k, ws.factor)) return false;
    auto& x = ws.x;
    x.assign(k * k, 0.0);
    for (std::size_t j = 0; j < k; ++j) x[j * k + j] = 1.0;
    solve::solve_in_place(ws.factor, x, k);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i; j < k; ++j) {
            const double v = (x[i * k + j] + x[j * k + i]) / 2.0;
            if (!std::isfinite(v)) return false;
            out[i * k + j] = v;
            out[j * k + i] = v;
        }
    }
    return true;
}

bool pending_shaped(const Pending& pd, std::size_t k) noexcept {
    const std::size_t width = std::max<std::size_t>(k, 1);
    return pd.lam.size() == pd.w.size() && pd.x.size() % width == 0 && pd.x.size() / width == pd.lam.size();
}

bool fits_unblocked(const EwCov& acc, std::size_t k) noexcept {
    std::size_t kk = 0;
    if (__builtin_mul_overflow(k, k, &kk)) return false;
    const Pending& p = acc.pending_or_none();
    return acc.k == k && acc.m.size() == k && acc.c.size() == kk && p.block_rows == 0 && p.x.empty() &&
           p.lam.empty() && p.w.empty();
}

bool made_alike(const EwCov& a, const EwCov& b) noexcept {
    return a.k == b.k && a.q_sum.has_value() == b.q_sum.has_value() &&
           std::bit_cast<std::uint64_t>(a.precision_prior) == std::bit_cast<std::uint64_t>(b.precision_prior) &&
           a.runs.off == b.runs.off && a.pending_or_none().block_rows == b.pending_or_none().block_rows;
}

void runs_off(EwCov& acc) { runs::switch_off(acc.runs); }

void runs_off(std::span<EwCov> accs) {
    for (EwCov& acc : accs) runs_off(acc);
}

}  // namespace tamsel::ewcov

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::EwCov>;
