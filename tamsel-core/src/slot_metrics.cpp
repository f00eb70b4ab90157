#include "core/slot_metrics.hpp"

#include <array>
#include <cmath>

#include "core/handover.hpp"

namespace tamsel::ewcov {

SlotMetrics new_pair() {
    SlotMetrics s;
    s.joint = fresh(2);
    runs_off(s.joint);
    return s;
}

void pair_push(SlotMetrics& s, bool two_class, double p, double y, double a, double w, double t,
               EwCovScratch& scratch) {
    // A prediction past the usable bound is not learned: its square could
    // pass the largest double and leave the moments inf, or NaN for good.
    if (!usable(p) || !usable(y) || !(w > 0.0)) {
        decay_only(s.joint, a, scratch);
        s.hit_w = a * s.hit_w;
        return;
    }
    const std::array<double, 2> row{p, y};
    push(s.joint, row, a, w, scratch);
    const double held = s.joint.w_sum;
    if (held > 0.0) {
        const double e2 = (y - p) * (y - p);
        const double mse = (e2 * w + (held - w) * s.mse) / held;
        // A file's held weight and error, far past what rows make, can
        // overflow the products: the same mean, as a step toward the row's.
        s.mse = std::isfinite(mse) ? mse : s.mse + (e2 - s.mse) * (w / held);
    }

    bool hit = false;
    if (two_class) {
        hit = (0.5 < y) == (0.5 < p);
    } else if (y == t) {
        s.hit_w = a * s.hit_w;
        return;
    } else {
        // A zero difference counts by its sign bit: +0 is positive.
        hit = std::signbit(p - t) == std::signbit(y - t);
    }
    const double h = w + a * s.hit_w;
    s.hits = ((hit ? 1.0 : 0.0) * w + a * s.hit_w * s.hits) / h;
    s.hit_w = h;
}

}  // namespace tamsel::ewcov
