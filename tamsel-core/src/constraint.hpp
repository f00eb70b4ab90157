#pragma once
// Coefficient constraints of the online learners (sgd, pa): per-feature
// bounds and, optionally, a fixed total of the feature coefficients, with
// the Euclidean projection that moves a coefficient vector onto them after
// each learning step. The intercept is never constrained.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"

namespace tamsel {

struct Constraint {
    static constexpr std::string_view codec_name = "Constraint";
    std::vector<double> lo;   // per feature; -inf: no lower bound
    std::vector<double> hi;   // per feature; +inf: no upper bound
    std::optional<double> sum;  // the feature coefficients of each target add up to this

    // The first rule the constraint breaks for n features, as its message;
    // `name` is the kind ("sgd", "pa") and opens every message.
    std::optional<std::string> check(std::size_t n_features, std::string_view name) const;

    bool operator==(const Constraint&) const = default;
};

// The bounds are read as numbers or the float words, so that an unbounded
// side survives the JSON export.
template <class V, codec::Self<Constraint> R>
void fields(V& v, R& r) {
    v("lo", r.lo, codec::tagged_items);
    v("hi", r.hi, codec::tagged_items);
    v("sum", r.sum);
}

// A projection's working lists, owned by the model and reused from row to
// row; they carry nothing between calls and are never saved.
struct ConstraintScratch {
    std::vector<double> inv_scale;  // 1 / scale per coordinate (scaled only)
    std::vector<double> lo_scaled;  // lo × scale (scaled only)
    std::vector<double> hi_scaled;  // hi × scale (scaled only)
    std::vector<double> breaks;     // breakpoints of the sum search, sorted
};

namespace constraint {

// Moves `values` in place onto the allowed set of a checked constraint.
// Without `scale` the projection is the Euclidean one in the values' own
// units. With it the values are coefficients in scaled units (the raw
// coefficient i is values[i] / scale[i], scale the same length and every
// entry positive and finite): the bounds and the sum hold for the raw
// coefficients, and the projection is Euclidean in the scaled units.
// A NaN value stays NaN.
void project(const Constraint& c, std::span<double> values, std::optional<std::span<const double>> scale,
             ConstraintScratch& scratch);

}  // namespace constraint
}  // namespace tamsel
