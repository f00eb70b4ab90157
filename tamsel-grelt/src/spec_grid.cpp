/*
 * Expands a spec's model options into grid slots, each carrying the ridge or lasso value, output
 * label and feature set of one fit. An EwRidge spec gives every pairing of its ridge values and
 * feature sets, a Lasso spec one slot per path value, and any other kind a single default slot.
 * slot_labels takes its labels from grid_slots, while grid_slot_count works out the same number
 * without building the slots, so a change to one has to be made in the other.
 */
#include "grelt/spec_grid.hpp"

#include <array>

#include "core/text/number.hpp"

namespace tamsel::grelt::spec {

namespace {

using text::format_label_number;

constexpr std::array<std::string_view, 1> kAllFeatures{"all"};

// Feature sets are the outer loop and ridges the inner one: sets a and b with two ridges give
// a/first, a/second, b/first, b/second.
std::vector<GridSlot> ew_ridge_slots(const options::EwRidge& o) {
    const std::vector<double> ridges = ridge_values(o);
    // An empty feature_sets counts as one set; the spec check refuses it.
    const bool sets_given = o.feature_sets && !o.feature_sets->empty();
    std::vector<std::string> names;
    if (sets_given)
        for (const ColumnGroup& g : *o.feature_sets) names.push_back(g.name);
    else
        names.assign(kAllFeatures.begin(), kAllFeatures.end());
    const auto set_of = [&](const std::string& name) {
        return sets_given ? std::optional<std::string>(name) : std::nullopt;
    };

    // A lone combination needs no label to tell it apart, but still carries its feature set when
    // one was given.
    if (ridges.size() * names.size() == 1) return {GridSlot{ridges[0], {}, "", set_of(names[0])}};
    std::vector<GridSlot> slots;
    slots.reserve(ridges.size() * names.size());
    for (const std::string& name : names) {
        for (double r : ridges) {
            std::string label;
            // The label names only what varies: the ridge, the set, or both.
            if (names.size() == 1)
                label = "__r" + format_label_number(r);
            else if (ridges.size() == 1)
                label = "__" + name;
            else
                label = "__" + name + "_r" + format_label_number(r);
            slots.push_back(GridSlot{r, {}, std::move(label), set_of(name)});
        }
    }
    return slots;
}

}  // namespace

// An empty list stays empty and so gives no slots.
std::vector<double> ridge_values(const options::EwRidge& o) {
    if (!o.ridge) return {1e-6};
    if (const auto* one = std::get_if<double>(&o.ridge->value)) return {*one};
    return std::get<std::vector<double>>(o.ridge->value);
}

std::span<const std::string_view> default_feature_set_names() { return kAllFeatures; }

std::vector<GridSlot> grid_slots(const Spec& s) {
    if (s.model.is<ModelKind::EwRidge>()) return ew_ridge_slots(s.model.as<ModelKind::EwRidge>());
    if (s.model.is<ModelKind::Lasso>()) {
        std::vector<GridSlot> slots;
        // A path of a single value is labelled too, unlike a lone ridge.
        for (double x : s.model.as<ModelKind::Lasso>().lasso_path)
            slots.push_back(GridSlot{{}, x, "__l" + format_label_number(x), {}});
        return slots;
    }
    return {GridSlot{}};
}

std::size_t grid_slot_count(const Spec& s) {
    if (s.model.is<ModelKind::EwRidge>()) {
        const auto& o = s.model.as<ModelKind::EwRidge>();
        // A missing ridge or a plain number counts as one, matching the one-element vector of
        // ridge_values.
        const std::size_t ridges =
            o.ridge && o.ridge->is_list() ? std::get<std::vector<double>>(o.ridge->value).size() : 1;
        const std::size_t sets = o.feature_sets && !o.feature_sets->empty() ? o.feature_sets->size() : 1;
        return ridges * sets;
    }
    if (s.model.is<ModelKind::Lasso>()) return s.model.as<ModelKind::Lasso>().lasso_path.size();
    return 1;
}

std::vector<std::string> slot_labels(const Spec& s) {
    std::vector<std::string> out;
    for (GridSlot& g : grid_slots(s)) out.push_back(std::move(g.label));
    return out;
}

// Empty for any other model kind and for a deco spec without blocks.
std::vector<std::string> deco_block_names(const Spec& s) {
    std::vector<std::string> out;
    if (!s.model.is<ModelKind::Deco>()) return out;
    if (const auto& blocks = s.model.as<ModelKind::Deco>().blocks)
        for (const ColumnGroup& b : *blocks) out.push_back(b.name);
    return out;
}

}  // namespace tamsel::grelt::spec
