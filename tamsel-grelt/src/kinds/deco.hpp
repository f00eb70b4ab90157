#pragma once
// deco: block correlations, one coefficient per correlation.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Deco> : BaseAdapter {
    using Options = ModelKind::Deco;
    static std::vector<bank::CoefField> coef_fields(const Spec& s);
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
    // Its block names in order; none without blocks.
    static std::vector<std::string> block_names(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
