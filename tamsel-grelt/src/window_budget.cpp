/*
 * Derives the core window budget from a spec's model options, converting a budget set there by its
 * policy.
 */
#include "grelt/window_budget.hpp"

#include <variant>

namespace tamsel::grelt {

tamsel::WindowBudget window_budget_of(const WindowBudget& option) {
    // Any policy other than thin ends up here.
    if (option.policy == WindowPolicy::thin) return WindowThin{option.mib};
    return WindowRefuse{option.mib};
}

std::optional<tamsel::WindowBudget> spec_window_budget(const Spec& spec) {
    return std::visit(
        [](const auto& o) -> std::optional<tamsel::WindowBudget> {
            if constexpr (requires { o.window_budget; o.window; }) {
                // Without a window, a set window_budget is ignored; the default serves only
                // windows that set none.
                if (!o.window) return std::nullopt;
                return o.window_budget ? window_budget_of(*o.window_budget) : window::kDefaultBudget;
            } else {
                return std::nullopt;
            }
        },
        spec.model.options);
}

}  // namespace tamsel::grelt
