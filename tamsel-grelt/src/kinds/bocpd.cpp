#include "grelt/kinds/bocpd.hpp"

#include <cmath>

#include "core/bocpd.hpp"
#include "grelt/kinds/values.hpp"

namespace tamsel::grelt::adapters {

std::vector<bank::OutputEntry> Adapter<kinds::Kind::Bocpd>::model_values(const Spec& s) {
    using bank::Source;
    Values v;
    for (const std::string& name : Bocpd::output_names(s.features))
        v.add(name, head_word(name), name == "run_mode" ? Source::Int64Value : Source::Value,
              s.features);
    return std::move(v.out);
}

std::optional<ValueRule> Adapter<kinds::Kind::Bocpd>::target_rule(const Spec& s) {
    if (!s.model.as<ModelKind::Bocpd>().hazard_col) return std::nullopt;
    return ValueRule{[](double v) { return std::isfinite(v) && !(v > 1.0); },
                      "hazard column {} has {} at row {}; a hazard is the expected rows between "
                      "changepoints and must be > 1 (use null to fall back to the spec's own hazard)"};
}

}  // namespace tamsel::grelt::adapters
