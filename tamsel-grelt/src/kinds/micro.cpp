#include "grelt/kinds/micro.hpp"

#include "grelt/kinds/values.hpp"

namespace tamsel::grelt::adapters {

std::vector<bank::OutputEntry> Adapter<kinds::Kind::Micro>::model_values(const Spec& s) {
    using bank::Source;
    return fixed_values(s, {{"cluster", Source::Int64Value},
                            {"dist", Source::Value},
                            {"micro", Source::Int64Value},
                            {"outlier", Source::BoolValue},
                            {"n_clusters", Source::Int32Value},
                            {"n_micro", Source::Int32Value}});
}

}  // namespace tamsel::grelt::adapters
