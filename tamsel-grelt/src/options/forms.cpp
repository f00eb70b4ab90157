/*
 * Compares optional window budgets by policy alternative and bound; two unset budgets are equal, a
 * set and an unset one differ.
 */
#include "grelt/options/forms.hpp"

namespace tamsel::grelt {

double budget_mib(const WindowBudget& b) {
    return std::visit([](const auto& policy) { return policy.mib; }, b);
}

bool same_budget(const std::optional<WindowBudget>& a, const std::optional<WindowBudget>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->index() == b->index() && budget_mib(*a) == budget_mib(*b);
}

}  // namespace tamsel::grelt
