/*
 * Turns a spec's option record into the configuration of a corrchange, hmm, deco, rcov or bocpd
 * model. Each kind's reader takes its options through options_of, which throws Refusal for a spec
 * of another kind, then turns choice words into enums with option_word and copies or defaults the
 * rest. The checks run in statement order and stop at the first failure, so moving one changes
 * which message a spec with several bad options gets. The functions share no state; deco_options
 * calls deco_block_features once per block.
 */
#include "grelt/stream/kind_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::stream {

namespace {

using text::quoted;
using M = ModelKind;

// The options of a spec of kind K, or the refusal a caller that passes a
// spec of another kind gets.
template <class K>
const K& options_of(const Spec& s, const char* refusal) {
    if (!s.model.is<K>()) throw Refusal(refusal);
    return s.model.as<K>();
}

}  // namespace

CorrChangeCfg corrchange_kind(const Spec& s) {
    const auto& o = options_of<M::CorrChange>(s, "not a corrchange spec");
    CorrChangeCfg cfg;
    // An absent word gives Monitor. A given word is turned into its position in the table and that
    // number is cast to the enum, so table and enumerators must keep the same order.
    cfg.kind = option_word(o.kind, CorrChangeKind::Monitor, words::corrchange_kind,
                       "unknown corrchange kind {}; expected \"monitor\" or \"window\"");
    // Comes after the kind because the message looks up the kind's word in the table; with no kind
    // given it quotes the word at Monitor's position.
    if (!o.span_rows)
        throw Refusal(fmt::format(
            "corrchange: kind = {} needs `span_rows`, the rows per comparison block",
            quoted(words::corrchange_kind[static_cast<std::size_t>(cfg.kind)])));
    cfg.span_rows = *o.span_rows;
    cfg.norm = option_word(o.norm, ChangeNorm::L1, words::change_norm,
                       "unknown corrchange norm {}; expected \"l1\" or \"linf\"");
    cfg.n_features = s.features.size();
    cfg.alpha = o.alpha.value_or(0.05);
    cfg.alpha_adjust = o.alpha_adjust.value_or("bonferroni");
    cfg.bandwidth = o.bandwidth;
    cfg.crit = o.crit;
    cfg.n_perm = o.n_perm.value_or(200);
    cfg.permute_every = o.permute_every.value_or(50);
    cfg.perm_block = o.perm_block.value_or(1);
    cfg.seed = o.seed.value_or(0);
    cfg.scalar = o.scalar.value_or(false);
    cfg.reset = o.reset.value_or(false);
    return cfg;
}

HmmCfg hmm_options(const Spec& s) {
    const auto& o = options_of<M::Hmm>(s, "not an hmm spec");
    HmmCfg cfg;
    // The two options must come together: this catches coefficients without a column, the next
    // test a column without coefficients.
    if (o.tvtp_coef && !o.exog_tvtp)
        throw Refusal("hmm tvtp_coef needs exog_tvtp (the column it reads)");
    if (o.exog_tvtp) {
        // Absence is tested first because size() reads through the optional. A list of one or
        // three matrices is refused, so the two index reads below stay in range.
        if (!o.tvtp_coef || o.tvtp_coef->size() != 2)
            throw Refusal(
                "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major");
        cfg.tvtp.emplace((*o.tvtp_coef)[0], (*o.tvtp_coef)[1]);
    }
    if (o.covariance) cfg.covariance = parse_covariance(*o.covariance);
    cfg.seed_rule = option_word(o.seed_rule, SeedRule::Lloyd, words::seed_rule,
                            "unknown hmm seed_rule {}; expected first, farthest, kmeanspp or lloyd");
    cfg.n_features = s.features.size();
    cfg.k = o.k;
    cfg.precision_prior = o.precision_prior;
    cfg.min_periods = spec::min_periods_floor(s);
    cfg.learn = o.learn.value_or(true);
    cfg.transition_prior = o.transition_prior.value_or(1.0);
    cfg.transition = o.transition;
    cfg.means = o.means;
    cfg.covs = o.covs;
    cfg.warm_rows = o.warm_rows.value_or(50);
    cfg.seed = o.seed.value_or(0);
    return cfg;
}

