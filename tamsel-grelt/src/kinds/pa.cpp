/*
 * Checks the options of the pa kind and builds its model: the configuration shared by linear kinds
 * is filled from the spec and the decay, the options given are laid over it, and the result is
 * moved into the record.
 */
#include "grelt/kinds/pa.hpp"

#include <utility>

#include "core/pa.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

void Adapter<kinds::Kind::Pa>::check(const Spec& s, const Options& o) {
    if (o.mode && !o.mode->known())
        refuse(s.name, "unknown pa mode {}; expected pa, pa1 or pa2", text::quoted(o.mode->word()));
    // Written as a negated comparison so that NaN is refused too, while infinity passes.
    if (o.c && !(*o.c > 0.0)) refuse(s.name, "pa c must be > 0 (\"inf\" caps nothing: mode \"pa\")");
    if (o.eps && !finite_nonneg(*o.eps)) refuse(s.name, "pa eps must be finite and >= 0");
}

PaMode Adapter<kinds::Kind::Pa>::mode(const Options& o) {
    // The fallback is read from a default configuration, so the default mode is kept in one place.
    return spec::option_word(o.mode, PaCfg{}.mode, "unknown pa mode {}");
}

Model Adapter<kinds::Kind::Pa>::build(const Spec& s, const Options& o, const Decay& decay) {
    auto c = linear_cfg<PaCfg>(s, decay);
    c.mode = mode(o);
    kinds::set_if(c.c, o.c);
    kinds::set_if(c.eps, o.eps);
    c.min_periods = spec::min_periods_floor(s);
    // One bound per feature; without a binding bound or sum the configuration's constraint stays
    // as it was.
    if (auto k = kinds::coef_constraint(s.features.size(), o)) c.constraint = std::move(*k);
    return Model(std::in_place_type<Pa>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
