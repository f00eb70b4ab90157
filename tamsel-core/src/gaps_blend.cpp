// The session blend of the regression accumulator toward its slow twin, and
// the restore-time upgrade and shape check.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/gaps.hpp"
#include "core/num/saturate.hpp"

namespace tamsel::acc {
namespace {

using detail::fit_zeros;

// A weight (or sum of squared weights) blended from two: a share of each,
// which rounding can carry past both where the two are close. Held at the
// larger, as the exact blend is: blend after blend with no row between them
// (rows that change the session but are not learned) would otherwise creep
// past what the rows weigh.
double blended_weight(double blend, double a, double b) { return std::fmin(blend, std::fmax(a, b)); }

// Block g of `main` pooled with block h of the twin; false when they hold no weight.
bool blend_block(EwCov& g, const EwCov& h, double shrink) {
    const std::size_t k = g.k;
    if (h.k != k || g.m.size() != k || h.m.size() != k || g.c.size() != k * k ||
        h.c.size() != k * k)
        return false;
    const double b0 = (1.0 - shrink) * g.w_sum;
    const double b1 = shrink * h.w_sum;
    const double y = add_clamped(b0, b1);
    if (!(y > 0.0)) return false;
    const double a0 = b0 / y;
    const double a1 = b1 / y;
    // a0 a1 d dᵀ: the outer product's entry di dj is formed first, which also
    // keeps the blended co-moments exactly symmetric.
    const double a01 = a0 * a1;
    for (std::size_t i = 0; i < k; ++i) {
        const double di = g.m[i] - h.m[i];
        for (std::size_t j = 0; j < k; ++j) {
            const double dj = g.m[j] - h.m[j];
            const std::size_t ij = i * k + j;
            g.c[ij] = a0 * g.c[ij] + a1 * h.c[ij] + a01 * (di * dj);
        }
    }
    for (std::size_t j = 0; j < k; ++j) g.m[j] = a0 * g.m[j] + a1 * h.m[j];
    g.m_lo.assign(k, 0.0);
    g.w_sum = blended_weight(y, g.w_sum, h.w_sum);
    if (g.q_sum && h.q_sum)
        g.q_sum = blended_weight(add_clamped(a0 * *g.q_sum, a1 * *h.q_sum), *g.q_sum, *h.q_sum);
    else
        g.q_sum.reset();
    g.prior_scale = (1.0 - shrink) * g.prior_scale + shrink * h.prior_scale;
    return true;
}

}  // namespace

double merge_coord(TargetMoments& tm, const TargetMoments& other, std::size_t j, double alpha,
                   double beta) {
    const double d = tm.mean[j] - other.mean[j];
    // Shares of two weights, each in [0, 1]: held at the largest double, as
    // the weights themselves are, where two variances near it would overflow.
    tm.var[j] = add_clamped(add_clamped(beta * other.var[j], alpha * tm.var[j]), alpha * beta * (d * d));
    tm.mean[j] = beta * other.mean[j] + alpha * tm.mean[j];
    fit_zeros(tm.mean_lo, tm.mean.size());
    tm.mean_lo[j] = 0.0;
    tm.q[j] = blended_weight(add_clamped(alpha * tm.q[j], beta * other.q[j]), tm.q[j], other.q[j]);
    return tm.q[j];
}

bool session_blend(Acc& main, Acc& twin, double shrink, EwCovScratch& scratch) {
    if (!(shrink > 0.0)) return false;
    for (EwCov& h : twin.grams.grams) ewcov::flush(h, scratch);
    for (EwCov& g : main.grams.grams) ewcov::flush(g, scratch);
    const double keep = 1.0 - shrink;
    bool blended = false;

    // Blocks: each main block with the twin block of its first target.
    const auto& of = main.grams.of;
    for (std::size_t g = 0; g < main.grams.grams.size(); ++g) {
        const std::size_t t = first_target_of(of, g);
        if (t >= of.size() || t >= twin.grams.of.size()) continue;
        const std::uint64_t h = twin.grams.of[t];
        if (h >= twin.grams.grams.size()) continue;
        blended = blend_block(main.grams.grams[g], twin.grams.grams[h], shrink) || blended;
    }

    // Targets: weights and target moments.
    const std::size_t n_targets =
        std::min({main.wj.size(), twin.wj.size(), main.tm.mean.size(), twin.tm.mean.size()});
    std::vector<double> a0(n_targets, 0.0), a1(n_targets, 0.0);
    std::vector<bool> mixed(n_targets, false);
    for (std::size_t t = 0; t < n_targets; ++t) {
        const double f = add_clamped(keep * main.wj[t], shrink * twin.wj[t]);
        if (!(f > 0.0)) continue;
        a0[t] = keep * main.wj[t] / f;
        a1[t] = shrink * twin.wj[t] / f;
        mixed[t] = true;
        blended = true;
        main.wj[t] = blended_weight(f, main.wj[t], twin.wj[t]);
        merge_coord(main.tm, twin.tm, t, a0[t], a1[t]);
    }

    // Cross: per-target cross-moments and means, then the all-row means.
    Cross& c = main.cross;
    const Cross& tc = twin.cross;
    const double w2 = add_clamped(keep * c.w, shrink * tc.w);
    if (w2 > 0.0) {
        blended = true;
        fit_zeros(c.my_lo, c.my.size());
        for (std::size_t t = 0; t < n_targets; ++t) {
            if (!mixed[t] || t >= c.c.size() || t >= tc.c.size() || t >= c.mj.size() ||
                t >= tc.mj.size() || t >= c.my.size() || t >= tc.my.size())
                continue;
            const std::size_t n =
                std::min({c.c[t].size(), tc.c[t].size(), c.mj[t].size(), tc.mj[t].size()});
            const double dmy = c.my[t] - tc.my[t];
            for (std::size_t j = 0; j < n; ++j) {
                c.c[t][j] = a0[t] * c.c[t][j] + a1[t] * tc.c[t][j] +
                            a0[t] * a1[t] * (c.mj[t][j] - tc.mj[t][j]) * dmy;
                c.mj[t][j] = a0[t] * c.mj[t][j] + a1[t] * tc.mj[t][j];
            }
            c.my[t] = a0[t] * c.my[t] + a1[t] * tc.my[t];
            c.my_lo[t] = 0.0;
        }
        const double s0 = keep * c.w / w2;
        const double s1 = shrink * tc.w / w2;
        const std::size_t nm = std::min(c.m.size(), tc.m.size());
        for (std::size_t j = 0; j < nm; ++j) c.m[j] = s0 * c.m[j] + s1 * tc.m[j];
        const std::size_t k = c.m.size();
        c.m_lo.assign(k, 0.0);
        c.mj_lo.assign(c.mj.size(), std::vector<double>(k, 0.0));
        c.w = blended_weight(w2, c.w, tc.w);
    }
    return blended;
}

void upgrade_deviation(Cross& cross) {
    for (auto& row : cross.mj) {
        const std::size_t n = std::min(row.size(), cross.m.size());
        for (std::size_t j = 0; j < n; ++j) row[j] = row[j] + cross.m[j];
    }
    cross.mj_lo.assign(cross.mj.size(), std::vector<double>(cross.m.size(), 0.0));
}

bool fits(const Acc& a, std::size_t n_targets, std::size_t k) {
    const auto& blocks = a.grams.grams;
    if (blocks.empty()) return false;
    for (const EwCov& g : blocks)
        if (g.k != k || g.m.size() != k || g.c.size() != k * k) return false;
    const auto& of = a.grams.of;
    if (of.size() != n_targets) return false;
    std::vector<bool> named(blocks.size(), false);
    for (std::uint64_t g : of) {
        if (g >= blocks.size()) return false;
        named[g] = true;
    }
    if (std::find(named.begin(), named.end(), false) != named.end()) return false;
    // Target moments are indexed by target on every row, so all three value
    // lists must have one entry per target.
    const TargetMoments& tm = a.tm;
    if (a.wj.size() != n_targets || tm.mean.size() != n_targets ||
        tm.var.size() != n_targets || tm.q.size() != n_targets)
        return false;
    const Cross& c = a.cross;
    if (c.m.size() != k || c.my.size() != n_targets || c.mj.size() != n_targets ||
        c.c.size() != n_targets)
        return false;
    for (std::size_t t = 0; t < n_targets; ++t)
        if (c.mj[t].size() != k || c.c[t].size() != k) return false;
    return c.mj_lo.empty() || c.mj_lo.size() == n_targets;
}

bool pending_fits(const Acc& a, std::size_t k, std::uint64_t block_rows) {
    // A block of another size would keep rows the configuration never
    // bounded (and, with no blocking configured, never fold them in).
    for (const EwCov& g : a.grams.grams) {
        const Pending& pd = g.pending_or_none();
        if (!ewcov::pending_shaped(pd, k)) return false;
        if (pd.block_rows != block_rows || (block_rows == 0 ? !pd.lam.empty() : pd.lam.size() >= block_rows))
            return false;
    }
    return true;
}

bool snapshot_fits(const AccSnap& s, std::size_t n_targets, std::size_t k) {
    if (s.grams.of.size() != n_targets || s.wj.size() != n_targets) return false;
    for (std::uint64_t g : s.grams.of)
        if (g >= s.grams.grams.size()) return false;
    for (const Moments& g : s.grams.grams)
        if (g.m.size() != k || g.c.size() != k * k) return false;
    const Cross& c = s.cross;
    if (c.m.size() != k || c.mj.size() != n_targets || c.my.size() != n_targets || c.c.size() != n_targets)
        return false;
    for (std::size_t t = 0; t < n_targets; ++t)
        if (c.mj[t].size() != k || c.c[t].size() != k) return false;
    return true;
}

}  // namespace tamsel::acc
