/*
 * Checks a lasso spec, estimates the load it brings, builds its model and names its grid slots.
 * The penalty path runs through all four: check fixes its order and range, the load grows with its
 * length, build copies it into the configuration, and each value becomes one slot. build repeats
 * none of the range tests and relies on check having accepted the options.
 */
#include "grelt/kinds/lasso.hpp"

#include <utility>

#include "core/lasso.hpp"
#include "core/text/number.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

void Adapter<kinds::Kind::Lasso>::check(const Spec& s, const Options& o) {
    const auto& path = o.lasso_path;
    if (path.empty()) refuse(s.name, "lasso_path must be non-empty");
    for (double v : path)
        if (!finite_nonneg(v)) refuse(s.name, "lasso_path values must be finite and >= 0");
    // Neighbours are compared, so 0.5, 0.1 passes and 0.1, 0.1 is refused as a duplicate. Writing
    // the bound as i + 1 keeps the last read inside the path, and a single value passes untested.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        if (!(path[i] > path[i + 1])) refuse(s.name, "lasso_path must be strictly decreasing");
    if (o.l1_ratio && !in_unit_closed(*o.l1_ratio)) refuse(s.name, "l1_ratio must be in [0, 1]");
    // The negated comparison also refuses NaN, which a plain <= 0 test would let through; an
    // infinite half-life is accepted.
    if (o.select_halflife && !(o.select_halflife->as_f64() > 0.0))
        refuse(s.name, "select_halflife must be > 0");
    check_solve_cadence(s, o);
    if (o.cd_tol && !finite_pos(*o.cd_tol)) refuse(s.name, "cd_tol must be finite and > 0");
}

spec::FeatureLoad Adapter<kinds::Kind::Lasso>::feature_load(const Spec& s, const Options& o) {
    using spec::matrices;
    // Sweeps past the model's own bound are its check's to refuse, naming them.
    const std::uint64_t sweeps =
        saturating_product(o.max_cd_iters.value_or(LassoCfg{}.max_cd_iters), o.lasso_path.size());
    // The product saturates, so a huge iteration limit lands above this bound instead of wrapping
    // round to a small count. 1000 iterations over 5 path values give 5000 sweeps.
    if (sweeps > kMaxCount) return {};
    const std::uint64_t targets = s.targets.size();
    // A Gram block per target at most (see ew_ridge), and the standardised
    // system a solve descends.
    const std::uint64_t blocks = o.target_gaps == TargetGaps::OwnRows ? targets : 1;
    spec::FeatureLoad load;
    // With own-row gaps and 4 targets this counts 4 + 1 = 5 matrices; otherwise it counts 2,
    // however many targets there are.
    load.values = matrices(saturating_sum(blocks, 1));
    // This part does not grow with the features: 2 targets and 10 path values add 3 * 2 * 10 = 60
    // values.
    load.values += Growth{saturating_product(3, saturating_product(targets, o.lasso_path.size())), 0, 0};
    // A solving row pushes the row, standardises each target's system and,
    // when a descent never converges, sweeps it that often.
    load.steps = matrices(saturating_sum(blocks, targets));
    // The worst case is charged, every target using all its sweeps: 2 targets at 5000 sweeps add 2
    // * 2 * 5000 = 20000 to the second growth term.
    load.steps += Growth{0, saturating_product(2, saturating_product(targets, sweeps)), 0};
    return load;
}

Model Adapter<kinds::Kind::Lasso>::build(const Spec& s, const Options& o, const Decay& decay) {
    auto c = linear_cfg<LassoCfg>(s, decay);
    c.lasso_path = o.lasso_path;
    kinds::set_if(c.l1_ratio, o.l1_ratio);
    c.select_halflife = kinds::seconds(o.select_halflife);
    c.min_periods = spec::min_periods_floor(s);
    // The solve interval is resolved together with the decay, so changing the decay can change it
    // even when the option stays the same.
    c.solve_every = kinds::solve_every(o.solve_every, decay);
    kinds::set_if(c.max_rows_between_solves, o.max_rows_between_solves);
    kinds::set_if(c.max_cd_iters, o.max_cd_iters);
    kinds::set_if(c.cd_tol, o.cd_tol);
    c.target_gaps = o.target_gaps;
    c.window = kinds::seconds(o.window);
    c.window_every = o.window_every;
    return Model(std::in_place_type<Lasso>, std::move(c));
}

// Slots follow the path's order, largest penalty first, and each label is made from the penalty
// value rather than its position.
std::vector<GridSlot> Adapter<kinds::Kind::Lasso>::grid_slots(const Spec& s) {
    std::vector<GridSlot> slots;
    for (double x : s.model.as<Options>().lasso_path)
        slots.push_back(GridSlot{{}, x, "__l" + text::format_label_number(x), {}});
    return slots;
}

}  // namespace tamsel::grelt::kinds
