#include "grelt/kinds/rcov.hpp"

#include <cmath>

namespace tamsel::grelt::adapters {

std::optional<ValueRule> Adapter<kinds::Kind::Rcov>::weight_rule(const Spec&) {
    return ValueRule{[](double x) { return std::isfinite(x) && x != 0.0 && x != 1.0; },
                     "weight column {} has {} at row {}; rcov takes 0 or 1 (a realised covariance "
                     "is a sum over returns, not a weighted mean)"};
}

}  // namespace tamsel::grelt::adapters
