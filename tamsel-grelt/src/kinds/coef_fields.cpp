/*
 * Lists the coefficients of a spec as records. One entry point hands the spec to the adapter of
 * its model kind; the other is the shared grid layout that an adapter can return, as ew_class
 * does.
 */
#include "grelt/kinds/coef_fields.hpp"

#include <fmt/format.h>

#include "grelt/kinds/output_entry.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/spec_facts.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

std::vector<CoefField> coef_fields(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::coef_fields(s); });
}

std::vector<CoefField> grid_coef_fields(const Spec& s, const std::vector<std::string>& rows,
                                        const std::vector<std::string>& terms) {
    const std::vector<DecaySlot> decays = spec::checked_decays(s);
    const std::vector<GridSlot> slots = grid_slots(s);
    std::vector<CoefField> out;
    out.reserve(decays.size() * rows.size() * slots.size() * terms.size());
    for (const DecaySlot& d : decays) {
        // Restarts for each decay slot because each has a "coef" field of its own. With 2 rows, 1
        // grid slot and 3 terms, the second row's first term gets position 3, so reordering the
        // loops would change what the positions mean.
        std::uint64_t position = 0;
        for (const std::string& row : rows)
            for (const GridSlot& g : slots)
                for (const std::string& term : terms) {
                    CoefField c;
                    c.field = "coef" + d.label;
                    c.position = position++;
                    c.name = fmt::format("coef_{}_{}{}{}", row, term, g.label, d.label);
                    c.target = row;
                    c.ridge = g.ridge;
                    c.feature_set = g.feature_set;
                    c.lambda = g.lambda;
                    c.term = term;
                    tag_decay(c, d.decay);
                    out.push_back(std::move(c));
                }
    }
    return out;
}

}  // namespace tamsel::grelt::kinds
