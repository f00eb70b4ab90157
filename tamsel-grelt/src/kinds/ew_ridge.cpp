/*
 * Turns an ew_ridge spec into a model and works out, from the spec alone, its output slots and its
 * load. check refuses bad options, and build then copies them into the configuration without
 * testing them again, so it relies on check having passed. The grid is ridge values times feature
 * sets: grid_slots spells it out, grid_slot_count only counts it, and feature_load scales with
 * that count. The three have to treat absent options alike.
 */
#include "grelt/kinds/ew_ridge.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/ewridge.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using text::quoted;

// The default cadence is ew_ridge's; lasso and the robust kinds share it.
double solve_every(const std::optional<Span>& option, const Decay& decay) {
    if (option) return option->as_f64();
    return ewridge_default_solve_every(decay);
}

void Adapter<kinds::Kind::EwRidge>::check(const Spec& s, const Options& o) {
    if (o.ridge) {
        // One number and a list are brought to one form here, so the rules below need no case for
        // either.
        const std::vector<double> r = float_values(*o.ridge);
        for (double v : r)
            if (!finite_nonneg(v)) refuse(s.name, "ridge must be finite and >= 0");
        // Each value is compared with those before it: [0.1, 1, 0.1] is refused at i = 2, j = 0.
        // grid_slots builds labels from these values, so a repeat would give two slots one label.
        for (std::size_t i = 1; i < r.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (bits(r[i]) == bits(r[j]))
                    refuse(s.name,
                           "ridge lists {} more than once; each value is one grid slot and the "
                           "two would produce the same field names",
                           text::format_label_number(r[i]));
    }
    check_solve_cadence(s, o);
    if (o.long_halflife) {
        // Written as a negated > so that NaN, which fails every comparison, is refused along with
        // zero and negatives.
        if (!(o.long_halflife->as_f64() > 0.0)) refuse(s.name, "long_halflife must be > 0");
        if (!o.session_shrink)
            refuse(s.name,
                   "long_halflife needs session_shrink; it is the halflife of the twin a session "
                   "boundary blends toward");
        if (!in_unit_closed(*o.session_shrink)) refuse(s.name, "session_shrink must be in [0, 1]");
        if (!s.session) refuse(s.name, "session_shrink needs a `session` column to react to");
        if (s.session_gap && s.session_gap->is_reset())
            refuse(s.name,
                   "session_shrink does not apply with session_gap = \"reset\" (the reset "
                   "replaces the state the blend would mix)");
        if (spec::closes_by_session(s))
            refuse(s.name,
                   "session_shrink does not apply with group_close = \"session\" (the stream "
                   "starts over at the change, so the twin is never read)");
    } else if (o.session_shrink) {
        // Without long_halflife the spec is refused either way; this test only picks the message.
        // A session_shrink of 1.5 is told its range, one of 0.5 that it lacks long_halflife.
        if (!in_unit_closed(*o.session_shrink)) refuse(s.name, "session_shrink must be in [0, 1]");
        refuse(s.name, "session_shrink needs long_halflife");
    }
    const std::size_t n_coef = coef_count(s);
    if (o.coef_prior && !prior_shape_ok(*o.coef_prior, s.targets.size(), n_coef))
        refuse(s.name, "coef_prior must be {} vectors of length {}", s.targets.size(), n_coef);
    if (o.feature_sets) {
        if (o.feature_sets->empty())
            refuse(s.name, "feature_sets names no set; leave it out to fit every feature");
        // Both sets hold views of strings owned by the options, which outlive them, so no name is
        // copied.
        std::unordered_set<std::string_view> set_names;
        const auto features = feature_names(s);
        for (const ColumnGroup& set : *o.feature_sets) {
            if (!set_names.insert(set.name).second)
                refuse(s.name, "feature_sets names {} more than once", quoted(set.name));
            if (set.columns.empty()) refuse(s.name, "feature set {} is empty", quoted(set.name));
            std::unordered_set<std::string_view> cols;
            for (const std::string& c : set.columns) {
                // Later code leans on this rule: build looks each column up among the features and
                // adds nothing for a name it can't find.
                if (!features.contains(c))
                    refuse(s.name, "feature set {} references unknown feature {}", quoted(set.name),
                           quoted(c));
                if (!cols.insert(c).second)
                    refuse(s.name, "feature set {} lists {} more than once", quoted(set.name),
                           quoted(c));
            }
        }
    }
}

Model Adapter<kinds::Kind::EwRidge>::build(const Spec& s, const Options& o, const Decay& decay) {
    auto c = linear_cfg<EwRidgeCfg>(s, decay);
    if (o.ridge) c.ridge = float_values(*o.ridge);
    if (o.feature_sets) {
        for (const ColumnGroup& g : *o.feature_sets) {
            FeatureSet set{g.name, {}};
            // Names become positions in s.features, kept in the set's own order: with features a,
            // b, c, the set [c, a] becomes [2, 0]. The break stops at the first match, so a column
            // adds one index at most.
            for (const std::string& col : g.columns)
                for (std::size_t i = 0; i < s.features.size(); ++i)
                    if (s.features[i] == col) {
                        set.second.push_back(i);
                        break;
                    }
            c.feature_sets.push_back(std::move(set));
        }
    }
    c.standardize = o.standardize;
    c.ridge_decay = o.ridge_decay;
    c.target_gaps = o.target_gaps;
    c.coef_prior = o.coef_prior;
    c.session_shrink = o.session_shrink;
    c.long_halflife = kinds::seconds(o.long_halflife);
    // Without min_periods the model waits for as many rows as coefficients.
    c.min_periods = s.min_periods ? spec::min_periods_floor(s) : static_cast<double>(c.p());
    c.solve_every = kinds::solve_every(o.solve_every, decay);
    kinds::set_if(c.max_rows_between_solves, o.max_rows_between_solves);
    kinds::set_if(c.gram_block_rows, o.gram_block_rows);
    c.window = kinds::seconds(o.window);
    c.window_every = o.window_every;
    // The configuration is moved from here, so every setting, and the call to c.p() above, has to
    // come before this line.
    EwRidge m(std::move(c));
    // The error inflation's factor lists are kept only when a row emits it.
    m.keep_factor = s.emit_error_inflation;
    // m gives up its contents here, so keep_factor has to be set first.
    return Model(std::move(m));
}

namespace {

// Its ridge values: its list, one number as a list of one, or [1e-6].
std::vector<double> ridge_values(const options::EwRidge& o) {
    // build doesn't read this default: with ridge absent it leaves the configuration's own value
    // in place. The two have to agree, or the slots would describe another ridge than the one
    // fitted.
    if (!o.ridge) return {1e-6};
    if (const auto* one = std::get_if<double>(&o.ridge->value)) return {*one};
    return std::get<std::vector<double>>(o.ridge->value);
}

}  // namespace

spec::FeatureLoad Adapter<kinds::Kind::EwRidge>::feature_load(const Spec& s, const Options& o) {
    using spec::matrices;
    const std::uint64_t targets = s.targets.size();
    const std::uint64_t systems = grid_slot_count(s);
    // A Gram block per target when each learns only its own rows (the most
    // their gaps can split them into), one when they share it.
    const std::uint64_t blocks = o.target_gaps == TargetGaps::OwnRows ? targets : 1;
    // Three targets with OwnRows, two ridge values and two feature sets give 3 blocks, 4 systems
    // and 12 slots. The products saturate, so a huge spec stays at the largest count instead of
    // wrapping round to a small one.
    const std::uint64_t slots = saturating_product(targets, systems);
    spec::FeatureLoad load;
    // The blocks, their slow twin, the factored systems kept for the error
    // inflation, and per slot its coefficients, their next solve and support.
    load.values = matrices(saturating_product(blocks, o.session_shrink ? 2 : 1));
    if (s.emit_error_inflation) load.values += matrices(saturating_product(blocks, systems));
    load.values += Growth{saturating_product(3, slots), 0, 0};
    // A solving row pushes the row into the blocks, then builds and factors
    // every system of every block, solves it for the block's targets and
    // inverts the factor for the coefficients' support.
    const std::uint64_t solved = saturating_product(blocks, systems);
    // With 3 blocks and 4 systems, solved is 12 and this counts 3 + 12 = 15 matrices: one push per
    // block and one build per system of each block.
    load.steps = matrices(saturating_sum(blocks, solved));
    load.steps += Growth{0, slots, saturating_product(solved, spec::kSolveSteps + spec::kInverseDiagonalSteps)};
    return load;
}

// Lists the slots set by set, with the ridge values running fastest: sets a, b and ridges r1, r2
// give a r1, a r2, b r1, b r2. Each slot carries its ridge value, its label and, when the spec
// names sets, its set.
std::vector<GridSlot> Adapter<kinds::Kind::EwRidge>::grid_slots(const Spec& s) {
    using text::format_label_number;
    const auto& o = s.model.as<Options>();
    const std::vector<double> ridges = ridge_values(o);
    // An empty feature_sets counts as one set; the spec check refuses it.
    const bool sets_given = o.feature_sets && !o.feature_sets->empty();
    std::vector<std::string> names;
    if (sets_given)
        for (const ColumnGroup& g : *o.feature_sets) names.push_back(g.name);
    else
        for (std::string_view n : spec::default_feature_set_names()) names.emplace_back(n);
    // A slot names its set only when the spec gave one; the default name serves for the loop and
    // is never reported as the user's.
    const auto set_of = [&](const std::string& name) {
        return sets_given ? std::optional<std::string>(name) : std::nullopt;
    };

    // A grid of one slot gets an empty label, since there is nothing to tell it apart from.
    if (ridges.size() * names.size() == 1) return {GridSlot{ridges[0], {}, "", set_of(names[0])}};
    std::vector<GridSlot> slots;
    slots.reserve(ridges.size() * names.size());
    for (const std::string& name : names) {
        for (double r : ridges) {
            // The label holds only what varies: the ridge value when there is one set, the set
            // name when there is one ridge value, and both otherwise, as in "__a_r" followed by
            // the number.
            std::string label;
            if (names.size() == 1)
                label = "__r" + format_label_number(r);
            else if (ridges.size() == 1)
                label = "__" + name;
            else
                label = "__" + name + "_r" + format_label_number(r);
            slots.push_back(GridSlot{r, {}, std::move(label), set_of(name)});
        }
    }
    return slots;
}

// Has to equal the length of grid_slots, but builds no labels. A single number or an absent ridge
// counts as one value, and absent or empty feature_sets as one set, so two ridge values and no
// sets give 2 * 1 = 2.
std::size_t Adapter<kinds::Kind::EwRidge>::grid_slot_count(const Spec& s) {
    const auto& o = s.model.as<Options>();
    const std::size_t ridges =
        o.ridge && o.ridge->is_list() ? std::get<std::vector<double>>(o.ridge->value).size() : 1;
    const std::size_t sets = o.feature_sets && !o.feature_sets->empty() ? o.feature_sets->size() : 1;
    return ridges * sets;
}

}  // namespace tamsel::grelt::kinds
