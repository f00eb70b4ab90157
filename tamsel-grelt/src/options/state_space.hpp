/*
 * Holds the decoded options of each kind as plain values, each record paired with a fields
 * function that hands a visitor the members one by one, with their keys and flags. The visitor
 * does the work and meets the options in the order listed. Nothing here checks ranges or how
 * options combine, so a record can hold settings that contradict each other.
 */
#pragma once
// Options of the state-space and change-point kinds: kalman, holt, seqtest,
// hmm and bocpd.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct Kalman {
    TAMSEL_OPTION_RECORD(Kalman);
    ClockSpan coef_halflife;
    std::optional<std::vector<double>> q;
    std::optional<double> obs_var;
    std::optional<double> p0;
    // A plain member keeps its initialiser when the visitor leaves it alone, so an omitted share_p
    // and an explicit false look the same. The optional members do keep that difference.
    bool share_p = false;
    std::optional<ClockSpan> revert_halflife;
    bool standardize = true;
    // Compares member by member, so an unset p0 differs from any set one, and a record holding a
    // NaN is not equal even to itself.
    bool operator==(const Kalman&) const = default;
};
template <class V, codec::Self<Kalman> R>
void fields(V& v, R& o) {
    v("coef_halflife", o.coef_halflife, codec::required);
    // Only q carries inf_text; obs_var and p0 are doubles too but are passed without it.
    v("q", o.q, codec::inf_text);
    v("obs_var", o.obs_var);
    v("p0", o.p0);
    v("share_p", o.share_p);
    v("revert_halflife", o.revert_halflife);
    v("standardize", o.standardize);
}

struct Holt {
    TAMSEL_OPTION_RECORD(Holt);
    std::optional<Span> level_halflife;
    std::optional<Span> trend_halflife;
    bool operator==(const Holt&) const = default;
};
template <class V, codec::Self<Holt> R>
void fields(V& v, R& o) {
    v("level_halflife", o.level_halflife);
    v("trend_halflife", o.trend_halflife);
}

struct SeqTest {
    TAMSEL_OPTION_RECORD(SeqTest);
    // Four independent optionals: an empty string is a set value, distinct from an unset one.
    std::optional<std::string> a;
    std::optional<std::string> b;
    std::optional<std::string> a_suffix;
    std::optional<std::string> b_suffix;
    bool operator==(const SeqTest&) const = default;
};
template <class V, codec::Self<SeqTest> R>
void fields(V& v, R& o) {
    v("a", o.a);
    v("b", o.b);
    v("a_suffix", o.a_suffix);
    v("b_suffix", o.b_suffix);
}

struct Hmm {
    TAMSEL_OPTION_RECORD(Hmm);
    // The zero is only a starting value, since fields marks k as required; the same holds for
    // precision_prior.
    std::uint64_t k = 0;
    std::optional<std::string> covariance;
    double precision_prior = 0.0;
    std::optional<bool> learn;
    std::optional<double> transition_prior;
    std::optional<std::vector<double>> transition;
    std::optional<std::vector<double>> means;
    std::optional<std::vector<double>> covs;
    std::optional<std::uint64_t> warm_rows;
    std::optional<std::string> seed_rule;
    std::optional<std::uint64_t> seed;
    std::optional<std::string> exog_tvtp;
    // Rows may differ in length, and nothing here ties their number to k.
    std::optional<std::vector<std::vector<double>>> tvtp_coef;
    bool operator==(const Hmm&) const = default;
};
template <class V, codec::Self<Hmm> R>
void fields(V& v, R& o) {
    // k and warm_rows are tagged as counts, while seed, also 64-bit unsigned, is not.
    v("k", o.k, codec::count, codec::required);
    v("covariance", o.covariance);
    v("precision_prior", o.precision_prior, codec::required);
    v("learn", o.learn);
    v("transition_prior", o.transition_prior);
    v("transition", o.transition);
    v("means", o.means);
    v("covs", o.covs);
    v("warm_rows", o.warm_rows, codec::count);
    v("seed_rule", o.seed_rule);
    v("seed", o.seed);
    v("exog_tvtp", o.exog_tvtp);
    v("tvtp_coef", o.tvtp_coef);
}

struct Bocpd {
    TAMSEL_OPTION_RECORD(Bocpd);
    // hazard and hazard_col can both be set, or neither; the record doesn't choose between them.
    std::optional<double> hazard;
    std::optional<std::string> hazard_col;
    std::optional<std::string> emission;
    std::optional<std::vector<double>> prior_mean;
    std::optional<double> prior_kappa;
    std::optional<double> prior_nu;
    std::optional<std::vector<double>> prior_scale;
    std::optional<double> robust_beta;
    std::optional<double> prune_below;
    std::optional<std::uint64_t> max_run;
    bool operator==(const Bocpd&) const = default;
};
template <class V, codec::Self<Bocpd> R>
void fields(V& v, R& o) {
    v("hazard", o.hazard);
    v("hazard_col", o.hazard_col);
    v("emission", o.emission);
    v("prior_mean", o.prior_mean);
    v("prior_kappa", o.prior_kappa);
    v("prior_nu", o.prior_nu);
    v("prior_scale", o.prior_scale);
    v("robust_beta", o.robust_beta);
    v("prune_below", o.prune_below);
    v("max_run", o.max_run, codec::count);
}

}  // namespace tamsel::grelt::options
