#pragma once
// hmm: a mean per state, and each row's state and probabilities.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Hmm> : BaseAdapter {
    using Options = ModelKind::Hmm;
    static std::vector<bank::CoefField> coef_fields(const Spec& s);
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
    static const std::optional<std::string>* named_target(const Spec& s) {
        return &s.model.as<Options>().exog_tvtp;
    }
};

}  // namespace tamsel::grelt::adapters
