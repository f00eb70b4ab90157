/*
 * Declares how a micro spec is checked, built into a model and mapped to its row outputs; it names
 * no coefficient fields of its own, unlike k-means.
 */
#pragma once
// micro: each row's cluster, micro-cluster and counts.
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Micro> : BaseAdapter {
    using Options = options::Micro;
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
};

}  // namespace tamsel::grelt::kinds
