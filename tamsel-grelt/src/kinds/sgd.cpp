#include "grelt/kinds/sgd.hpp"

#include <utility>

#include "core/sgd.hpp"
#include "core/wire_names.hpp"
#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using text::quoted;

void Adapter<kinds::Kind::Sgd>::check(const Spec& s, const Options& o) {
    if (o.loss) {
        if (!known(*o.loss, wire::names::sgd_loss))
            refuse(s.name, "unknown sgd loss {}; expected one of {}", quoted(*o.loss),
                   spec::joined_words(wire::names::sgd_loss));
        if (*o.loss == "quantile" && !o.quantile)
            refuse(s.name, "sgd loss \"quantile\" needs a `quantile` level");
    }
    if (o.schedule && !known(*o.schedule, options::sgd_schedule_words))
        refuse(s.name, "unknown sgd schedule {}; expected constant, inv_scaling or adagrad",
               quoted(*o.schedule));
    if (o.learning_rate && !finite_pos(*o.learning_rate))
        refuse(s.name, "learning_rate must be finite and > 0");
    if (o.huber_delta && !(*o.huber_delta > 0.0))
        refuse(s.name, "huber_delta must be > 0 (\"inf\" is the squared loss)");
}

SgdLoss Adapter<kinds::Kind::Sgd>::loss(const Options& o) {
    switch (spec::known_word(o.loss.value_or("squared"), wire::names::sgd_loss, "unknown sgd loss {}")) {
        case 0: return {SgdLoss::Squared{}};
        case 1: {
            SgdLoss::Huber loss;
            kinds::set_if(loss.delta, o.huber_delta);
            return {loss};
        }
        case 2:
            if (!o.quantile) throw Refusal("sgd: loss \"quantile\" needs a `quantile` level");
            return {SgdLoss::Quantile{*o.quantile}};
        case 3: {
            SgdLoss::EpsilonInsensitive eps;
            kinds::set_if(eps.eps, o.eps);
            return {eps};
        }
        case 4: return {SgdLoss::Poisson{}};
        default: return {SgdLoss::Logistic{}};
    }
}

bool Adapter<kinds::Kind::Sgd>::logistic_loss(const Spec& s) {
    return std::holds_alternative<SgdLoss::Logistic>(loss(s.model.as<Options>()).value);
}

LearningRate Adapter<kinds::Kind::Sgd>::schedule(const Options& o) {
    switch (spec::known_word(o.schedule.value_or("constant"), options::sgd_schedule_words,
                               "unknown sgd schedule {}")) {
        case 0: return {LearningRate::Constant{}};
        case 1: {
            LearningRate::InvScaling inv;
            kinds::set_if(inv.power, o.power);
            return {inv};
        }
        default: return {LearningRate::AdaGrad{}};
    }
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
    if (auto k = kinds::coef_constraint(s.features.size(), o)) c.constraint = std::move(*k);
    return Model(std::in_place_type<Sgd>, std::move(c));
}

// Reads the word itself: this rule runs before the loss word is checked.
const char* Adapter<kinds::Kind::Sgd>::relative_refusal(const Spec& s) {
    const auto& word = s.model.as<Options>().loss;
    if (word && *word == "poisson") return "fits a log rate to a count (loss = \"poisson\")";
    if (word && *word == "logistic") return logistic_refusal;
    return nullptr;
}

}  // namespace tamsel::grelt::kinds
