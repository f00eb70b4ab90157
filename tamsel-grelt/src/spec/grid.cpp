#include "grelt/spec/grid.hpp"

#include <array>


namespace tamsel::grelt::spec {

namespace {

constexpr std::array<std::string_view, 1> kAllFeatures{"all"};

}  // namespace

std::span<const std::string_view> default_feature_set_names() { return kAllFeatures; }

std::vector<std::string> slot_labels(const Spec& s) {
    std::vector<std::string> out;
    for (GridSlot& g : grid_slots(s)) out.push_back(std::move(g.label));
    return out;
}

}  // namespace tamsel::grelt::spec
