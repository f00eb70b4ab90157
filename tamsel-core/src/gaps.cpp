// The regression accumulator: building it and learning a row, under either rule for rows that carry only some targets.
#include "core/gaps.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/compensated.hpp"
#include "core/num/saturate.hpp"

namespace tamsel::acc {
namespace {

using detail::fit_zeros;

void fit_compensation(Acc& a, std::size_t n_targets) {
    Cross& c = a.cross;
    fit_zeros(c.m_lo, c.m.size());
    fit_zeros(c.my_lo, n_targets);
    if (c.mj_lo.size() != n_targets) c.mj_lo.resize(n_targets);
    for (std::size_t t = 0; t < n_targets; ++t) fit_zeros(c.mj_lo[t], c.mj[t].size());
    fit_zeros(a.tm.mean_lo, n_targets);
}

// A row that only decays the block: folded into a pending block when there
// is one holding weight, otherwise applied at once.
void decay_step(EwCov& g, std::span<const double> x, double b, EwCovScratch& scratch) {
    if (g.pending && g.pending->block_rows > 0 && g.w_sum * b > 0.0)
        ewcov::push_pending(g, x, b, 0.0, scratch);
    else
        ewcov::decay_only(g, b, scratch);
}

void gram_step_own_rows(Acc& a, std::span<const double> x, std::span<const TargetEntry> targets,
                        double b, double w_r, AccScratch& scratch) {
    auto& blocks = a.grams.grams;
    auto& of = a.grams.of;
    auto& marks = scratch.marks;
    auto& work = scratch.blocks;
    const std::size_t n_blocks = blocks.size();
    marks.assign(n_blocks, 0);
    const std::size_t n = std::min(targets.size(), of.size());
    for (std::size_t t = 0; t < n; ++t)
        if (of[t] < n_blocks) marks[of[t]] |= targets[t].usable ? 1 : 2;
    for (std::size_t g = 0; g < n_blocks; ++g) {
        switch (marks[g]) {
            case 1:
                ewcov::push(blocks[g], x, b, w_r, work);
                break;
            case 2:
                decay_step(blocks[g], x, b, work);
                break;
            case 3:
                if (w_r == 0.0 && blocks[g].w_sum * b > 0.0) {
                    // A weightless row only decays the block: no reason to split.
                    ewcov::push(blocks[g], x, b, 0.0, work);
                    break;
                }
                {
                    // The absent targets move to a copy that only decays.
                    EwCov split = blocks[g];
                    decay_step(split, x, b, work);
                    const std::uint64_t idx = blocks.size();
                    blocks.push_back(std::move(split));
                    for (std::size_t t = 0; t < n; ++t)
                        if (of[t] == g && !targets[t].usable) of[t] = idx;
                    ewcov::push(blocks[g], x, b, w_r, work);
                }
                break;
            default:
                break;  // no target uses the block
        }
    }
}

}  // namespace

Cross make_cross(std::size_t n_targets, std::size_t k) {
    // Every target holds rows of k values; refuse a shape that cannot be held.
    checked_count(n_targets, std::max<std::size_t>(k, 1), "Acc");
    Cross c;
    c.m.assign(k, 0.0);
    c.mj.assign(n_targets, std::vector<double>(k, 0.0));
    c.my.assign(n_targets, 0.0);
    c.c.assign(n_targets, std::vector<double>(k, 0.0));
    c.m_lo.assign(k, 0.0);
    c.my_lo.assign(n_targets, 0.0);
    c.mj_lo.assign(n_targets, std::vector<double>(k, 0.0));
    return c;
}

Acc make(std::size_t n_targets, std::size_t k, std::uint64_t block_rows, bool track_runs) {
    Acc a;
    EwCov block = ewcov::fresh(k);  // refuses a k whose k × k Gram cannot be held
    Cross cross = make_cross(n_targets, k);
    if (!track_runs) ewcov::runs_off(block);
    if (block_rows > 0) block.pending.get_or_make().block_rows = block_rows;
    a.grams.grams.push_back(std::move(block));
    a.grams.of.assign(n_targets, 0);
    a.wj.assign(n_targets, 0.0);
    a.cross = std::move(cross);
    a.tm.mean.assign(n_targets, 0.0);
    a.tm.var.assign(n_targets, 0.0);
    a.tm.q.assign(n_targets, 0.0);
    a.tm.mean_lo.assign(n_targets, 0.0);
    return a;
}

void push(Acc& a, std::span<const double> x, std::span<const TargetEntry> targets, bool pairwise,
          double b, double w_r, AccScratch& scratch) {
    const std::size_t n_targets = a.wj.size();
    Cross& cr = a.cross;
    TargetMoments& tm = a.tm;
    if (targets.size() != n_targets || cr.mj.size() != n_targets || cr.c.size() != n_targets ||
        cr.my.size() != n_targets || tm.mean.size() != n_targets ||
        tm.var.size() != n_targets || tm.q.size() != n_targets) {
        throw Internal(fmt::format("Acc: shape broken ({} targets given for {})", targets.size(),
                                   n_targets));
    }
    fit_compensation(a, n_targets);

    // 1. Gram blocks.
    if (pairwise) {
        for (EwCov& g : a.grams.grams) ewcov::push(g, x, b, w_r, scratch.blocks);
    } else {
        gram_step_own_rows(a, x, targets, b, w_r, scratch);
    }

    // 2. Per target: cross-moments and target moments over its present rows.
    for (std::size_t t = 0; t < n_targets; ++t) {
        const double e = add_clamped(w_r, b * a.wj[t]);
        if (!(targets[t].usable && e > 0.0)) {
            tm.q[t] = b * b * tm.q[t];
            a.wj[t] = b * a.wj[t];
            continue;
        }
        const double y = targets[t].value;
        const double alpha = w_r / e;
        const double beta = b * a.wj[t] / e;
        const double gamma = alpha * beta;
        const double dy = y - cr.my[t] - cr.my_lo[t];
        if (alpha > 0.0) {
            const std::size_t n =
                std::min({x.size(), cr.mj[t].size(), cr.c[t].size(), cr.m.size()});
            // Distinct lists: let the compiler run the columns in vector lanes.
            double* __restrict mj = cr.mj[t].data();
            double* __restrict mj_lo = cr.mj_lo[t].data();
            double* __restrict c = cr.c[t].data();
            const double* __restrict xs = x.data();
            // c first: the covariance uses the deviations from the means before the row.
            for (std::size_t j = 0; j < n; ++j) {
                const double dx = xs[j] - mj[j] - mj_lo[j];
                c[j] = beta * c[j] + gamma * dx * dy;
                compensated_add(mj[j], mj_lo[j], alpha * dx);
            }
            compensated_add(cr.my[t], cr.my_lo[t], alpha * dy);
        }
        const double d = y - tm.mean[t] - tm.mean_lo[t];
        tm.var[t] = beta * tm.var[t] + gamma * (d * d);
        if (alpha > 0.0) compensated_add(tm.mean[t], tm.mean_lo[t], alpha * d);
        tm.q[t] = add_clamped(b * b * tm.q[t], w_r * w_r);
        a.wj[t] = e;
    }

    // 3. All rows: weight and column means.
    const double denom = add_clamped(b * cr.w, w_r);
    const double alpha0 = denom > 0.0 ? w_r / denom : 0.0;
    if (alpha0 > 0.0) {
        const std::size_t n = std::min(x.size(), cr.m.size());
        double* __restrict m = cr.m.data();
        double* __restrict m_lo = cr.m_lo.data();
        const double* __restrict xs = x.data();
        for (std::size_t j = 0; j < n; ++j)
            compensated_add(m[j], m_lo[j], alpha0 * (xs[j] - m[j] - m_lo[j]));
    }
    cr.w = denom;
}

}  // namespace tamsel::acc
