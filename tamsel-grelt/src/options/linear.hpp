/*
 * Declares a record for each learner kind, paired with a fields template that hands the name and
 * storage of its options to a visitor. Option groups shared between kinds are inherited as base
 * records and reach the visitor through codec::flatten, so they stand beside the record's own
 * options. An option added to a struct also needs a line in its fields, or the visitor never meets
 * it although operator== compares it.
 */
#pragma once
// Options of the linear-learner kinds: ew_ridge, lasso, huber, quantile, ftrl,
// sgd, pa, rls and ew_class. The reader fills no numeric default; an unset
// option takes its meaning when a model is built.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

using Numbers = std::vector<double>;
using NumberRows = std::vector<std::vector<double>>;
using Texts = std::vector<std::string>;

// The defaulted comparison covers the base records too, so two of these that differ only in
// cadence or window options are unequal. A ridge of 1.0 and a ridge of [1.0] also differ, because
// FloatList keeps its two alternatives apart.
struct EwRidge : SolveCadence, WindowOptions {
    TAMSEL_OPTION_RECORD(EwRidge);
    std::optional<FloatList> ridge;
    std::optional<std::vector<ColumnGroup>> feature_sets;
    // A plain bool cannot show whether false was given or the option was left out, unlike the
    // std::optional members.
    bool standardize = false;
    bool ridge_decay = false;
    std::optional<NumberRows> coef_prior;
    std::optional<double> session_shrink;
    std::optional<Span> long_halflife;
    std::optional<std::uint64_t> gram_block_rows;
    TargetGaps target_gaps = TargetGaps::OwnRows;
    bool operator==(const EwRidge&) const = default;
};
template <class V, codec::Self<EwRidge> R>
void fields(V& v, R& o) {
    v("ridge", o.ridge);
    v("feature_sets", o.feature_sets);
    v("standardize", o.standardize);
    v("ridge_decay", o.ridge_decay);
    v("coef_prior", o.coef_prior);
    v("session_shrink", o.session_shrink);
    v("long_halflife", o.long_halflife);
    // The visitor meets options in call order, not declaration order: the cadence group comes here
    // in the middle, though it is the first base.
    codec::flatten<SolveCadence>(v, o);
    v("gram_block_rows", o.gram_block_rows, codec::count);
    v("target_gaps", o.target_gaps);
    codec::flatten<WindowOptions>(v, o);
}

struct Lasso : SolveCadence, WindowOptions {
    TAMSEL_OPTION_RECORD(Lasso);
    // Held without std::optional because fields marks it required; a Lasso built in code starts
    // with an empty path.
    Numbers lasso_path;
    std::optional<double> l1_ratio;
    std::optional<Span> select_halflife;
    std::optional<std::uint32_t> max_cd_iters;
    std::optional<double> cd_tol;
    TargetGaps target_gaps = TargetGaps::OwnRows;
    bool operator==(const Lasso&) const = default;
};
template <class V, codec::Self<Lasso> R>
void fields(V& v, R& o) {
    v("lasso_path", o.lasso_path, codec::required);
    v("l1_ratio", o.l1_ratio);
    v("select_halflife", o.select_halflife);
    codec::flatten<SolveCadence>(v, o);
    v("max_cd_iters", o.max_cd_iters);
    v("cd_tol", o.cd_tol);
    v("target_gaps", o.target_gaps);
    codec::flatten<WindowOptions>(v, o);
}

struct Huber : SolveCadence {
    TAMSEL_OPTION_RECORD(Huber);
    std::optional<double> huber_delta;
    // One plain number here, where EwRidge takes a number or a list.
    std::optional<double> ridge;
    bool standardize = false;
    bool operator==(const Huber&) const = default;
};
template <class V, codec::Self<Huber> R>
void fields(V& v, R& o) {
    // JSON has no literal for infinity, so this option carries the inf_text mark; ridge below has
    // none.
    v("huber_delta", o.huber_delta, codec::inf_text);
    v("ridge", o.ridge);
    v("standardize", o.standardize);
    codec::flatten<SolveCadence>(v, o);
}

