#pragma once
// ew_cov: the co-moment statistics, one value per statistic and column set.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::EwCov> : BaseAdapter {
    using Options = ModelKind::EwCov;
    static constexpr bool gram_features_only = true;
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
    static ClosingColumns closing_columns(const Spec& s) {
        const auto& o = s.model.as<ModelKind::EwCov>();
        return {.gram = true, .lag = o.lags.has_value(), .components = o.pca};
    }
};

}  // namespace tamsel::grelt::adapters
