#pragma once
// Window budgets in the options tests: the core's budget has no equality of
// its own, so tests compare budgets through their text.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::test {

// "thin 64", "refuse inf", or "none".
inline std::string budget_text(const std::optional<WindowBudget>& b) {
    if (!b) return "none";
    return fmt::format("{} {}", b->index() == 0 ? "thin" : "refuse", budget_mib(*b));
}

}  // namespace tamsel::grelt::test
