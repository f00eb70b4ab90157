#include "core/window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/num/float_text.hpp"
#include "core/runs.hpp"

namespace tamsel::window {

std::optional<std::uint64_t> thinnings(std::uint64_t read, std::uint64_t built) noexcept {
    std::uint64_t times = 0;
    for (std::uint64_t e = built; e != std::numeric_limits<std::uint64_t>::max();) {
        const std::uint64_t next = thinned_spacing(e);
        if (next == e) return std::nullopt;  // 0 stays 0
        e = next;
        ++times;
        if (e == read) return times;
    }
    return std::nullopt;
}

bool thinnings_reachable(std::uint64_t times, double holds, std::uint64_t rows) noexcept {
    if (times == 0) return true;
    // The ring holds more than the budget does, and at least two, before a
    // thinning: that many rows were pushed.
    const double before = std::max(holds + 1.0, 2.0);
    if (!(before <= static_cast<double>(rows))) return false;
    // Each thinning lets go of half the ring, rounded down, and no more
    // snapshots were let go than were pushed, less the one the ring keeps.
    const double dropped = std::floor(before / 2.0);
    return static_cast<double>(times) * dropped <= static_cast<double>(rows) - 1.0;
}

double limit_bytes(const WindowBudget& b) noexcept {
    return std::visit([](const auto& v) { return v.mib * kMib; }, b);
}

bool subtract_snapshot_into(const EwCov& acc, const Moments& snap, double f, EwCov& out, bool* lost) {
    const std::size_t k = acc.k;
    // Equal by construction; a mismatch from a damaged state gives no view
    // rather than a read past the end.
    if (acc.m.size() != k || acc.c.size() != k * k || snap.m.size() != k ||
        snap.c.size() != k * k)
        return false;
    const double d = acc.w_sum;
    const double e = f * snap.w;
    const double w = d - e;
    if (!std::isfinite(w) || w <= 1e-12 * d) return false;

    out = acc;
    const double dw = d / w;
    const double ew = e / w;
    // The view's means hold the snapshot's differences from the running
    // means until the co-moments are done, then become the means.
    auto& delta = out.m;
    for (std::size_t j = 0; j < k; ++j) delta[j] = snap.m[j] - acc.m[j];

    // A column that held one value through every row since the snapshot
    // gets that value exactly and no spread.
    const Runs& r = acc.runs;
    const bool runs_read = k > 0 && snap.rows && r.x().size() == k && r.start().size() == k;
    const auto pinned = [&](std::size_t j) {
        const std::uint64_t s = r.start()[j];
        return s != runs::kNoRun && (s == 0 || s - 1 <= *snap.rows);
    };

    // Columns whose variance is left at rounding level are zeroed whole
    // after every row is done; mark them in the means' low parts meanwhile.
    auto& degenerate = out.m_lo;
    degenerate.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t ij = i * k + j;
            out.c[ij] = dw * acc.c[ij] - ew * snap.c[ij] - ew * dw * delta[i] * delta[j];
        }
        double& cii = out.c[i * k + i];
        if (cii < 0.0) cii = 0.0;
        const double scale = dw * acc.c[i * k + i] + ew * snap.c[i * k + i];
        if (cii <= kRoundingShare * scale) {
            degenerate[i] = 1.0;
            // Rows that differ, whose spread the subtraction lost to the
            // rows before the window.
            if (lost && runs_read && !pinned(i) && scale > 0) *lost = true;
        }
    }
    auto zero_column = [&](std::size_t j) {
        for (std::size_t i = 0; i < k; ++i) {
            out.c[j * k + i] = 0.0;
            out.c[i * k + j] = 0.0;
        }
    };
    for (std::size_t j = 0; j < k; ++j) out.m[j] = acc.m[j] - delta[j] * e / w;
    for (std::size_t j = 0; j < k; ++j)
        if (degenerate[j] != 0.0) zero_column(j);

    if (runs_read) {
        for (std::size_t j = 0; j < k; ++j) {
            if (!pinned(j)) continue;
            out.m[j] = r.x()[j];
            zero_column(j);
        }
    }

    if (acc.q_sum && snap.q)
        out.q_sum = std::fmax(*acc.q_sum - f * f * *snap.q, 0.0);
    else
        out.q_sum.reset();
    out.w_sum = w;
    out.m_lo.assign(k, 0.0);
    return true;
}

std::optional<EwCov> subtract_snapshot(const EwCov& acc, const Moments& snap, double f) {
    EwCov out;
    if (!subtract_snapshot_into(acc, snap, f, out)) return std::nullopt;
    return out;
}

void emptied_into(const EwCov& block, EwCov& out) {
    out = block;
    std::fill(out.m.begin(), out.m.end(), 0.0);
    std::fill(out.m_lo.begin(), out.m_lo.end(), 0.0);
    std::fill(out.c.begin(), out.c.end(), 0.0);
    out.w_sum = 0.0;
    if (out.q_sum) out.q_sum = 0.0;
    // It holds no rows, pending ones included; the block size stays.
    if (out.pending) {
        out.pending->x.clear();
        out.pending->lam.clear();
        out.pending->w.clear();
        out.pending->w_open = 0.0;
    }
}

EwCov emptied(const EwCov& block) {
    EwCov out;
    emptied_into(block, out);
    return out;
}

std::string budget_message(std::string_view spec, const std::optional<std::string>& group,
                           std::uint64_t held_bytes, double refuse_mib, std::uint64_t every) {
    return fmt::format(
        "spec {}{}: the window's snapshots hold {:.3f} MiB, past window_budget = {{\"refuse\": {}}}. "
        "Raise the budget, raise window_every ({} now), or thin the snapshots instead "
        "({{\"thin\": MiB}}).",
        spec, group ? fmt::format(" group {}", *group) : std::string(),
        static_cast<double>(held_bytes) / 1048576.0, float_text(refuse_mib), every);
}

}  // namespace tamsel::window
