#pragma once
// holt: a level and a trend per target.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Holt> : BaseAdapter {
    using Options = ModelKind::Holt;
    static std::vector<bank::CoefField> coef_fields(const Spec& s) {
        return bank::grid_coef_fields(s, s.targets.names, {"level", "trend"});
    }
};

}  // namespace tamsel::grelt::adapters
