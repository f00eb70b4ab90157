// The budget a spec puts on its windows: only the windowed kinds with a
// window set get one, refuse at 256 MiB unless window_budget sets another.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "grelt/spec/spec.hpp"
#include "grelt/spec/window_budget.hpp"

namespace tamsel::grelt {
namespace {

// If thin is set, true expects a WindowThin budget and false the other kind; mib is the size
// expected in it.
struct BudgetCase {
    std::string model;
    std::optional<bool> thin;  // none: no budget
    double mib;
};

TEST(SpecWindowBudget, WindowedKindsWithAWindow) {
    // A window_budget without a window gives no budget, as the fourth case shows. The 0.0 sizes in
    // the cases without a budget are placeholders and are not compared.
    const BudgetCase cases[] = {
        {R"({"type":"ew_ridge","window":5})", false, 256.0},
        {R"({"type":"ew_ridge","window":5,"window_budget":{"thin":64}})", true, 64.0},
        {R"({"type":"ew_ridge","window":5,"window_budget":{"refuse":"inf"}})", false,
         std::numeric_limits<double>::infinity()},
        {R"({"type":"ew_ridge","window_budget":{"thin":64}})", std::nullopt, 0.0},
        {R"({"type":"lasso","lasso_path":[0.1],"window":5,"window_budget":{"refuse":8}})", false, 8.0},
        {R"({"type":"ew_cov","window":5})", false, 256.0},
        {R"({"type":"ew_class","classes":["a"],"precision_prior":1,"window":5,"window_budget":{"thin":1}})", true,
         1.0},
        {R"({"type":"marginal","window":5})", false, 256.0},
        {R"({"type":"marginal"})", std::nullopt, 0.0},
        {R"({"type":"rls"})", std::nullopt, 0.0},
        {R"({"type":"kmeans","k":3})", std::nullopt, 0.0},
    };
    for (const BudgetCase& c : cases) {
        const Spec s = Spec::from_json(R"({"name":"s","targets":["y"],"features":["x"],"halflife":10,"model":)" +
                                       c.model + "}");
        const std::optional<WindowBudget> got = spec_window_budget(s);
        // This must stop the test on a mismatch, because the lines below dereference both
        // optionals; once it holds, a budget that is there has an expected thin to go with it.
        ASSERT_EQ(got.has_value(), c.thin.has_value()) << c.model;
        if (!got) continue;
        EXPECT_EQ(std::holds_alternative<WindowThin>(*got), *c.thin) << c.model;
        // Visiting reads the size from whichever kind is held. Infinity equals itself, so the
        // "inf" case needs no special handling.
        EXPECT_EQ(std::visit([](const auto& b) { return b.mib; }, *got), c.mib) << c.model;
    }
}

}  // namespace
}  // namespace tamsel::grelt
