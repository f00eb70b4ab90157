#include "grelt/bank/query/query_fit.hpp"

#include "grelt/bank/query/query_groups.hpp"

namespace tamsel::grelt::bank {

std::vector<CoefRow> coef(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    std::vector<CoefRow> out;
    for (GroupRef r : select_groups(bank, spec, group))
        for (const ModelInstance& inst : r->second.instances) {
            CoefRow& row = out.emplace_back(CoefRow{r->first, inst.label, kinds::n_eff(inst.model), std::nullopt});
            // Every row, unlike a closed row's share of one accumulator block.
            if (std::vector<double> flat; kinds::coef_flat(inst.model, flat)) row.coef = std::move(flat);
        }
    return out;
}

std::vector<Gram> gram(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    std::vector<Gram> out;
    for (GroupRef r : select_groups(bank, spec, group))
        for (const ModelInstance& inst : r->second.instances)
            for (Gram& g : kinds::gram(inst.model, r->first.text, inst.label)) out.push_back(std::move(g));
    return out;
}

}  // namespace tamsel::grelt::bank
