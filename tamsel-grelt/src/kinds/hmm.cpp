/*
 * Reads an hmm spec's options into one configuration and answers from it. config is the shared
 * step: check runs it for its refusals, feature_load for the state bound and the covariance form,
 * and build for the model itself, adding the decay. The output and coefficient fields need only
 * the number of states and the features.
 */
#include "grelt/kinds/hmm.hpp"

#include "core/hmm.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using kinds::set_if;

HmmCfg Adapter<kinds::Kind::Hmm>::config(const Spec& s) {
    const auto& o = options_of<Options>(s, "not an hmm spec");
    HmmCfg cfg;
    // exog_tvtp and tvtp_coef go together: either one alone is refused, here or just below. The
    // count of matrices is tested too, before the two are indexed.
    if (o.tvtp_coef && !o.exog_tvtp)
        throw Refusal("hmm tvtp_coef needs exog_tvtp (the column it reads)");
    if (o.exog_tvtp) {
        if (!o.tvtp_coef || o.tvtp_coef->size() != 2)
            throw Refusal(
                "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major");
        cfg.tvtp.emplace((*o.tvtp_coef)[0], (*o.tvtp_coef)[1]);
    }
    // The configuration's current value is passed as the fallback, so an absent word keeps the
    // default.
    cfg.covariance = spec::option_word(o.covariance, cfg.covariance,
                                       "unknown hmm covariance {}; expected full, shared or diagonal");
    cfg.seed_rule = spec::option_word(o.seed_rule, cfg.seed_rule,
                                      "unknown hmm seed_rule {}; expected first, farthest, kmeanspp or lloyd");
    cfg.n_features = s.features.size();
    cfg.k = o.k;
    cfg.precision_prior = o.precision_prior;
    cfg.min_periods = spec::min_periods_floor(s);
    set_if(cfg.learn, o.learn);
    set_if(cfg.transition_prior, o.transition_prior);
    cfg.transition = o.transition;
    cfg.means = o.means;
    cfg.covs = o.covs;
    set_if(cfg.warm_rows, o.warm_rows);
    set_if(cfg.seed, o.seed);
    return cfg;
}

void Adapter<kinds::Kind::Hmm>::check(const Spec& s, const Options& o) {
    check_driving_column(s, o.exog_tvtp, "hmm", "exog_tvtp");
    // The configuration is thrown away; config is run only so that its refusals surface during the
    // check.
    readable(s, [&] { config(s); });
}

// What the states hold the model's own check bounds; a row factors each
// state's covariance (or the pooled one) and scores the row under each.
spec::FeatureLoad Adapter<kinds::Kind::Hmm>::feature_load(const Spec& s, const Options& o) {
    const HmmCfg cfg = config(s);
    // States past the model's own bound are its check's to refuse, naming them.
    if (o.k > cfg.most_states()) return {};
    spec::FeatureLoad load;
    load.steps = spec::matrices(o.k);
    // With k = 3, a full covariance adds 3 solves per row and a shared one adds 1. A diagonal one
    // has no matrix to factor and adds none.
    if (cfg.covariance != Covariance::Diagonal)
        load.steps += Growth{0, 0, saturating_product(cfg.covariance == Covariance::Full ? o.k : 1, spec::kSolveSteps)};
    return load;
}

// Its options read once, the instance's decay.
Model Adapter<kinds::Kind::Hmm>::build(const Spec& s, const Options&, const Decay& decay) {
    HmmCfg c = config(s);
    // config sees only the spec, so the instance's decay has to be set here, before the move.
    c.decay = decay;
    return Model(std::in_place_type<Hmm>, std::move(c));
}

std::vector<kinds::CoefField> Adapter<kinds::Kind::Hmm>::coef_fields(const Spec& s) {
    return kinds::grid_coef_fields(s, numbered("state", s.model.as<options::Hmm>().k), s.features);
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::Hmm>::model_values(const Spec& s) {
    using kinds::Source;
    Values v;
    // Names come from the model's own list, so the fields follow its order; "state" alone is an
    // integer.
    for (const std::string& name : Hmm::output_names(s.model.as<options::Hmm>().k))
        v.add(name, head_word(name), name == "state" ? Source::Int32Value : Source::Value, s.features);
    // v.out is a member, which a plain return would copy.
    return std::move(v.out);
}

}  // namespace tamsel::grelt::kinds
