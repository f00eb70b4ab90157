#pragma once
// A model's forgetting rule and the factor it gives for an elapsed time.
#include <cmath>
#include <variant>

namespace tamsel {

// Weight halves every `value` clock units; +infinity means no decay.
struct Halflife {
    double value = 0.0;
};
// Weight is multiplied by `value` per clock unit.
struct Lam {
    double value = 1.0;
};

using Decay = std::variant<Halflife, Lam>;

// The factor by which old weight is multiplied after `dt` >= 0.
inline double decay_factor(const Decay& d, double dt) noexcept {
    if (const auto* h = std::get_if<Halflife>(&d)) {
        // Tested first so an infinite half-life never divides.
        if (std::isinf(h->value)) return 1.0;
        return std::exp2(-dt / h->value);
    }
    return std::pow(std::get<Lam>(d).value, dt);
}

}  // namespace tamsel
