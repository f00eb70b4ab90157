#pragma once
// holt: a level and a trend per target, from the target alone: it takes no
// features.
#include "grelt/kinds/base.hpp"
#include "grelt/stream/model.hpp"

namespace tamsel::grelt::adapters {

template <>
struct Adapter<kinds::Kind::Holt> : BaseAdapter {
    using Options = ModelKind::Holt;
    static constexpr bool takes_features = false;
    static std::vector<bank::CoefField> coef_fields(const Spec& s) {
        return bank::grid_coef_fields(s, s.targets.names, {"level", "trend"});
    }
    static void check_inputs(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::adapters
