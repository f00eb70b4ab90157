// The assembly passes of a chunk run: every spec of one phase builds its
// output in parallel, and the outputs land in their specs' slots.
#include <optional>
#include <utility>

#include "core/base/error.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/common/pool.hpp"

namespace tamsel::grelt::bank {

void assemble_phase(common::Strided<const Spec> specs, common::Strided<const SpecPlan> plans,
                    std::span<const RowOutputs> stores, bool second, OutputSlots& slots,
                    std::span<const RowOrder> orders, std::span<PreparedOutput> prepared) {
    const std::size_t n = specs.size();
    if (plans.size() != n || stores.size() != n || slots.size() != n || (!orders.empty() && orders.size() != n) ||
        (!prepared.empty() && prepared.size() != n))
        throw Internal("an assembly pass has one plan, one storage and one slot per spec");
    static const RowOrder in_order;
    // Built apart from the slots, so that a failure leaves every slot as it was.
    std::vector<std::optional<SpecOutput>> built =
        common::parallel_map(n, [&](std::size_t s) -> std::optional<SpecOutput> {
            if (plans[s].second_phase() != second) return std::nullopt;
            const RowOrder& order = orders.empty() ? in_order : orders[s];
            if (prepared.empty()) return spec_output_array(specs[s], plans[s], stores[s], order);
            return spec_output_array(specs[s], plans[s], stores[s], order, prepared[s]);
        });
    for (std::size_t s = 0; s < n; ++s)
        if (built[s]) slots[s] = std::move(built[s]);
}

std::vector<SpecOutput> gather_spec_outputs(OutputSlots slots) {
    std::vector<SpecOutput> out;
    out.reserve(slots.size());
    for (std::optional<SpecOutput>& slot : slots) {
        if (!slot) throw Internal("every spec is assembled in one of the two phases");
        out.push_back(std::move(*slot));
    }
    return out;
}

}  // namespace tamsel::grelt::bank
