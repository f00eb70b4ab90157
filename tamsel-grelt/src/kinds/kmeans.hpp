#pragma once
// kmeans: a centre per cluster, and each row's cluster and distances.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::KMeans> : BaseAdapter {
    using Options = ModelKind::KMeans;
    static std::vector<bank::CoefField> coef_fields(const Spec& s);
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
