/*
 * Flattens a clock span into plain numbers, reads the MiB out of a window budget and compares two
 * optional budgets.
 */
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt {

std::vector<double> span_values(const ClockSpan& c) {
    std::vector<double> out;
    if (const auto* one = std::get_if<Span>(&c.value))
        out.push_back(one->as_f64());
    else
        for (const Span& s : std::get<std::vector<Span>>(c.value)) out.push_back(s.as_f64());
    return out;
}

double budget_mib(const WindowBudget& b) {
    return std::visit([](const auto& policy) { return policy.mib; }, b);
}

bool same_budget(const std::optional<WindowBudget>& a, const std::optional<WindowBudget>& b) {
    // Two unset budgets are alike, while one set and one unset are not; past this line both can be
    // dereferenced.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->index() == b->index() && budget_mib(*a) == budget_mib(*b);
}

}  // namespace tamsel::grelt
