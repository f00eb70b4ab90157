#include "core/slot_metrics.hpp"

#include <array>
#include <cmath>

namespace tamsel::ewcov {

SlotMetrics new_pair() {
    SlotMetrics s;
    s.joint = fresh(2);
    runs_off(s.joint);
    return s;
}

void pair_push(SlotMetrics& s, bool two_class, double p, double y, double a, double w, double t,
               EwCovScratch& scratch) {
    if (!std::isfinite(p) || !std::isfinite(y) || !(w > 0.0)) {
        decay_only(s.joint, a, scratch);
        s.hit_w = a * s.hit_w;
        return;
    }
    const std::array<double, 2> row{p, y};
    push(s.joint, row, a, w, scratch);
    const double held = s.joint.w_sum;
    if (held > 0.0) s.mse = ((y - p) * (y - p) * w + (held - w) * s.mse) / held;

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
