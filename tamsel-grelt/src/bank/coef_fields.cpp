/*
 * Lists one descriptor per coefficient of a spec, so that a reader can tell which target, grid
 * setting, decay and term a stored number belongs to. Deco specs take their terms from the
 * correlation output names, while other kinds are first reduced to rows and terms by a layout. A
 * kind with neither gives an empty list. Each decay has a field of its own, so positions start
 * again at zero for each decay.
 */
#include "grelt/bank/coef_fields.hpp"

#include <fmt/format.h>

#include "core/deco.hpp"
#include "core/error.hpp"
#include "grelt/bank/output_entry.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/spec_grid.hpp"

namespace tamsel::grelt::bank {

namespace {

using kinds::Kind;
using M = ModelKind;

// The rows and terms of one instance's coefficient list.
struct Layout {
    std::vector<std::string> rows;
    std::vector<std::string> terms;
};

std::vector<std::string> numbered(const char* prefix, std::uint64_t n) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::vector<std::string> regression_terms(const Spec& s) {
    std::vector<std::string> terms;
    if (s.add_intercept) terms.emplace_back("intercept");
    // Features follow the optional intercept, so with an intercept feature i is term i + 1, and
    // without one it is term i.
    terms.insert(terms.end(), s.features.begin(), s.features.end());
    return terms;
}

// The kind alone decides what a row is: a target, a numbered cluster or state, or a class. An
// empty optional means the kind has no coefficient list here.
std::optional<Layout> layout(const Spec& s) {
    switch (s.model.kind()) {
        case Kind::EwRidge:
        case Kind::Lasso:
        case Kind::Kalman:
        case Kind::Huber:
        case Kind::Quantile:
        case Kind::Ftrl:
        case Kind::Sgd:
        case Kind::Pa:
        case Kind::Rls: return Layout{s.targets.names, regression_terms(s)};
        case Kind::Holt: return Layout{s.targets.names, {"level", "trend"}};
        case Kind::KMeans: return Layout{numbered("cluster", s.model.as<M::KMeans>().k), s.features};
        case Kind::EwClass: return Layout{s.model.as<M::EwClass>().classes, s.features};
        case Kind::Hmm: return Layout{numbered("state", s.model.as<M::Hmm>().k), s.features};
        default: return std::nullopt;
    }
}

// deco: one coefficient per correlation, named by its block part.
std::vector<CoefField> deco_fields(const Spec& s, const std::vector<DecaySlot>& decays) {
    std::vector<std::string> terms;
    // Other outputs are skipped. "rho" stays whole, while "rho_x" becomes "x", because substr(4)
    // drops the four characters of the prefix.
    for (const std::string& name : deco_output_names(spec::deco_block_names(s))) {
        if (name == "rho")
            terms.push_back(name);
        else if (name.starts_with("rho_"))
            terms.push_back(name.substr(4));
    }
    std::vector<CoefField> out;
    for (const DecaySlot& d : decays)
        for (std::size_t i = 0; i < terms.size(); ++i) {
            CoefField c;
            c.field = "coef" + d.label;
            // There is one row and no grid, so the position is simply the term's index within this
            // decay's field.
            c.position = i;
            c.name = fmt::format("coef_{}{}", terms[i], d.label);
            c.target = "rho";
            c.term = terms[i];
            tag_decay(c, d.decay);
            out.push_back(std::move(c));
        }
    return out;
}

}  // namespace

std::vector<CoefField> coef_fields(const Spec& s) {
    if (s.model.is<M::Deco>()) return deco_fields(s, spec::checked_decays(s));
    const std::optional<Layout> l = layout(s);
    if (!l) return {};
    const std::vector<DecaySlot> decays = spec::checked_decays(s);
    const std::vector<GridSlot> slots = spec::grid_slots(s);
    std::vector<CoefField> out;
    out.reserve(decays.size() * l->rows.size() * slots.size() * l->terms.size());
    for (const DecaySlot& d : decays) {
        // The position counts through rows, then grid slots, then terms. With 3 slots and 4 terms,
        // row 1, slot 2, term 3 is at 1 * 12 + 2 * 4 + 3 = 23. Reordering these loops would change
        // what every position means.
        std::uint64_t position = 0;
        for (const std::string& row : l->rows)
            for (const GridSlot& g : slots)
                for (const std::string& term : l->terms) {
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

}  // namespace tamsel::grelt::bank
