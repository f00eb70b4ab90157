#pragma once
// Options of the state-space and change-point kinds: kalman, holt, seqtest,
// hmm and bocpd.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kinds.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

struct Kalman {
    static constexpr auto spec_kind = kinds::Kind::Kalman;
    ClockSpan coef_halflife;
    std::optional<std::vector<double>> q;
    std::optional<double> obs_var;
    std::optional<double> p0;
    bool share_p = false;
    std::optional<ClockSpan> revert_halflife;
    bool standardize = true;
    bool operator==(const Kalman&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("coef_halflife", o.coef_halflife, form::clock_span, form::required);
        v("q", o.q, form::list_of<form::InfNumber>);
        v("obs_var", o.obs_var, form::number);
        v("p0", o.p0, form::number);
        v("share_p", o.share_p, form::flag);
        v("revert_halflife", o.revert_halflife, form::clock_span);
        v("standardize", o.standardize, form::flag);
    }
};

struct Holt {
    static constexpr auto spec_kind = kinds::Kind::Holt;
    std::optional<Span> level_halflife;
    std::optional<Span> trend_halflife;
    bool operator==(const Holt&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("level_halflife", o.level_halflife, form::span);
        v("trend_halflife", o.trend_halflife, form::span);
    }
};

struct SeqTest {
    static constexpr auto spec_kind = kinds::Kind::SeqTest;
    std::optional<std::string> a;
    std::optional<std::string> b;
    std::optional<std::string> a_suffix;
    std::optional<std::string> b_suffix;
    bool operator==(const SeqTest&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("a", o.a, form::text);
        v("b", o.b, form::text);
        v("a_suffix", o.a_suffix, form::text);
        v("b_suffix", o.b_suffix, form::text);
    }
};

struct Hmm {
    static constexpr auto spec_kind = kinds::Kind::Hmm;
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
    std::optional<std::vector<std::vector<double>>> tvtp_coef;
    bool operator==(const Hmm&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("k", o.k, form::count, form::required);
        v("covariance", o.covariance, form::text);
        v("precision_prior", o.precision_prior, form::number, form::required);
        v("learn", o.learn, form::flag);
        v("transition_prior", o.transition_prior, form::number);
        v("transition", o.transition, form::list_of<form::Number>);
        v("means", o.means, form::list_of<form::Number>);
        v("covs", o.covs, form::list_of<form::Number>);
        v("warm_rows", o.warm_rows, form::count);
        v("seed_rule", o.seed_rule, form::text);
        v("seed", o.seed, form::seed);
        v("exog_tvtp", o.exog_tvtp, form::text);
        v("tvtp_coef", o.tvtp_coef, form::list_of<form::List<form::Number>>);
    }
};

struct Bocpd {
    static constexpr auto spec_kind = kinds::Kind::Bocpd;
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

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("hazard", o.hazard, form::number);
        v("hazard_col", o.hazard_col, form::text);
        v("emission", o.emission, form::text);
        v("prior_mean", o.prior_mean, form::list_of<form::Number>);
        v("prior_kappa", o.prior_kappa, form::number);
        v("prior_nu", o.prior_nu, form::number);
        v("prior_scale", o.prior_scale, form::list_of<form::Number>);
        v("robust_beta", o.robust_beta, form::number);
        v("prune_below", o.prune_below, form::number);
        v("max_run", o.max_run, form::count);
    }
};

}  // namespace tamsel::grelt::options
