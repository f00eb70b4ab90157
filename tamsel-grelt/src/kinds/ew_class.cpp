#include "grelt/kinds/ew_class.hpp"

#include "grelt/kinds/values.hpp"

namespace tamsel::grelt::adapters {

std::vector<bank::CoefField> Adapter<kinds::Kind::EwClass>::coef_fields(const Spec& s) {
    return bank::grid_coef_fields(s, s.model.as<ModelKind::EwClass>().classes, s.features);
}

std::vector<bank::OutputEntry> Adapter<kinds::Kind::EwClass>::model_values(const Spec& s) {
    using bank::Source;
    const std::string& target = s.targets.names.front();
    Values v;
    v.add("class", "class", Source::ClassLabel, s.features).target = target;
    for (const std::string& c : s.model.as<ModelKind::EwClass>().classes)
        v.add("p_" + c, "p", Source::Value, s.features).target = target;
    return std::move(v.out);
}

}  // namespace tamsel::grelt::adapters
