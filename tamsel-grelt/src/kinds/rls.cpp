/*
 * Checks an rls spec's ridge and coefficient prior, estimates what its features cost per row, and
 * builds the configured model. build copies the options without testing them again, so check has
 * to refuse bad values first.
 */
#include "grelt/kinds/rls.hpp"

#include <utility>

#include "core/rls.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

namespace {

// Steps per entry of the triangular factor a row's rotation takes.
constexpr std::uint64_t kRotationPasses = 3;

}  // namespace

void Adapter<kinds::Kind::Rls>::check(const Spec& s, const Options& o) {
    if (o.ridge && !finite_pos(*o.ridge)) refuse(s.name, "rls ridge must be finite and > 0");
    if (o.coef_prior && !prior_shape_ok(*o.coef_prior, s.targets.size(), coef_count(s)))
        refuse(s.name, "coef_prior must be n_targets x (n_features + intercept)");
}

// One triangular factor the targets share, which every row is rotated into.
spec::FeatureLoad Adapter<kinds::Kind::Rls>::feature_load(const Spec& s, const Options&) {
    spec::FeatureLoad load;
    load.values = spec::matrices(1);
    // Each target adds 3 to the first growth term, so 4 targets add 12. The product saturates, so
    // a huge target count cannot wrap round to a small load.
    load.values += Growth{saturating_product(3, s.targets.size()), 0, 0};
    load.steps = spec::matrices(kRotationPasses);
    return load;
}

Model Adapter<kinds::Kind::Rls>::build(const Spec& s, const Options& o, const Decay& decay) {
    auto c = linear_cfg<RlsCfg>(s, decay);
    // An absent ridge leaves the configuration's default in place.
    kinds::set_if(c.ridge, o.ridge);
    c.coef_prior = o.coef_prior;
    c.min_periods = spec::min_periods_floor(s);
    return Model(std::in_place_type<Rls>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
