/*
 * Refuses holt specs that bring features or conflicting half-lives, and builds the model from the
 * others. The level's half-life comes from its option or the decay, and the trend's follows from
 * the level's unless given.
 */
#include "grelt/kinds/holt.hpp"

#include "core/holt.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/message.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using spec::refuse;

void Adapter<kinds::Kind::Holt>::check_inputs(const Spec& s) {
    if (!s.features.empty())
        refuse(s.name,
               "holt takes no features (got {}); it extrapolates the target's own level and "
               "trend. Use a regression model to use features.",
               s.features.size());
}

void Adapter<kinds::Kind::Holt>::check(const Spec& s, const Options& o) {
    if (o.level_halflife) {
        if (s.halflife || s.lam)
            refuse(s.name,
                   "holt takes halflife and level_halflife as one knob; give one (or lam)");
        // The negated > refuses NaN as well as zero and negatives.
        if (!(o.level_halflife->as_f64() > 0.0)) refuse(s.name, "level_halflife must be > 0");
    }
    if (o.trend_halflife && !(o.trend_halflife->as_f64() > 0.0))
        refuse(s.name, "trend_halflife must be > 0 (\"inf\" forgets no slope)");
}

// Its half-lives follow the instance's decay unless the options give them.
Model Adapter<kinds::Kind::Holt>::build(const Spec& s, const Options& o, const Decay& decay) {
    HoltCfg c;
    c.n_targets = s.targets.size();
    c.level_halflife = o.level_halflife ? o.level_halflife->as_f64() : decay.halflife();
    // Reads the level's half-life, so that has to be set first: a level of 10 gives a trend of 4.0
    // * 10 = 40, and an infinite level an infinite trend.
    c.trend_halflife = o.trend_halflife ? o.trend_halflife->as_f64() : 4.0 * c.level_halflife;
    c.min_periods = spec::min_periods_floor(s);
    return Model(std::in_place_type<Holt>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
