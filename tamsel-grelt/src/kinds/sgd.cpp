/*
 * Checks an sgd spec's options and turns them into a configuration whose loss and schedule are
 * variants picked by word. loss and schedule each start from the configuration's default, switch
 * to the named alternative, then fill in that alternative's parameter. loss refuses an unknown
 * word or a missing quantile level by itself, because it sees only the options and does not rely
 * on check having run.
 */
#include "grelt/kinds/sgd.hpp"

#include <utility>

#include "core/sgd.hpp"
#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using text::quoted;

void Adapter<kinds::Kind::Sgd>::check(const Spec& s, const Options& o) {
    if (o.loss) {
        if (!o.loss->known())
            refuse(s.name, "unknown sgd loss {}; expected one of {}", quoted(o.loss->word()),
                   spec::joined_words(choice_words<SgdLossKind>));
        if (*o.loss == SgdLossKind::Quantile && !o.quantile)
            refuse(s.name, "sgd loss \"quantile\" needs a `quantile` level");
    }
    if (o.schedule && !o.schedule->known())
        refuse(s.name, "unknown sgd schedule {}; expected constant, inv_scaling or adagrad",
               quoted(o.schedule->word()));
    if (o.learning_rate && !finite_pos(*o.learning_rate))
        refuse(s.name, "learning_rate must be finite and > 0");
    // The negated comparison refuses NaN as well, while infinity passes, which finite_pos would
    // turn away.
    if (o.huber_delta && !(*o.huber_delta > 0.0))
        refuse(s.name, "huber_delta must be > 0 (\"inf\" is the squared loss)");
}

// The loss the word names, or the configuration's, then its parameter from
// its option where it has one.
SgdLoss Adapter<kinds::Kind::Sgd>::loss(const Options& o) {
    SgdLoss loss = SgdCfg{}.loss;
    // The named kind replaces the default whole before the parameters are filled. huber_delta =
    // 1.5 therefore reaches delta under the huber loss and is ignored under the logistic one.
    if (const auto kind = spec::chosen(o.loss, "unknown sgd loss {}")) loss = SgdLoss::of(*kind);
    if (auto* huber = std::get_if<SgdLoss::Huber>(&loss.value)) kinds::set_if(huber->delta, o.huber_delta);
    if (auto* q = std::get_if<SgdLoss::Quantile>(&loss.value)) {
        if (!o.quantile) throw Refusal("sgd: loss \"quantile\" needs a `quantile` level");
        q->tau = *o.quantile;
    }
    if (auto* eps = std::get_if<SgdLoss::EpsilonInsensitive>(&loss.value)) kinds::set_if(eps->eps, o.eps);
    return loss;
}

bool Adapter<kinds::Kind::Sgd>::logistic_loss(const Spec& s) {
    // This resolves the whole loss rather than comparing the word, so an absent loss counts as the
    // default. It also throws Refusal on an unknown word or a quantile loss without its level.
    return std::holds_alternative<SgdLoss::Logistic>(loss(s.model.as<Options>()).value);
}

LearningRate Adapter<kinds::Kind::Sgd>::schedule(const Options& o) {
    LearningRate rate = SgdCfg{}.schedule;
    if (const auto kind = spec::chosen(o.schedule, "unknown sgd schedule {}")) rate = LearningRate::of(*kind);
    if (auto* inv = std::get_if<LearningRate::InvScaling>(&rate.value)) kinds::set_if(inv->power, o.power);
    return rate;
}

Model Adapter<kinds::Kind::Sgd>::build(const Spec& s, const Options& o, const Decay& decay) {
    auto c = linear_cfg<SgdCfg>(s, decay);
    c.loss = loss(o);
    kinds::set_if(c.learning_rate, o.learning_rate);
    c.schedule = schedule(o);
    kinds::set_if(c.l2, o.l2);
    c.min_periods = spec::min_periods_floor(s);
    c.scale_features = o.scale_features;
    kinds::set_if(c.clip_gradient, o.clip_gradient);
    // The constraint is sized by the features alone, without the intercept, and stays at its
    // default when the options ask for none.
    if (auto k = kinds::coef_constraint(s.features.size(), o)) c.constraint = std::move(*k);
    return Model(std::in_place_type<Sgd>, std::move(c));
}

// This rule runs before the loss word is refused: a word that names no loss
// passes it, to be refused with its own message.
const char* Adapter<kinds::Kind::Sgd>::relative_refusal(const Spec& s) {
    // An absent loss is judged as the configuration's default kind.
    const auto loss = spec::word_value(s.model.as<Options>().loss, SgdCfg{}.loss.kind());
    if (loss == SgdLossKind::Poisson) return "fits a log rate to a count (loss = \"poisson\")";
    if (loss == SgdLossKind::Logistic) return logistic_refusal;
    return nullptr;
}

}  // namespace tamsel::grelt::kinds
