#pragma once
// A model's forgetting rule and the factor it gives for an elapsed time.
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// Weight halves every `value` clock units; +infinity means no decay.
struct Halflife {
    static constexpr std::string_view codec_newtype_name = "Halflife";
    double value = 0.0;
    bool operator==(const Halflife&) const = default;
};
// Weight is multiplied by `value` per clock unit.
struct Lam {
    static constexpr std::string_view codec_newtype_name = "Lam";
    double value = 1.0;
    bool operator==(const Lam&) const = default;
};

// Saved as a one-entry map naming the rule, its number a tagged float:
// {"Halflife": h} or {"Lam": l}.
struct Decay : std::variant<Halflife, Lam> {
    static constexpr std::string_view codec_name = "Decay";
    using variant::variant;

    std::variant<Halflife, Lam>& alternatives() noexcept { return *this; }
    const std::variant<Halflife, Lam>& alternatives() const noexcept { return *this; }

    // The half-life in clock units: its own, or -ln 2 / ln l for a factor l
    // per clock unit. A factor of 1 or more halves nothing (+infinity); a
    // saved model may hold one above 1, which a spec never gives.
    double halflife() const noexcept {
        if (const auto* h = std::get_if<Halflife>(this)) return h->value;
        const double l = std::get<Lam>(*this).value;
        return l >= 1.0 ? std::numeric_limits<double>::infinity() : -0.6931471805599453 / std::log(l);
    }
};

template <class V, codec::Self<Decay> E>
void variants(V& v, E& d) {
    v(std::in_place_index<0>, wire::names::decay[0], d.alternatives(), codec::tagged, codec::spec_option("halflife"));
    v(std::in_place_index<1>, wire::names::decay[1], d.alternatives(), codec::tagged, codec::spec_option("lam"));
}

// The factor by which old weight is multiplied after `dt` >= 0.
inline double decay_factor(const Decay& d, double dt) noexcept {
    if (const auto* h = std::get_if<Halflife>(&d.alternatives()))
        // Tested first so an infinite half-life never divides.
        return std::isinf(h->value) ? 1.0 : std::exp2(-dt / h->value);
    return std::pow(std::get<Lam>(d.alternatives()).value, dt);
}

}  // namespace tamsel
