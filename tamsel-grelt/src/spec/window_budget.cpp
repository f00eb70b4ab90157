/*
 * Finds the budget in whichever option struct the model holds.
 */
#include "grelt/spec/window_budget.hpp"

#include <variant>

namespace tamsel::grelt {

std::optional<WindowBudget> spec_window_budget(const Spec& spec) {
    return std::visit(
        [](const auto& o) -> std::optional<WindowBudget> {
            // A kind lacking either member still compiles, because the other branch is chosen for
            // it.
            if constexpr (requires { o.window_budget; o.window; }) {
                if (!o.window) return std::nullopt;
                return o.window_budget ? *o.window_budget : window::kDefaultBudget;
            } else {
                return std::nullopt;
            }
        },
        spec.model.options);
}

}  // namespace tamsel::grelt