std::vector<std::uint64_t> deco_block_features(const Spec& s, const ColumnGroup& block) {
    std::vector<std::uint64_t> out;
    out.reserve(block.columns.size());
    for (const std::string& c : block.columns) {
        // Takes the first match, so the offset from begin() is the column's position: features a,
        // b, c and a block of c, a give 2, 0.
        const auto at = std::find(s.features.begin(), s.features.end(), c);
        if (at == s.features.end())
            throw Refusal(fmt::format("deco block {} names {}, which is not a feature",
                                      quoted(block.name), quoted(c)));
        out.push_back(static_cast<std::uint64_t>(at - s.features.begin()));
    }
    return out;
}

// The two texts with a run of 18 blanks mid-sentence are the ones users have
// always been shown; they are kept byte for byte.
DecoCfg deco_options(const Spec& s) {
    const auto& o = options_of<M::Deco>(s, "not a deco spec");
    DecoCfg cfg;
    cfg.dynamics = option_word(o.dynamics, DecoDynamics::Ew, words::deco_dynamics,
                           "unknown deco dynamics {}; expected \"ew\" or \"linear\"");
    if (o.blocks) {
        // An absent list skips this branch altogether; a list that is present but empty is
        // refused.
        if (o.blocks->empty())
            throw Refusal(
                "deco blocks is empty; leave it out for the unblocked equicorrelation, or name"
                "                  at least one block");
        cfg.blocks.reserve(o.blocks->size());
        // All blocks are resolved before names are compared, so an unknown column in a later block
        // is reported ahead of a repeated name.
        for (const ColumnGroup& b : *o.blocks) cfg.blocks.push_back(deco_block_features(s, b));
        // The set holds views of the names inside the options, which outlive it; insert gives
        // false in second when the name is already there.
        std::unordered_set<std::string_view> names;
        for (const ColumnGroup& b : *o.blocks)
            if (!names.insert(b.name).second)
                throw Refusal(fmt::format(
                    "deco block {} is named twice; block names are the output labels, so they"
                    "                  have to be distinct",
                    quoted(b.name)));
    }
    cfg.n_features = s.features.size();
    cfg.alpha = o.alpha;
    cfg.beta = o.beta;
    cfg.min_periods = spec::min_periods_floor(s);
    return cfg;
}

RcovCfg rcov_kind(const Spec& s) {
    const auto& o = options_of<M::Rcov>(s, "not an rcov spec");
    RcovCfg cfg;
    cfg.kind = option_word(o.kind, RcovKind::Kernel, words::rcov_kind,
                       "unknown rcov kind {}; expected \"kernel\", \"preavg\" or \"plain\"");
    cfg.kernel = o.kernel.value_or("parzen");
    cfg.n_features = s.features.size();
    // The four options from here to preavg_rows get no default and are handed on as given.
    cfg.bandwidth = o.bandwidth;
    cfg.block_rows = o.block_rows;
    cfg.max_bandwidth = o.max_bandwidth;
    cfg.preavg_rows = o.preavg_rows;
    cfg.jitter = o.jitter.value_or(2);
    cfg.theta = o.theta.value_or(1.0);
    cfg.noise_stride = o.noise_stride.value_or(1);
    cfg.iv_stride = o.iv_stride.value_or(20);
    cfg.psd = o.psd.value_or(true);
    return cfg;
}

BocpdCfg bocpd_emission(const Spec& s) {
    const auto& o = options_of<M::Bocpd>(s, "not a bocpd spec");
    BocpdCfg cfg;
    cfg.emission = option_word(o.emission, BocpdEmission::Diag, words::bocpd_emission,
                           "unknown bocpd emission {}; expected \"gaussian\", \"diag\" or \"robust\"");
    // Needs the emission set above: an absent robust_beta becomes 0.1 for Robust and 0.0
    // otherwise, while a given value is kept under any emission.
    cfg.robust_beta = o.robust_beta.value_or(cfg.emission == BocpdEmission::Robust ? 0.1 : 0.0);
    cfg.n_features = s.features.size();
    cfg.hazard = o.hazard.value_or(250.0);
    // Records only that a hazard column was named; hazard above still gets its number, 250 when
    // absent.
    cfg.hazard_from_row = o.hazard_col.has_value();
    cfg.prior_mean = o.prior_mean;
    cfg.prior_scale = o.prior_scale;
    cfg.prior_kappa = o.prior_kappa.value_or(1.0);
    cfg.prior_nu = o.prior_nu;
    cfg.prune_below = o.prune_below.value_or(1e-6);
    cfg.max_run = o.max_run.value_or(10000);
    cfg.min_periods = spec::min_periods_floor(s);
    return cfg;
}

}  // namespace tamsel::grelt::stream
