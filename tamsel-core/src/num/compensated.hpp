#pragma once
// Compensated addition for means held as a high and a low part: long runs of
// small increments keep the bits that plain addition would round away.
namespace tamsel {

// Adds v to the pair (hi, lo); the value held is hi + lo.
inline void compensated_add(double& hi, double& lo, double v) noexcept {
    const double y = lo + v;
    const double s = hi + y;
    lo = y - (s - hi);
    hi = s;
}

}  // namespace tamsel
