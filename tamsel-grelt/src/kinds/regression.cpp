#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::kinds {

std::vector<bank::CoefField> RegressionAdapter::coef_fields(const Spec& s) {
    std::vector<std::string> terms;
    if (s.add_intercept) terms.emplace_back("intercept");
    terms.insert(terms.end(), s.features.begin(), s.features.end());
    return bank::grid_coef_fields(s, s.targets.names, terms);
}

}  // namespace tamsel::grelt::kinds
