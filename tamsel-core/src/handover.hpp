#pragma once
// What the stream hands a model per row: a feature value, weight or target is
// usable when it is finite with magnitude at most 1e100.
#include <cmath>
#include <span>

namespace tamsel {

inline constexpr double kMaxUsable = 1e100;

inline bool usable(double v) noexcept { return std::fabs(v) <= kMaxUsable; }  // NaN fails

// One target of a row: the value goes to the model as present only when usable.
struct TargetEntry {
    bool usable = false;
    double value = 0.0;
};

inline TargetEntry target_entry(double v) noexcept { return {usable(v), v}; }

// The row reaches the model only when every feature value and the weight are usable.
inline bool row_usable(std::span<const double> features, double weight) noexcept {
    if (!usable(weight)) return false;
    for (double x : features)
        if (!usable(x)) return false;
    return true;
}

}  // namespace tamsel
