/*
 * Answers questions about a spec by handing its model kind to with_adapter, which runs a templated
 * lambda with that kind's adapter type A. What differs between kinds is read from A's static
 * members, so no function here switches over kinds itself. Nothing is stored between calls, and an
 * adapter call that needs the options gets them unpacked as A::Options.
 */
#include "grelt/kinds/spec_facts.hpp"

#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::kinds {

void check_features_by_kind(const Spec& s) {
    kinds::with_adapter(s.model.kind(), [&]<class A>() {
        // The branch not taken is never instantiated, so an adapter that takes features needs no
        // check_inputs.
        if constexpr (!A::takes_features) A::check_inputs(s);
        else if (s.features.empty()) spec::refuse(s.name, "features must be non-empty");
    });
}

bool takes_features(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), []<class A>() { return A::takes_features; });
}

const char* kind_relative_refusal(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::relative_refusal(s); });
}

bool has_ridge_system(Kind k) {
    return kinds::with_adapter(k, []<class A>() { return A::has_ridge_system; });
}

void check_kind_options(const Spec& s) {
    kinds::with_adapter(s.model.kind(), [&]<class A>() { A::check(s, s.model.as<typename A::Options>()); });
}

spec::FeatureLoad feature_load(const Spec& s) {
    return kinds::with_adapter(s.model.kind(),
                               [&]<class A>() { return A::feature_load(s, s.model.as<typename A::Options>()); });
}

std::vector<GridSlot> grid_slots(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::grid_slots(s); });
}

std::vector<std::string> slot_labels(const Spec& s) {
    std::vector<std::string> out;
    // The loop keeps the temporary vector alive to its end, so each label can be moved out of its
    // slot.
    for (GridSlot& g : grid_slots(s)) out.push_back(std::move(g.label));
    return out;
}

std::size_t grid_slot_count(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::grid_slot_count(s); });
}

std::vector<std::string> block_names(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() -> std::vector<std::string> {
        // The test is made at compile time: an adapter whose block_names cannot be called this way
        // gives an empty list, not a build error.
        if constexpr (requires { A::block_names(s); })
            return A::block_names(s);
        else
            return {};
    });
}

}  // namespace tamsel::grelt::kinds
