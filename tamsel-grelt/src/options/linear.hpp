#pragma once
// Options of the linear-learner kinds: ew_ridge, lasso, huber, quantile, ftrl,
// sgd, pa, rls and ew_class. The reader fills no numeric default; an unset
// option takes its meaning when a model is built.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kinds.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

using Numbers = std::vector<double>;
using NumberRows = std::vector<std::vector<double>>;
using Texts = std::vector<std::string>;

struct EwRidge {
    static constexpr auto spec_kind = kinds::Kind::EwRidge;
    std::optional<FloatList> ridge;
    std::optional<std::vector<ColumnGroup>> feature_sets;
    bool standardize = false;
    bool ridge_decay = false;
    std::optional<NumberRows> coef_prior;
    std::optional<double> session_shrink;
    std::optional<Span> long_halflife;
    std::optional<Span> solve_every;
    std::optional<std::uint32_t> max_rows_between_solves;
    std::optional<std::uint64_t> gram_block_rows;
    TargetGaps target_gaps = TargetGaps::own_rows;
    std::optional<Span> window;
    std::optional<std::uint64_t> window_every;
    std::optional<WindowBudget> window_budget;
    bool operator==(const EwRidge&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("ridge", o.ridge, form::float_list);
        v("feature_sets", o.feature_sets, form::list_of<form::ColumnGroupForm>);
        v("standardize", o.standardize, form::flag);
        v("ridge_decay", o.ridge_decay, form::flag);
        v("coef_prior", o.coef_prior, form::list_of<form::List<form::Number>>);
        v("session_shrink", o.session_shrink, form::number);
        v("long_halflife", o.long_halflife, form::span);
        v("solve_every", o.solve_every, form::span);
        v("max_rows_between_solves", o.max_rows_between_solves, form::count32);
        v("gram_block_rows", o.gram_block_rows, form::count);
        v("target_gaps", o.target_gaps, form::target_gaps);
        v("window", o.window, form::span);
        v("window_every", o.window_every, form::count);
        v("window_budget", o.window_budget, form::window_budget);
    }
};

struct Lasso {
    static constexpr auto spec_kind = kinds::Kind::Lasso;
    Numbers lasso_path;
    std::optional<double> l1_ratio;
    std::optional<Span> select_halflife;
    std::optional<Span> solve_every;
    std::optional<std::uint32_t> max_rows_between_solves;
    std::optional<std::uint32_t> max_cd_iters;
    std::optional<double> cd_tol;
    TargetGaps target_gaps = TargetGaps::own_rows;
    std::optional<Span> window;
    std::optional<std::uint64_t> window_every;
    std::optional<WindowBudget> window_budget;
    bool operator==(const Lasso&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("lasso_path", o.lasso_path, form::list_of<form::Number>, form::required);
        v("l1_ratio", o.l1_ratio, form::number);
        v("select_halflife", o.select_halflife, form::span);
        v("solve_every", o.solve_every, form::span);
        v("max_rows_between_solves", o.max_rows_between_solves, form::count32);
        v("max_cd_iters", o.max_cd_iters, form::count32);
        v("cd_tol", o.cd_tol, form::number);
        v("target_gaps", o.target_gaps, form::target_gaps);
        v("window", o.window, form::span);
        v("window_every", o.window_every, form::count);
        v("window_budget", o.window_budget, form::window_budget);
    }
};

struct Huber {
    static constexpr auto spec_kind = kinds::Kind::Huber;
    std::optional<double> huber_delta;
    std::optional<double> ridge;
    bool standardize = false;
    std::optional<Span> solve_every;
    std::optional<std::uint32_t> max_rows_between_solves;
    bool operator==(const Huber&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("huber_delta", o.huber_delta, form::inf_number);
        v("ridge", o.ridge, form::number);
        v("standardize", o.standardize, form::flag);
        v("solve_every", o.solve_every, form::span);
        v("max_rows_between_solves", o.max_rows_between_solves, form::count32);
    }
};

