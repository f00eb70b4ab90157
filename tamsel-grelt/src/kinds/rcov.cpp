#include "grelt/kinds/rcov.hpp"

#include <cmath>

#include "core/rcov.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using kinds::copy_options;

RcovCfg Adapter<kinds::Kind::Rcov>::config(const Spec& s) {
    const auto& o = options_of<Options>(s, "not an rcov spec");
    RcovCfg cfg;
    cfg.kind =
        spec::option_word(o.kind, cfg.kind, "unknown rcov kind {}; expected \"kernel\", \"preavg\" or \"plain\"");
    // An unknown kernel word is the build's to refuse (see build).
    if (const auto v = spec::word_value(o.kernel, cfg.kernel)) cfg.kernel = *v;
    cfg.n_features = s.features.size();
    copy_options(cfg, o, {"kind", "kernel"});
    return cfg;
}

void Adapter<kinds::Kind::Rcov>::check(const Spec& s, const Options&) {
    if (!s.group_close || !s.group)
        refuse(s.name,
               "rcov needs `group` and `group_close`; its value is the block it emits when the "
               "group closes, and a stream with no close never emits one");
    if (s.halflife || s.lam)
        refuse(s.name,
               "halflife/lam do not apply to rcov (a realised covariance is a sum over a block, "
               "not a decayed mean); the block boundary is group_close's");
    readable(s, [&] { config(s); });
}

// A block is a sum, so no decay. An unknown kernel word has always been
// refused by the model's own rules, at the build and ahead of the others a
// checked spec can break, so it is refused here.
Model Adapter<kinds::Kind::Rcov>::build(const Spec& s, const Options& o, const Decay&) {
    RcovCfg c = config(s);
    if (o.kernel && !o.kernel->known())
        spec::refuse_word(o.kernel->word(),
                          "rcov: unknown kernel {}; only \"parzen\" is offered -- the Bartlett kernel is not "
                          "consistent for this estimator, and Parzen beats the quadratic spectral on efficiency "
                          "(BNHLS 2011)");
    return Model(std::in_place_type<Rcov>, std::move(c));
}

std::optional<ValueRule> Adapter<kinds::Kind::Rcov>::weight_rule(const Spec&) {
    return ValueRule{[](double x) { return std::isfinite(x) && x != 0.0 && x != 1.0; },
                     "weight column {} has {} at row {}; rcov takes 0 or 1 (a realised covariance "
                     "is a sum over returns, not a weighted mean)"};
}

}  // namespace tamsel::grelt::kinds
