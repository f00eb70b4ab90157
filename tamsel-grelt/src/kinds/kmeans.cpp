#include "grelt/kinds/kmeans.hpp"

#include "grelt/kinds/values.hpp"

namespace tamsel::grelt::adapters {

std::vector<bank::CoefField> Adapter<kinds::Kind::KMeans>::coef_fields(const Spec& s) {
    return bank::grid_coef_fields(s, numbered("cluster", s.model.as<ModelKind::KMeans>().k), s.features);
}

std::vector<bank::OutputEntry> Adapter<kinds::Kind::KMeans>::model_values(const Spec& s) {
    using bank::Source;
    return fixed_values(s, {{"cluster", Source::Int32Value}, {"dist", Source::Value}, {"dist2", Source::Value}});
}

}  // namespace tamsel::grelt::adapters