struct Quantile {
    static constexpr auto spec_kind = kinds::Kind::Quantile;
    double quantile = 0.0;
    std::optional<double> ridge;
    bool standardize = false;
    std::optional<Span> solve_every;
    std::optional<std::uint32_t> max_rows_between_solves;
    std::optional<double> quantile_eps;
    bool operator==(const Quantile&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("quantile", o.quantile, form::number, form::required);
        v("ridge", o.ridge, form::number);
        v("standardize", o.standardize, form::flag);
        v("solve_every", o.solve_every, form::span);
        v("max_rows_between_solves", o.max_rows_between_solves, form::count32);
        v("quantile_eps", o.quantile_eps, form::number);
    }
};

struct Ftrl {
    static constexpr auto spec_kind = kinds::Kind::Ftrl;
    std::optional<double> alpha;
    std::optional<double> beta;
    std::optional<double> l1;
    std::optional<double> l2;
    bool strict_binary = false;
    std::optional<std::string> loss;
    bool operator==(const Ftrl&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("alpha", o.alpha, form::number);
        v("beta", o.beta, form::number);
        v("l1", o.l1, form::number);
        v("l2", o.l2, form::number);
        v("strict_binary", o.strict_binary, form::flag);
        v("loss", o.loss, form::text);
    }
};

struct Sgd {
    static constexpr auto spec_kind = kinds::Kind::Sgd;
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
    std::optional<FloatList> coef_min;
    std::optional<FloatList> coef_max;
    std::optional<double> coef_sum;
    bool operator==(const Sgd&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("loss", o.loss, form::text);
        v("huber_delta", o.huber_delta, form::inf_number);
        v("quantile", o.quantile, form::number);
        v("eps", o.eps, form::number);
        v("learning_rate", o.learning_rate, form::number);
        v("schedule", o.schedule, form::text);
        v("power", o.power, form::number);
        v("l2", o.l2, form::number);
        v("clip_gradient", o.clip_gradient, form::inf_number);
        v("scale_features", o.scale_features, form::flag);
        v("coef_min", o.coef_min, form::float_list);
        v("coef_max", o.coef_max, form::float_list);
        v("coef_sum", o.coef_sum, form::number);
    }
};

struct Pa {
    static constexpr auto spec_kind = kinds::Kind::Pa;
    std::optional<std::string> mode;
    std::optional<double> c;
    std::optional<double> eps;
    std::optional<FloatList> coef_min;
    std::optional<FloatList> coef_max;
    std::optional<double> coef_sum;
    bool operator==(const Pa&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("mode", o.mode, form::text);
        v("c", o.c, form::inf_number);
        v("eps", o.eps, form::number);
        v("coef_min", o.coef_min, form::float_list);
        v("coef_max", o.coef_max, form::float_list);
        v("coef_sum", o.coef_sum, form::number);
    }
};

struct Rls {
    static constexpr auto spec_kind = kinds::Kind::Rls;
    std::optional<double> ridge;
    std::optional<NumberRows> coef_prior;
    bool operator==(const Rls&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("ridge", o.ridge, form::number);
        v("coef_prior", o.coef_prior, form::list_of<form::List<form::Number>>);
    }
};

struct EwClass {
    static constexpr auto spec_kind = kinds::Kind::EwClass;
    Texts classes;
    std::optional<std::string> covariance;
    double precision_prior = 0.0;
    std::optional<Span> window;
    std::optional<std::uint64_t> window_every;
    std::optional<WindowBudget> window_budget;
    bool operator==(const EwClass&) const = default;

    template <class V, class O>
    static void declare(V& v, O& o) {
        v("classes", o.classes, form::list_of<form::Text>, form::required);
        v("covariance", o.covariance, form::text);
        v("precision_prior", o.precision_prior, form::number, form::required);
        v("window", o.window, form::span);
        v("window_every", o.window_every, form::count);
        v("window_budget", o.window_budget, form::window_budget);
    }
};

}  // namespace tamsel::grelt::options
