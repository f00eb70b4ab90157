#include "grelt/kinds/ftrl.hpp"

#include <cmath>

namespace tamsel::grelt::adapters {

std::optional<ValueRule> Adapter<kinds::Kind::Ftrl>::target_rule(const Spec& s) {
    if (!s.model.as<ModelKind::Ftrl>().strict_binary) return std::nullopt;
    return ValueRule{[](double v) { return std::isfinite(v) && v != 0.0 && v != 1.0; },
                      "strict_binary target column {} has the value {} at row {}, which is neither 0 "
                      "nor 1; null the rows that should only be scored, or drop strict_binary to clamp "
                      "them into [0, 1]"};
}

}  // namespace tamsel::grelt::adapters
