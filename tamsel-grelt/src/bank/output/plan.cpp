// A spec's plan: its output index, its instances' labels and counts, and a
// comparing seqtest spec's link to the two specs whose residuals it tests,
// checked against those specs' outputs before any chunk is read.
#include "grelt/bank/output/plan.hpp"

#include <algorithm>
#include <string_view>

#include "core/text/quote.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/spec_facts.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

namespace {

bool model_value(kinds::Source s) {
    switch (s) {
        case kinds::Source::Value:
        case kinds::Source::Int32Value:
        case kinds::Source::Int64Value:
        case kinds::Source::BoolValue:
        case kinds::Source::ClassLabel: return true;
        default: return false;
    }
}

// An instance's label: its grid label and decay label run together, without
// the grid label's leading "__"; "default" when both are empty.
std::string instance_label(std::string_view grid, std::string_view decay) {
    while (grid.starts_with("__")) grid.remove_prefix(2);
    std::string label = std::string(grid) + std::string(decay);
    return label.empty() ? "default" : label;
}

// The position of the spec that one side of a comparison names, after
// checking that it predicts and outputs every residual the comparison reads.
std::size_t link_side(const Spec& spec, common::Strided<const Spec> specs, std::string_view side, const std::string& name,
                      const std::string& suffix) {
    const auto found = std::find_if(specs.begin(), specs.end(), [&](const Spec& s) { return s.name == name; });
    if (found == specs.end()) {
        std::vector<std::string_view> names;
        for (const Spec& s : specs) names.push_back(s.name);
        spec::refuse(spec.name, "seqtest {} = {} is not a spec of this bank (the bank has {})", side,
                     text::quoted(name), text::quoted_list(names));
    }
    if (kinds::with_adapter(found->model.kind(), []<class A>() { return A::compares_residuals; }))
        spec::refuse(spec.name,
                     "seqtest {} = {} is itself a seqtest and has no residuals; compare two specs that predict",
                     side, text::quoted(name));
    std::vector<std::string> residuals = output_fields(*found);
    std::erase_if(residuals, [](const std::string& f) { return !f.starts_with("resid_"); });
    for (const std::string& target : spec.targets.names) {
        const std::string field = "resid_" + target + suffix;
        if (std::find(residuals.begin(), residuals.end(), field) == residuals.end())
            spec::refuse(spec.name,
                         "seqtest target {} names no residual of {} = {}: it has no field {} (its residual "
                         "fields are {}); a target is the part after \"resid_\", and {}_suffix the grid part "
                         "after that",
                         text::quoted(target), side, text::quoted(name), text::quoted(field),
                         text::quoted_list(residuals), side);
    }
    return static_cast<std::size_t>(found - specs.begin());
}

}  // namespace

SpecPlan spec_plan(const Spec& spec, common::Strided<const Spec> specs) {
    SpecPlan plan;
    plan.output_index = output_index(spec);
    const std::vector<DecaySlot> decays = spec::checked_decays(spec);
    const std::vector<std::string> grid = kinds::slot_labels(spec);
    plan.n_decays = decays.size();
    plan.n_slots = grid.size();
    plan.n_targets = spec.targets.size();
    if (spec.model.info().predicts) {
        plan.columns_per_decay = plan.n_targets * plan.n_slots;
    } else {
        const auto values = std::count_if(plan.output_index.begin(), plan.output_index.end(),
                                          [](const kinds::OutputEntry& e) { return model_value(e.source.kind); });
        plan.columns_per_decay = plan.n_decays == 0 ? 0 : static_cast<std::uint64_t>(values) / plan.n_decays;
    }
    for (const DecaySlot& d : decays)
        for (const std::string& g : grid) plan.instance_labels.push_back(instance_label(g, d.label));

    if (const std::optional<kinds::Arms> arms = kinds::arms(spec)) {
        SeqLink link;
        link.a = link_side(spec, specs, "a", arms->a, arms->a_suffix);
        link.b = link_side(spec, specs, "b", arms->b, arms->b_suffix);
        plan.link = link;
    }
    return plan;
}

}  // namespace tamsel::grelt::bank
