#pragma once
// What each position of a spec's "coef" lists means: one record per
// coefficient, with the field and position that hold it, the column name it
// gets when the list is spread into columns, and the values behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grelt/kinds/output_entry.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

struct CoefField {
    static constexpr std::string_view codec_name = "CoefField";
    std::string field;   // "coef" and the instance's decay label
    std::uint64_t position = 0;
    std::string name;
    std::string target;  // a target, "cluster{}", a class, "state{}" or "rho"
    std::optional<double> halflife;
    std::optional<double> lam;
    std::optional<double> ridge;
    std::optional<std::string> feature_set;
    std::optional<double> lambda;
    std::string term;    // "intercept", a feature, "level", "trend" or a deco correlation
    bool operator==(const CoefField&) const = default;
};

template <class V, codec::Self<CoefField> R>
void fields(V& v, R& r) {
    v("field", r.field);
    v("position", r.position);
    v("name", r.name);
    v("target", r.target);
    decay_and_grid_fields(v, r);
    v("term", r.term);
}

// The coefficients of a checked spec, instance by instance, as its kind's
// adapter lays them out. Empty for the kinds without coefficient fields.
std::vector<CoefField> coef_fields(const Spec& s);

// The common layout: per decay instance, row-major per row, per grid slot,
// per term, named "coef_{row}_{term}{grid label}{decay label}".
std::vector<CoefField> grid_coef_fields(const Spec& s, const std::vector<std::string>& rows,
                                        const std::vector<std::string>& terms);

}  // namespace tamsel::grelt::kinds
