#pragma once
// The grid slots of a spec: the fits a model makes per target besides its
// decay instances (ridge values times feature sets for ew_ridge, path values
// for lasso, one otherwise), with the labels that name their outputs; and
// the names of a spec's column blocks.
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

// The slots in the order the model writes each target's predictions:
// ew_ridge set-major ("__r{}", "__{set}" or "__{set}_r{}", or one unlabelled
// slot for one ridge and at most one set), lasso one "__l{}" per path value,
// every other kind one unlabelled slot.
std::vector<GridSlot> grid_slots(const Spec& s);
std::vector<std::string> slot_labels(const Spec& s);
// How many slots grid_slots gives, without building them.
std::size_t grid_slot_count(const Spec& s);

// The names of the column blocks a spec's model groups its features into, in
// order; empty for a kind without blocks and for a spec that gives none.
std::vector<std::string> block_names(const Spec& s);

}  // namespace spec
}  // namespace tamsel::grelt
