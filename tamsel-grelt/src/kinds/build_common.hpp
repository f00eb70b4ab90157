#pragma once
// What the construction of every kind's configuration shares: a spec's span
// options in clock units, the solve cadence of the solved learners, the
// min-periods values a model takes.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/constraint.hpp"
#include "core/decay.hpp"
#include "core/gaps.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {


// A span option in clock units (a duration in seconds), or none.
template <class T>
std::optional<double> seconds(const std::optional<T>& span) {
    if (!span) return std::nullopt;
    return span->as_f64();
}

// The first of the spec's min_periods values.
double first_min_periods(const Spec& s);

// solve_every: the option in clock units, else a fiftieth of a finite
// halflife, else every row.
double solve_every(const std::optional<Span>& option, const Decay& decay);

// One bound per coefficient: a single number n times, a list as given (its
// length is the constraint check's to refuse), none as n copies of `fallback`.
std::vector<double> expand_bounds(std::size_t n, const std::optional<FloatList>& bound, double fallback);

// The coefficient constraint of the gradient learners over n features: none
// when no option is given, or when the bounds are all unbounded and no sum
// is asked for.
std::optional<Constraint> coef_constraint(std::size_t n, const options::CoefBounds& o);

// Sets a configuration field from an option that is given; an absent one
// leaves the field at the configuration's own default.
template <class T, class U>
void set_if(T& field, const std::optional<U>& option) {
    if (option) field = *option;
}

}  // namespace tamsel::grelt::kinds
