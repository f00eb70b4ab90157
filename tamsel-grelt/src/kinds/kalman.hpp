#pragma once
// kalman: a linear regressor like the others.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Kalman> : RegressionAdapter {
    using Options = options::Kalman;
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    // q is a variance per clock unit.
    static std::span<const std::string_view> rate_settings() {
        static constexpr std::string_view names[] = {"q"};
        return names;
    }
    static const char* rate_setting_given(const Spec& s) {
        if (const auto& q = s.model.as<Options>().q)
            for (double v : *q)
                if (!(v == 0.0)) return "q";
        return nullptr;
    }
};

}  // namespace tamsel::grelt::kinds
