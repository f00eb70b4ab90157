#pragma once
// The `sgd` model: a linear or generalised linear model per target that
// takes one stochastic-gradient step per learned row, under one of six
// losses and three step-size schedules, with an L2 penalty on the feature
// coefficients, per-coordinate gradient clipping, optional feature
// standardisation by an exponentially weighted scaler, and optional
// coefficient bounds and sum. The AdaGrad sums, the scaler and the held
// weight decay; the coefficients do not.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/constraint.hpp"
#include "core/decay.hpp"
#include "core/ewdiag.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// The losses by name, in saved order.
enum class SgdLossKind : std::uint8_t { Squared, Huber, Quantile, EpsilonInsensitive, Poisson, Logistic };

// The loss, with its parameter where it has one; variants in saved order.
struct SgdLoss {
    static constexpr std::string_view codec_name = "SgdLoss";
    struct Squared : codec::Unit {
        bool operator==(const Squared&) const = default;
    };
    struct Huber {
        static constexpr std::string_view codec_name = "Huber";
        double delta = 1.0;
        bool operator==(const Huber&) const = default;
    };
    struct Quantile {
        static constexpr std::string_view codec_name = "Quantile";
        double tau = 0.5;
        bool operator==(const Quantile&) const = default;
    };
    struct EpsilonInsensitive {
        static constexpr std::string_view codec_name = "EpsilonInsensitive";
        double eps = 0.1;
        bool operator==(const EpsilonInsensitive&) const = default;
    };
    struct Poisson : codec::Unit {
        bool operator==(const Poisson&) const = default;
    };
    struct Logistic : codec::Unit {
        bool operator==(const Logistic&) const = default;
    };
    std::variant<Squared, Huber, Quantile, EpsilonInsensitive, Poisson, Logistic> value;
    bool operator==(const SgdLoss&) const = default;

    // The loss a kind names, its parameter at its default.
    static SgdLoss of(SgdLossKind kind);
    SgdLossKind kind() const { return static_cast<SgdLossKind>(value.index()); }
};
static_assert(std::variant_size_v<decltype(SgdLoss::value)> == wire::names::sgd_loss.size());

template <class V, codec::Self<SgdLoss> E>
void variants(V& v, E& e) {
    using codec::struct_variant;
    constexpr const auto& names = wire::names::sgd_loss;
    v(std::in_place_index<0>, names[0], e.value);
    v(std::in_place_index<1>, names[1], e.value, struct_variant);
    v(std::in_place_index<2>, names[2], e.value, struct_variant);
    v(std::in_place_index<3>, names[3], e.value, struct_variant);
    v(std::in_place_index<4>, names[4], e.value);
    v(std::in_place_index<5>, names[5], e.value);
}
template <class V, codec::Self<SgdLoss::Huber> R>
void fields(V& v, R& r) {
    v("delta", r.delta);
}
template <class V, codec::Self<SgdLoss::Quantile> R>
void fields(V& v, R& r) {
    v("tau", r.tau);
}
template <class V, codec::Self<SgdLoss::EpsilonInsensitive> R>
void fields(V& v, R& r) {
    v("eps", r.eps);
}

// The schedules by name, in saved order.
enum class LearningRateKind : std::uint8_t { Constant, InvScaling, AdaGrad };

// The step-size schedule; variants in saved order.
struct LearningRate {
    static constexpr std::string_view codec_name = "LearningRate";
    struct Constant : codec::Unit {
        bool operator==(const Constant&) const = default;
    };
    struct InvScaling {
        static constexpr std::string_view codec_name = "InvScaling";
        double power = 0.5;
        bool operator==(const InvScaling&) const = default;
    };
    struct AdaGrad : codec::Unit {
        bool operator==(const AdaGrad&) const = default;
    };
    std::variant<Constant, InvScaling, AdaGrad> value;
    bool operator==(const LearningRate&) const = default;

    // The schedule a kind names, its parameter at its default.
    static LearningRate of(LearningRateKind kind);
};
static_assert(std::variant_size_v<decltype(LearningRate::value)> == wire::names::learning_rate.size());

template <class V, codec::Self<LearningRate> E>
void variants(V& v, E& e) {
    constexpr const auto& names = wire::names::learning_rate;
    v(std::in_place_index<0>, names[0], e.value);
    v(std::in_place_index<1>, names[1], e.value, codec::struct_variant);
    v(std::in_place_index<2>, names[2], e.value);
}
template <class V, codec::Self<LearningRate::InvScaling> R>
void fields(V& v, R& r) {
    v("power", r.power);
}

