#include "grelt/stream/resid_window.hpp"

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
    return 8 * (static_cast<std::uint64_t>(s.w.size()) + s.var.size());
}

std::optional<ResidWindow> ResidWindow::for_spec(const Spec& spec) {
    if (!reads_spread(spec)) return std::nullopt;
    const auto w = kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::resid_window(spec); });
    if (!w) return std::nullopt;
    return make(w->every, spec_window_budget(spec), w->length);
}

ResidWindow ResidWindow::make(std::uint64_t every, std::optional<WindowBudget> budget, double length) {
    if (!(std::isfinite(length) && length > 0.0))
        throw Refusal(fmt::format("window must be > 0 (got {})", float_text(length)));
    if (every < 1) throw Refusal("window_every must be >= 1");
    ResidWindow w;
    w.snaps.window = length;
    w.snaps.every = every;
    w.rearm(budget);
    return w;
}

void ResidWindow::push(std::span<const double> w, std::span<const double> var, double dt, double decay) {
    window::advance(
        *this, account, dt,
        [&](Spread& s) {
            s.w.resize(w.size());
            for (std::size_t i = 0; i < w.size(); ++i) s.w[i] = w[i] * decay;
            s.var.assign(var.begin(), var.end());
        },
        SnapshotBytes{});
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
    for (const auto& [time, s] : snaps.ring)
        if (s.w.size() != slots || s.var.size() != slots) return false;
    return true;
}

}  // namespace tamsel::grelt
