/*
 * Keeps the snapshots of residual sums that a windowed spread is taken from. A spec yields a
 * window only if some output reads the spread and its model kind supplies one. For each learned
 * row, push runs before the sums take the row in and restart_after runs once they have. The shared
 * window helpers manage the ring and the budget; the callbacks passed to them fill snapshots,
 * begin a younger total, or copy that total back into the caller's sums.
 */
#include "grelt/stream/resid_window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/float_text.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/window_budget.hpp"

namespace tamsel::grelt {
namespace {

// The outputs that read the residual spread.
bool reads_spread(const Spec& s) {
    return s.emit_sigma || s.emit_resid_z || s.emit_drift || s.emit_averaged || s.emit_selected ||
           s.conformal.has_value();
}

}  // namespace

std::uint64_t snapshot_bytes(const Spread& s) noexcept {
    // Three slots count as 8 * (3 + 3) = 48 bytes; vector headers and spare capacity are left out.
    return 8 * (static_cast<std::uint64_t>(s.w.size()) + s.var.size());
}

std::optional<ResidWindow> ResidWindow::for_spec(const Spec& spec) {
    if (!reads_spread(spec)) return std::nullopt;
    const auto w = kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::resid_window(spec); });
    if (!w) return std::nullopt;
    return make(w->every, spec_window_budget(spec), w->length);
}

ResidWindow ResidWindow::make(std::uint64_t every, std::optional<WindowBudget> budget, double length) {
    // The finite test also turns away NaN and infinity, which get the same message.
    if (!(std::isfinite(length) && length > 0.0))
        throw Refusal(fmt::format("window must be > 0 (got {})", float_text(length)));
    if (every < 1) throw Refusal("window_every must be >= 1");
    ResidWindow w;
    w.snaps.window = length;
    w.snaps.every = every;
    w.rearm(budget);
    return w;
}

namespace {

// The sums take the younger total's values.
auto taken_into(std::span<double> w, std::span<double> var) {
    return [w, var](SpreadTotal&& younger) {
        // The shorter length bounds the copy, so the sums are never resized and entries past the
        // younger total's end keep their values.
        std::copy_n(younger.w.begin(), std::min(w.size(), younger.w.size()), w.begin());
        std::copy_n(younger.var.begin(), std::min(var.size(), younger.var.size()), var.begin());
    };
}

}  // namespace

void ResidWindow::push(std::span<double> w, std::span<double> var, double dt, double decay) {
    window::advance(
        *this, account, dt,
        [&](Spread& s) {
            // Once a younger total exists, snapshots are taken of it rather than of the caller's
            // sums.
            const std::span<const double> from_w = restart ? std::span<const double>(restart->total.w) : w;
            const std::span<const double> from_var = restart ? std::span<const double>(restart->total.var) : var;
            s.w.resize(from_w.size());
            // Only weights decay: at decay 0.5 a weight of 4 is stored as 2, while its variance is
            // copied unchanged.
            for (std::size_t i = 0; i < from_w.size(); ++i) s.w[i] = from_w[i] * decay;
            s.var.assign(from_var.begin(), from_var.end());
        },
        SnapshotBytes{}, taken_into(w, var));
}

void ResidWindow::restart_after(bool dwarfs, std::span<const double> var) {
    if (!dwarfs) return;
    window::restart(*this, account, SnapshotBytes{}, [&](SpreadTotal& t) {
        t.w.assign(var.size(), 0.0);
        t.var.assign(var.size(), 0.0);
    });
}

void ResidWindow::rearm(std::optional<WindowBudget> budget, std::span<double> w, std::span<double> var) {
    if (budget) {
        window::enforce_budget(*this, account, *budget, SnapshotBytes{}, taken_into(w, var));
        return;
    }
    rearm(std::nullopt);
}

void ResidWindow::rearm(std::optional<WindowBudget> budget) {
    if (budget) {
        window::enforce_budget(*this, account, *budget, SnapshotBytes{});
        return;
    }
    account.held_bytes = window::ring_bytes(*this, SnapshotBytes{});
    account.refused.reset();
    account.budget.reset();
}

bool ResidWindow::fits(std::size_t slots) const {
    // An empty ring passes this loop for any slot count.
    for (const auto& [time, s] : snaps.ring)
        if (s.w.size() != slots || s.var.size() != slots) return false;
    return window::restart_fits(*this) &&
           (!restart || (restart->total.w.size() == slots && restart->total.var.size() == slots));
}

}  // namespace tamsel::grelt
