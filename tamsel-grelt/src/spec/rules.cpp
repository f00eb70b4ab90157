// The rules several kinds' option checks share (option_rules.hpp).
#include <string_view>

#include "core/num/count_limit.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/option_rules.hpp"

namespace tamsel::grelt::spec {

namespace rules {

// Every instance holds, gives and does what its kind states per unit, pair
// and triple of units; the count is bounded by the first of those figures
// that would pass its limit.
void check_load(const Spec& s, std::string_view option, std::string_view unit, std::uint64_t count,
                const FeatureLoad& load) {
    const std::uint64_t instances = decays(s).size();
    const struct {
        const Growth& growth;
        std::string_view noun;
        std::uint64_t most;
        std::string_view why;
    } budgets[] = {
        {load.values, "value", kMaxValues, "a group's state cannot be held in memory past that"},
        {load.outputs, "output", kMaxOutputs,
         "the outputs of every row, each a field of the spec's output, cannot be built past that"},
        {load.names, "column name", kMaxOutputNames,
         "the output index names the columns of every output, which cannot be built past that"},
        {load.steps, "step", kMaxRowSteps, "a row's work cannot be made in a row's time past that"},
    };
    for (const auto& b : budgets)
        if (auto msg = growth_refusal(option, count, b.growth.times(instances), b.noun, unit, b.most, b.why))
            refuse(s.name, "{}", *msg);
}

}  // namespace rules

}  // namespace tamsel::grelt::spec
