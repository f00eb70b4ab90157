#pragma once
// ew_class: a classifier over text labels, a centre per class.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::EwClass> : BaseAdapter {
    using Options = options::EwClass;
    static const std::vector<std::string>* label_classes(const Spec& s) {
        return &s.model.as<options::EwClass>().classes;
    }
    static std::vector<kinds::CoefField> coef_fields(const Spec& s);
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    // `covariance`, the configuration's structure when absent; an unknown
    // word is refused (Refusal).
    static Covariance covariance(const Options& o);
    static const char* relative_refusal(const Spec&) { return "classifies its target as a label"; }
};

}  // namespace tamsel::grelt::kinds
