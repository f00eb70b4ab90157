/*
 * Hands out a one-name default list from static storage, so the returned span never dangles.
 */
#include "grelt/spec/grid.hpp"

#include <array>


namespace tamsel::grelt::spec {

namespace {

constexpr std::array<std::string_view, 1> kAllFeatures{"all"};

}  // namespace

std::span<const std::string_view> default_feature_set_names() { return kAllFeatures; }

}  // namespace tamsel::grelt::spec
