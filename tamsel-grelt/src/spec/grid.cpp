#include "grelt/spec/grid.hpp"

#include <array>

#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt::spec {

namespace {

constexpr std::array<std::string_view, 1> kAllFeatures{"all"};

}  // namespace

std::span<const std::string_view> default_feature_set_names() { return kAllFeatures; }

std::vector<GridSlot> grid_slots(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::grid_slots(s); });
}

std::size_t grid_slot_count(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::grid_slot_count(s); });
}

std::vector<std::string> slot_labels(const Spec& s) {
    std::vector<std::string> out;
    for (GridSlot& g : grid_slots(s)) out.push_back(std::move(g.label));
    return out;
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
