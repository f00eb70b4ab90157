#pragma once
// holt: a level and a trend per target, from the target alone: it takes no
// features.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/spec/message.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Holt> : BaseAdapter {
    using Options = options::Holt;
    static constexpr bool takes_features = false;
    static std::vector<kinds::CoefField> coef_fields(const Spec& s) {
        return kinds::grid_coef_fields(s, s.targets.names, {"level", "trend"});
    }
    static void check_inputs(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::kinds
