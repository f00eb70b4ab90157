// The spec layer's questions about a spec's kind (spec/kind_facts.hpp and
// the grid's in spec/grid.hpp), each answered by the kind's adapter.
#include "grelt/spec/kind_facts.hpp"

#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/grid.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::spec {

void check_features_by_kind(const Spec& s) {
    kinds::with_adapter(s.model.kind(), [&]<class A>() {
        if constexpr (!A::takes_features) A::check_inputs(s);
        else if (s.features.empty()) refuse(s.name, "features must be non-empty");
    });
}

bool takes_features(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), []<class A>() { return A::takes_features; });
}

const char* kind_relative_refusal(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::relative_refusal(s); });
}

bool has_ridge_system(kinds::Kind k) {
    return kinds::with_adapter(k, []<class A>() { return A::has_ridge_system; });
}

void check_kind_options(const Spec& s) {
    kinds::with_adapter(s.model.kind(), [&]<class A>() { A::check(s, s.model.as<typename A::Options>()); });
}

FeatureLoad feature_load(const Spec& s) {
    return kinds::with_adapter(s.model.kind(),
                               [&]<class A>() { return A::feature_load(s, s.model.as<typename A::Options>()); });
}

std::span<const std::string_view> rate_settings(kinds::Kind k) {
    return kinds::with_adapter(k, []<class A>() { return A::rate_settings(); });
}

const char* rate_setting_given(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::rate_setting_given(s); });
}

const std::optional<std::string>* named_target(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::named_target(s); });
}

std::optional<double> own_halflife(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::own_halflife(s); });
}

std::vector<GridSlot> grid_slots(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::grid_slots(s); });
}

std::size_t grid_slot_count(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::grid_slot_count(s); });
}

std::vector<std::string> block_names(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() -> std::vector<std::string> {
        if constexpr (requires { A::block_names(s); })
            return A::block_names(s);
        else
            return {};
    });
}

}  // namespace tamsel::grelt::spec
