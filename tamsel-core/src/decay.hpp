#pragma once
// A model's forgetting rule and the factor it gives for an elapsed time.
#include <bit>
#include <cmath>
#include <cstdint>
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
};
// Weight is multiplied by `value` per clock unit.
struct Lam {
    static constexpr std::string_view codec_newtype_name = "Lam";
    double value = 1.0;
};

// Saved as a one-entry map naming the rule, its number a tagged float:
// {"Halflife": h} or {"Lam": l}.
struct Decay : std::variant<Halflife, Lam> {
    static constexpr std::string_view codec_name = "Decay";
    using variant::variant;

    std::variant<Halflife, Lam>& alternatives() noexcept { return *this; }
    const std::variant<Halflife, Lam>& alternatives() const noexcept { return *this; }
};

template <class V, codec::Self<Decay> E>
void variants(V& v, E& d) {
    v(std::in_place_index<0>, wire::names::decay[0], d.alternatives(), codec::tagged);
    v(std::in_place_index<1>, wire::names::decay[1], d.alternatives(), codec::tagged);
}

// The factor by which old weight is multiplied after `dt` >= 0.
inline double decay_factor(const Decay& d, double dt) noexcept {
    // Rows mostly step by the same dt under the same rule, and a row asks
    // for its factor more than once (the model, the stream's weights), so
    // the last answer is kept per thread. The functions are deterministic,
    // so a kept answer is the bits a fresh call gives. Inputs match by
    // their bits (so -0 and 0 stay apart).
    struct Last {
        bool halflife = false;
        std::uint64_t rate = 0, dt = 0;
        double factor = 0.0;
        bool valid = false;
    };
    static thread_local Last last;
    const bool is_h = d.index() == 0;
    const double rate = is_h ? std::get<Halflife>(d.alternatives()).value : std::get<Lam>(d.alternatives()).value;
    const auto rate_bits = std::bit_cast<std::uint64_t>(rate);
    const auto dt_bits = std::bit_cast<std::uint64_t>(dt);
    if (last.valid && last.halflife == is_h && last.rate == rate_bits && last.dt == dt_bits) return last.factor;
    double f;
    if (is_h) {
        // Tested first so an infinite half-life never divides.
        f = std::isinf(rate) ? 1.0 : std::exp2(-dt / rate);
    } else {
        f = std::pow(rate, dt);
    }
    last = {is_h, rate_bits, dt_bits, f, true};
    return f;
}

}  // namespace tamsel
