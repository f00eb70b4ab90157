#pragma once
// ew_cov: the co-moment statistics, one value per statistic and column set.
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::EwCov> : BaseAdapter {
    static std::vector<bank::OutputEntry> model_values(const Spec& s);
};

}  // namespace tamsel::grelt::adapters
