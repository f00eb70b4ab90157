#pragma once
// What a windowed regression accumulator holds: its weights and moments less
// the oldest snapshot of its window, decayed to the present. The ridge and
// lasso models read both the same way.
#include <optional>
#include <span>

#include "core/decay.hpp"
#include "core/gaps.hpp"
#include "core/window.hpp"

namespace tamsel::acc {

// The held weight (into `total`) and the per-target weights: the window's
// live weights when its ring gives them (kept in `live`), else the
// accumulator's own.
template <class S>
std::span<const double> held_weights(const Acc& a, const std::optional<Windowed<S>>& win, const Decay& decay,
                                     LiveWeights& live, double& total) {
    if (win && !win->snaps.ring.empty() &&
        live_weights_into(a, win->snaps.ring.front().second.acc, *window::live_factor(*win, decay), live)) {
        total = live.total;
        return live.per_target;
    }
    total = a.cross.w;
    return a.wj;
}

// The window's live view of the accumulator into `out`; false without a
// window, with an empty ring, or when the snapshot holds no weight.
template <class S>
bool live_view(const Acc& a, const std::optional<Windowed<S>>& win, const Decay& decay, LiveAcc& out) {
    return win && !win->snaps.ring.empty() &&
           live_into(a, win->snaps.ring.front().second.acc, *window::live_factor(*win, decay), out);
}

}  // namespace tamsel::acc
