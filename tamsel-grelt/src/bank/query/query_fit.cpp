/*
 * Reads coefficients and accumulators out of the live models of one spec, flattening groups and
 * their instances into a single list. Both functions let select_groups fix the group order, then
 * walk each stream's instances by position, naming instance k with label k from the spec's stream
 * facts.
 */
#include "grelt/bank/query/query_fit.hpp"

#include "grelt/bank/query/query_groups.hpp"

namespace tamsel::grelt::bank {

std::vector<CoefRow> coef(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    std::vector<CoefRow> out;
    const std::vector<GroupRef> chosen = select_groups(bank, spec, group);  // checks the index first
    const std::vector<std::string>& labels = bank.stream_facts()[spec].labels;
    for (GroupRef r : chosen)
        for (std::size_t k = 0; k < r->second.instances.size(); ++k) {
            const ModelInstance& inst = r->second.instances[k];
            // The at() call throws if a stream holds more instances than the spec has labels. The
            // row starts without coefficients and gains them only when coef_flat returns true.
            CoefRow& row = out.emplace_back(CoefRow{r->first, labels.at(k), kinds::n_eff(inst.model), std::nullopt});
            // Every row, unlike a closed row's share of one accumulator block.
            if (std::vector<double> flat; kinds::coef_flat(inst.model, flat)) row.coef = std::move(flat);
        }
    return out;
}

std::vector<Gram> gram(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    std::vector<Gram> out;
    const std::vector<GroupRef> chosen = select_groups(bank, spec, group);  // checks the index first
    const std::vector<std::string>& labels = bank.stream_facts()[spec].labels;
    for (GroupRef r : chosen)
        for (std::size_t k = 0; k < r->second.instances.size(); ++k)
            for (Gram& g : kinds::gram(r->second.instances[k].model, r->first.text, labels.at(k)))
                out.push_back(std::move(g));
    return out;
}

}  // namespace tamsel::grelt::bank
