/*
 * Turns a spec into live models: the spec is split into decay slots, and for each slot the adapter
 * of the spec's kind builds a model from its typed options, which then gets its window budget. The
 * helpers put options that several kinds share, the minimum periods and the coefficient bounds,
 * into the form a configuration takes.
 */
#include "grelt/kinds/model_build.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/window_budget.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

// The list must not be empty, as its first element is read unchecked.
double first_min_periods(const Spec& s) { return spec::min_periods(s).front(); }

// With n = 3, a single 0.5 gives {0.5, 0.5, 0.5}; a list is returned as given, so it must already
// have n values.
std::vector<double> expand_bounds(std::size_t n, const std::optional<FloatList>& bound, double fallback) {
    if (!bound) return std::vector<double>(n, fallback);
    if (const auto* one = std::get_if<double>(&bound->value)) return std::vector<double>(n, *one);
    return std::get<std::vector<double>>(bound->value);
}

std::optional<Constraint> coef_constraint(std::size_t n, const options::CoefBounds& o) {
    if (!o.coef_min && !o.coef_max && !o.coef_sum) return std::nullopt;
    Constraint c{expand_bounds(n, o.coef_min, -INFINITY), expand_bounds(n, o.coef_max, INFINITY), o.coef_sum};
    const auto unbounded = [](const std::vector<double>& b, double none) {
        return std::all_of(b.begin(), b.end(), [&](double v) { return v == none; });
    };
    // Infinite bounds bind nothing: a lone coef_min of -inf gives no constraint, just as if it
    // were absent.
    if (!c.sum && unbounded(c.lo, -INFINITY) && unbounded(c.hi, INFINITY)) return std::nullopt;
    return c;
}

Model build_model(const Spec& s, const Decay& decay) {
    Model m = kinds::with_adapter(s.model.kind(), [&]<class A>() {
        return A::build(s, s.model.as<typename A::Options>(), decay);
    });
    kinds::enforce_window_budget(m, spec_window_budget(s));
    return m;
}

std::vector<Model> build_instances(const Spec& s) {
    const std::vector<DecaySlot> slots = spec::decays(s);
    std::vector<Model> out;
    out.reserve(slots.size());
    for (const DecaySlot& slot : slots) out.push_back(build_model(s, slot.decay));
    return out;
}

}  // namespace tamsel::grelt::kinds
