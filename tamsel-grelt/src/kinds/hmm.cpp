#include "grelt/kinds/hmm.hpp"

#include "core/hmm.hpp"
#include "grelt/kinds/values.hpp"

namespace tamsel::grelt::adapters {

std::vector<bank::CoefField> Adapter<kinds::Kind::Hmm>::coef_fields(const Spec& s) {
    return bank::grid_coef_fields(s, numbered("state", s.model.as<ModelKind::Hmm>().k), s.features);
}

std::vector<bank::OutputEntry> Adapter<kinds::Kind::Hmm>::model_values(const Spec& s) {
    using bank::Source;
    Values v;
    for (const std::string& name : Hmm::output_names(s.model.as<ModelKind::Hmm>().k))
        v.add(name, head_word(name), name == "state" ? Source::Int32Value : Source::Value, s.features);
    return std::move(v.out);
}

}  // namespace tamsel::grelt::adapters
