#include "grelt/kinds/corrchange.hpp"

#include "core/corrchange.hpp"
#include "grelt/kinds/values.hpp"

namespace tamsel::grelt::adapters {

std::vector<bank::OutputEntry> Adapter<kinds::Kind::CorrChange>::model_values(const Spec& s) {
    using bank::Source;
    Values v;
    for (std::string_view name : kCorrChangeOutputNames) {
        const Source src = name == "flag"         ? Source::BoolValue
                           : name == "since_flag" ? Source::Int64Value
                                                  : Source::Value;
        v.add(std::string(name), std::string(name), src, s.features);
    }
    return std::move(v.out);
}

}  // namespace tamsel::grelt::adapters
