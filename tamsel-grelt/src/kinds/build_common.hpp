#pragma once
// What the construction of every kind's configuration shares: a spec's span
// options in clock units, the solve cadence of the solved learners, the
// min-periods values a model takes.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/constraint.hpp"
#include "core/decay.hpp"
#include "core/base/error.hpp"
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

// Copies each option an options record declares onto the configuration field
// its configuration record declares under the same name, where the option is
// given (as set_if does), so the two declarations are the one list of what
// passes from a spec to the model. The options named in `own` are the
// caller's to read (words it turns into the core's enums, with their own
// refusals); any other option without a field of its name that takes its
// value is an error of this program (Internal).
template <class Cfg, class Options>
void copy_options(Cfg& cfg, const Options& o, std::initializer_list<std::string_view> own = {}) {
    const auto copy = [&](std::string_view name, const auto& option, const auto&...) {
        if (std::ranges::find(own, name) != own.end()) return;
        using Value = typename std::remove_cvref_t<decltype(option)>::value_type;
        bool copied = false;
        const auto to_field = [&](std::string_view field_name, auto& field, const auto&...) {
            if constexpr (std::is_assignable_v<decltype(field), const Value&>) {
                if (!copied && field_name == name) {
                    set_if(field, option);
                    copied = true;
                }
            }
        };
        fields(to_field, cfg);
        if (!copied)
            throw Internal(fmt::format("option `{}` has no configuration field of its name that takes it", name));
    };
    fields(copy, o);
}

}  // namespace tamsel::grelt::kinds
