/*
 * Checks an ftrl spec and builds its model under a logistic or squared loss. check bounds only the
 * numbers; the loss word is resolved in loss, which build and logistic_loss share and which
 * refuses an unknown word. relative_refusal looks the word up by itself, without refusing it.
 */
#include "grelt/kinds/ftrl.hpp"

#include <cmath>
#include <utility>

#include "core/ftrl.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

std::optional<ValueRule> Adapter<kinds::Kind::Ftrl>::target_rule(const Spec& s) {
    if (!s.model.as<options::Ftrl>().strict_binary) return std::nullopt;
    // The predicate is true for a value to refuse: 0.5 is refused, while NaN and infinities pass,
    // being no finite labels.
    return ValueRule{[](double v) { return std::isfinite(v) && v != 0.0 && v != 1.0; },
                      "strict_binary target column {} has the value {} at row {}, which is neither 0 "
                      "nor 1; null the rows that should only be scored, or drop strict_binary to clamp "
                      "them into [0, 1]"};
}

void Adapter<kinds::Kind::Ftrl>::check(const Spec& s, const Options& o) {
    if (o.alpha && !finite_pos(*o.alpha)) refuse(s.name, "ftrl alpha must be finite and > 0");
    // The table points at the options, so *v is the optional and **v its number. alpha stands
    // apart because it may not be 0.
    const std::pair<const char*, const std::optional<double>*> rest[] = {
        {"beta", &o.beta}, {"l1", &o.l1}, {"l2", &o.l2}};
    for (const auto& [option, v] : rest)
        if (*v && !finite_nonneg(**v)) refuse(s.name, "ftrl {} must be finite and >= 0", option);
}

FtrlLoss Adapter<kinds::Kind::Ftrl>::loss(const Options& o) {
    // The fallback is read from a fresh FtrlCfg, so an absent word follows the configuration's
    // default if that changes.
    return spec::option_word(o.loss, FtrlCfg{}.loss, "unknown ftrl loss {}; expected \"logistic\" or \"squared\"");
}

bool Adapter<kinds::Kind::Ftrl>::logistic_loss(const Spec& s) {
    return loss(s.model.as<Options>()) == FtrlLoss::Logistic;
}

Model Adapter<kinds::Kind::Ftrl>::build(const Spec& s, const Options& o, const Decay& decay) {
    auto c = linear_cfg<FtrlCfg>(s, decay);
    kinds::set_if(c.alpha, o.alpha);
    kinds::set_if(c.beta, o.beta);
    kinds::set_if(c.l1, o.l1);
    kinds::set_if(c.l2, o.l2);
    c.min_periods = spec::min_periods_floor(s);
    c.strict_binary = o.strict_binary;
    c.loss = loss(o);
    return Model(std::in_place_type<Ftrl>, std::move(c));
}

// This rule runs before the loss word is refused: a word that names no loss
// passes it, to be refused with its own message.
const char* Adapter<kinds::Kind::Ftrl>::relative_refusal(const Spec& s) {
    const auto loss = spec::word_value(s.model.as<Options>().loss, FtrlCfg{}.loss);
    return loss == FtrlLoss::Logistic ? logistic_refusal : nullptr;
}

}  // namespace tamsel::grelt::kinds
