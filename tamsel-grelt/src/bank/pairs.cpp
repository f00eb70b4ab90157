#include "grelt/bank/pairs.hpp"

#include <string>
#include <variant>

#include "core/error.hpp"

namespace tamsel::grelt::bank {

std::vector<PairRow> instance_pairs(const Spec& spec, const Model& model) {
    std::vector<PairRow> out;
    const auto* m = std::get_if<Marginal>(&model);
    if (m == nullptr) return out;
    // No batch ends holding rows; a model that does is refused rather than
    // read without them.
    if (m->holds_rows()) throw Refusal("marginal: rows held for a sharded flush are flushed before a pair is read");
    const std::vector<std::string>& targets = spec.targets.names;
    out.reserve(targets.size() * spec.features.size());
    for (std::size_t t = 0; t < targets.size(); ++t)
        for (std::size_t f = 0; f < spec.features.size(); ++f) {
            PairRow& row = out.emplace_back(m->pair_row(t, f));
            row.feature = spec.features[f];
            row.target = targets[t];
        }
    return out;
}

}  // namespace tamsel::grelt::bank
