#pragma once
// kmeans: a centre per cluster, and each row's cluster and distances.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::KMeans> : BaseAdapter {
    using Options = options::KMeans;
    static std::vector<kinds::CoefField> coef_fields(const Spec& s);
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `seed_rule`, the configuration's rule when absent; an unknown word is
    // refused (Refusal).
    static SeedRule seed_rule(const Options& o);
};

}  // namespace tamsel::grelt::kinds
