#include "grelt/kinds/ew_ridge.hpp"

#include "core/text/number.hpp"

namespace tamsel::grelt::adapters {

namespace {

// Its ridge values: its list, one number as a list of one, or [1e-6].
std::vector<double> ridge_values(const ModelKind::EwRidge& o) {
    if (!o.ridge) return {1e-6};
    if (const auto* one = std::get_if<double>(&o.ridge->value)) return {*one};
    return std::get<std::vector<double>>(o.ridge->value);
}

}  // namespace

std::vector<GridSlot> Adapter<kinds::Kind::EwRidge>::grid_slots(const Spec& s) {
    using text::format_label_number;
    const auto& o = s.model.as<Options>();
    const std::vector<double> ridges = ridge_values(o);
    // An empty feature_sets counts as one set; the spec check refuses it.
    const bool sets_given = o.feature_sets && !o.feature_sets->empty();
    std::vector<std::string> names;
    if (sets_given)
        for (const ColumnGroup& g : *o.feature_sets) names.push_back(g.name);
    else
        for (std::string_view n : spec::default_feature_set_names()) names.emplace_back(n);
    const auto set_of = [&](const std::string& name) {
        return sets_given ? std::optional<std::string>(name) : std::nullopt;
    };

    if (ridges.size() * names.size() == 1) return {GridSlot{ridges[0], {}, "", set_of(names[0])}};
    std::vector<GridSlot> slots;
    slots.reserve(ridges.size() * names.size());
    for (const std::string& name : names) {
        for (double r : ridges) {
            std::string label;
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

std::size_t Adapter<kinds::Kind::EwRidge>::grid_slot_count(const Spec& s) {
    const auto& o = s.model.as<Options>();
    const std::size_t ridges =
        o.ridge && o.ridge->is_list() ? std::get<std::vector<double>>(o.ridge->value).size() : 1;
    const std::size_t sets = o.feature_sets && !o.feature_sets->empty() ? o.feature_sets->size() : 1;
    return ridges * sets;
}

}  // namespace tamsel::grelt::adapters