struct Quantile : SolveCadence {
    TAMSEL_OPTION_RECORD(Quantile);
    // The 0.0 is only a starting value. Reading requires the option, and code that builds the
    // record itself must set it, since nothing in the record marks it as unset.
    double quantile = 0.0;
    std::optional<double> ridge;
    bool standardize = false;
    std::optional<double> quantile_eps;
    bool operator==(const Quantile&) const = default;
};
template <class V, codec::Self<Quantile> R>
void fields(V& v, R& o) {
    v("quantile", o.quantile, codec::required);
    v("ridge", o.ridge);
    v("standardize", o.standardize);
    codec::flatten<SolveCadence>(v, o);
    v("quantile_eps", o.quantile_eps);
}

struct Ftrl {
    TAMSEL_OPTION_RECORD(Ftrl);
    std::optional<double> alpha;
    std::optional<double> beta;
    std::optional<double> l1;
    std::optional<double> l2;
    bool strict_binary = false;
    std::optional<std::string> loss;
    bool operator==(const Ftrl&) const = default;
};
template <class V, codec::Self<Ftrl> R>
void fields(V& v, R& o) {
    v("alpha", o.alpha);
    v("beta", o.beta);
    v("l1", o.l1);
    v("l2", o.l2);
    v("strict_binary", o.strict_binary);
    v("loss", o.loss);
}

struct Sgd : CoefBounds {
    TAMSEL_OPTION_RECORD(Sgd);
    // Kept as plain text, like schedule below, so the record itself holds any word without
    // checking it.
    std::optional<std::string> loss;
    std::optional<double> huber_delta;
    std::optional<double> quantile;
    std::optional<double> eps;
    std::optional<double> learning_rate;
    std::optional<std::string> schedule;
    std::optional<double> power;
    std::optional<double> l2;
    std::optional<double> clip_gradient;
    bool scale_features = false;
    bool operator==(const Sgd&) const = default;
};
template <class V, codec::Self<Sgd> R>
void fields(V& v, R& o) {
    v("loss", o.loss);
    v("huber_delta", o.huber_delta, codec::inf_text);
    v("quantile", o.quantile);
    v("eps", o.eps);
    v("learning_rate", o.learning_rate);
    v("schedule", o.schedule);
    v("power", o.power);
    v("l2", o.l2);
    v("clip_gradient", o.clip_gradient, codec::inf_text);
    v("scale_features", o.scale_features);
    codec::flatten<CoefBounds>(v, o);
}

struct Pa : CoefBounds {
    TAMSEL_OPTION_RECORD(Pa);
    std::optional<std::string> mode;
    std::optional<double> c;
    std::optional<double> eps;
    bool operator==(const Pa&) const = default;
};
template <class V, codec::Self<Pa> R>
void fields(V& v, R& o) {
    v("mode", o.mode);
    v("c", o.c, codec::inf_text);
    v("eps", o.eps);
    codec::flatten<CoefBounds>(v, o);
}

struct Rls {
    TAMSEL_OPTION_RECORD(Rls);
    std::optional<double> ridge;
    // Unset and an empty list of rows are two different states here, and they compare unequal.
    std::optional<NumberRows> coef_prior;
    bool operator==(const Rls&) const = default;
};
template <class V, codec::Self<Rls> R>
void fields(V& v, R& o) {
    v("ridge", o.ridge);
    v("coef_prior", o.coef_prior);
}

struct EwClass : WindowOptions {
    TAMSEL_OPTION_RECORD(EwClass);
    // This and precision_prior are the required options of the record. Their starting values,
    // empty and 0.0, look the same as given ones, so code that fills the record by hand must set
    // both.
    Texts classes;
    std::optional<std::string> covariance;
    double precision_prior = 0.0;
    bool operator==(const EwClass&) const = default;
};
template <class V, codec::Self<EwClass> R>
void fields(V& v, R& o) {
    v("classes", o.classes, codec::required);
    v("covariance", o.covariance);
    v("precision_prior", o.precision_prior, codec::required);
    codec::flatten<WindowOptions>(v, o);
}

}  // namespace tamsel::grelt::options
