/*
 * Names a linear regressor's coefficients across the spec's grid, listing the intercept first when
 * there is one, then the features in spec order.
 */
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

std::vector<kinds::CoefField> RegressionAdapter::coef_fields(const Spec& s) {
    std::vector<std::string> terms;
    if (s.add_intercept) terms.emplace_back("intercept");
    terms.insert(terms.end(), s.features.begin(), s.features.end());
    return kinds::grid_coef_fields(s, s.targets.names, terms);
}

}  // namespace tamsel::grelt::kinds
