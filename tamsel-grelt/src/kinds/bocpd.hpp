#pragma once
// bocpd: run-length values; a hazard column must hold hazards above 1.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Bocpd> : BaseAdapter {
    using Options = ModelKind::Bocpd;
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
    static std::optional<ValueRule> target_rule(const Spec& s);
    static const std::optional<std::string>* named_target(const Spec& s) {
        return &s.model.as<Options>().hazard_col;
    }
};

}  // namespace tamsel::grelt::adapters
