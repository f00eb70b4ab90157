#pragma once
// Exponentially weighted per-column mean and variance: the diagonal of the
// co-moment accumulator, same update, no cross terms. Models use it to scale
// or standardise their inputs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

struct EwDiag {
    // Saved under this name; unlike other saved records it refuses a key
    // that names none of its fields.
    static constexpr std::string_view codec_name = "EwDiagWire";
    static constexpr bool codec_deny_unknown = true;

    std::uint64_t k = 0;
    double w_sum = 0.0;
    InlineList<double> m;      // means, high parts
    InlineList<double> c;      // variances normalised by w_sum
    InlineList<double> m_lo;   // low parts: mean j is m[j] + m_lo[j]
};

// The saved form holds the same five values in the same order; the low
// parts may be absent (empty).
using EwDiagWire = EwDiag;

template <class V, codec::Self<EwDiag> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("k", r.k);
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
    v("m", r.m, made_in(made::mean_of_usable));
    v("c", r.c, made_in(made::squares), made_in(made::comoment_of_usable));
    v("m_lo", r.m_lo, defaulted, made_in([&r](const InlineList<double>& lo) { return made::low_parts(lo, r.m); }));
}

// A record read back must hold k means and k variances (ewdiag::check_shape).
void after_read(EwDiag& d);

namespace ewdiag {

// A standardised value past which a column's spread counts as nothing
// against the row's move: ordinary rows stay within a few hundred once the
// scaler has a few rows behind it.
inline constexpr double kFarOut = 1e3;

// Three lists of k zeros, weight 0. Refuses a k that cannot be held.
EwDiag fresh(std::size_t k);

// Learns row x with decay factor a and weight w; a negative weight changes
// nothing and a zero weight only decays w_sum.
void push(EwDiag& d, std::span<const double> x, double a, double w);

// The d per-column divisors of a feature scaler, into out (resized to d):
// 1 without a scaler and for the first `intercept` columns; with an
// intercept the standard deviation, without one the root mean square.
void scales(const EwDiag* scaler, std::size_t d, std::size_t intercept, std::vector<double>& out);

// One standardised value per value of x into out; NaN where the variance is
// not positive.
void standardize(const EwDiag& d, std::span<const double> x, std::vector<double>& out);

// A read-back record whose means and variances both have k entries; refused
// with "EwDiag: state has the wrong shape (k = {}, {} means, {} variances)".
EwDiag check_shape(EwDiagWire wire);

}  // namespace ewdiag
}  // namespace tamsel
