#pragma once
// What a windowed regression accumulator holds: its weights and moments less
// the oldest snapshot of its window, decayed to the present. The ridge and
// lasso models read both the same way.
#include <optional>
#include <span>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/decay.hpp"
#include "core/gaps.hpp"
#include "core/window.hpp"

namespace tamsel::acc {

// The held weight (into `total`) and the per-target weights: the window's
// live weights when its ring gives them (kept in `live`), else the
// accumulator's own.
template <class S>
std::span<const double> held_weights(const Acc& a, const Boxed<Windowed<S>>& win, const Decay& decay,
                                     LiveWeights& live, double& total) {
    if (win && !win->snaps.ring.empty() &&
        live_weights_into(a, win->snaps.ring.front().second.acc, *window::live_factor(*win, decay), live)) {
        total = live.total;
        return live.per_target;
    }
    total = a.cross.w;
    return a.wj;
}

// The held weight alone: a model's effective sample size.
template <class S>
double held_total(const Acc& a, const Boxed<Windowed<S>>& win, const Decay& decay, LiveWeights& live) {
    double total = 0.0;
    held_weights(a, win, decay, live, total);
    return total;
}

// The per-target held weights into `out`.
template <class S>
void held_per_target(const Acc& a, const Boxed<Windowed<S>>& win, const Decay& decay, LiveWeights& live,
                     std::vector<double>& out) {
    double total = 0.0;
    const auto tw = held_weights(a, win, decay, live, total);
    out.assign(tw.begin(), tw.end());
}

// The window's live view of the accumulator into `out`; false without a
// window, with an empty ring, or when the snapshot holds no weight.
template <class S>
bool live_view(const Acc& a, const Boxed<Windowed<S>>& win, const Decay& decay, LiveAcc& out,
               bool* lost = nullptr) {
    return win && !win->snaps.ring.empty() &&
           live_into(a, win->snaps.ring.front().second.acc, *window::live_factor(*win, decay), out, lost);
}

}  // namespace tamsel::acc