struct SgdCfg {
    static constexpr std::string_view codec_name = "SgdCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    SgdLoss loss;
    double learning_rate = 0.01;
    LearningRate schedule;
    double l2 = 0.0;
    double min_periods = 0.0;
    bool scale_features = false;
    double clip_gradient = 1000.0;  // +inf: no clipping
    Boxed<Constraint> constraint;  // boxed: most models bound no coefficient

    bool operator==(const SgdCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;

    // Length of every coefficient list: the intercept first, when there is one.
    std::size_t d() const { return n_features + (add_intercept ? 1 : 0); }
    bool ada_grad() const { return std::holds_alternative<LearningRate::AdaGrad>(schedule.value); }
};

template <class V, codec::Self<SgdCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("n_targets", r.n_targets, count, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("loss", r.loss);
    v("learning_rate", r.learning_rate);
    v("schedule", r.schedule);
    v("l2", r.l2);
    v("min_periods", r.min_periods);
    v("scale_features", r.scale_features, defaulted);
    v("clip_gradient", r.clip_gradient, tagged);
    v("constraint", r.constraint, defaulted, derived_from("coef_min, coef_max and coef_sum"));
}

// What an sgd model saves: exactly its persisted fields, under the record
// name "SgdV3".
struct SgdV3 {
    static constexpr std::string_view codec_name = "SgdV3";
    Shared<SgdCfg> cfg;
    Boxed<EwDiag> scaler;                     // over d columns, exactly when scale_features
    std::vector<std::vector<double>> beta;    // per target, d values; scaled units with a scaler
    std::vector<std::vector<double>> g2;      // AdaGrad sums: like beta under ada_grad, else none
    double w_sum = 0.0;                       // decayed sum of the row weights
};

template <class V, codec::Self<SgdV3> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("scaler", r.scaler, defaulted);
    v("beta", r.beta, made_in(made::finite));
    v("g2", r.g2, made_in(made::squares));
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
}
// Its codec is compiled once, in sgd.cpp.
void codec_outlined(std::type_identity<SgdV3>);

namespace sgd {
// Whether a saved record's parts agree with each other and its
// configuration: the first disagreement's message ("sgd: ..."), or none.
std::optional<std::string> state_mismatch(const SgdV3& s);
}  // namespace sgd

// A record read back is refused (Refusal) with the first disagreement.
void after_read(SgdV3& s);

// The live model: its saved record, and beside it the working storage that
// is rebuilt after a restore.
class Sgd : public SgdV3 {
public:
    using Cfg = SgdCfg;
    using SavedRecord = SgdV3;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Sgd;

    Sgd() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Sgd(SgdCfg cfg);

    // Scores the row with the coefficients before it, then takes one step
    // per target whose value is usable.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores the row; the targets play no part.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    std::size_t row_width() const { return cfg->n_targets; }
    // The coefficients in raw feature units, intercept first.
    bool coef(CoefWriter& out) const;

    const SgdV3& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static Sgd restore_record(SgdV3 saved);
    template <class ModelState>
    static Sgd restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

    // η = (coefficient 0 when l = 1) + Σ coefficient[l + i] × row[i], over
    // as many entries as both lists have.
    static double linear_predictor(std::span<const double> coef, std::size_t l, std::span<const double> row);

private:
    explicit Sgd(SgdV3 saved) : SgdV3(std::move(saved)) {}

    void ensure_workspace();
    // The feature columns of x standardised by the scaler's statistics as
    // they would be after taking x with weight 1 (the scaler unchanged), into
    // out[l..]; out[0] is 1 with an intercept.
    void standardize(std::span<const double> x, double factor, std::vector<double>& out) const;
    // The feature part of each target's coefficients onto the constraint.
    void project(std::size_t k, const std::vector<double>* scales);

    // Working storage, never saved; a step's rows are the thread's (see the
    // definition).
    struct Scratch;
    static Scratch& scratch();
    Boxed<ConstraintScratch> constraint_scratch_;  // made only with a constraint
    mutable InlineList<double> out_;
};

static_assert(LiveModel<Sgd>);
static_assert(HasCoef<Sgd>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Sgd> {
    using type = Sgd;
};

}  // namespace tamsel
