#pragma once
// A grid slot of a spec: one of the fits a model makes per target besides
// its decay instances (ridge values times feature sets for ew_ridge, path
// values for lasso, one otherwise), with the label that names its outputs.
// Each kind's adapter gives its spec's slots (kinds/spec_facts.hpp).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

struct GridSlot {
    std::optional<double> ridge;             // ew_ridge
    std::optional<double> lambda;            // lasso
    std::string label;                       // appended to output names; "" for a single slot
    std::optional<std::string> feature_set;  // ew_ridge with feature_sets
    bool operator==(const GridSlot&) const = default;
};

namespace spec {

// The set names slots are enumerated over when a spec gives no feature_sets;
// the name never reaches a slot.
std::span<const std::string_view> default_feature_set_names();

}  // namespace spec
}  // namespace tamsel::grelt
