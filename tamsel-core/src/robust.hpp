#pragma once
// The robust learner behind the `huber` and `quantile` kinds: one linear
// predictor per target, learned by an exponentially weighted, one-pass form
// of iteratively reweighted least squares. Per target it keeps the moments
// of the design rows, of a working response and their cross-moments; each
// row enters with a weight and a working response that the loss sets from
// the current prediction error and a running error scale. Coefficients come
// from a ridge-regularised solve of those moments on a cadence.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "core/ewcov.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/solve.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// Errors beyond delta error scales are down-weighted.
struct HuberLoss {
    static constexpr std::string_view codec_name = "Huber";
    double delta = 1.5;
    bool operator==(const HuberLoss&) const = default;
};

// The conditional quantile at level tau.
struct QuantileLoss {
    static constexpr std::string_view codec_name = "Quantile";
    double tau = 0.5;
    bool operator==(const QuantileLoss&) const = default;
};

// The loss; saved as {"huber": {"delta": x}} or {"quantile": {"tau": x}}.
struct RobustLoss {
    static constexpr std::string_view codec_name = "RobustLoss";
    using Huber = HuberLoss;
    using Quantile = QuantileLoss;
    std::variant<Huber, Quantile> value;
    bool operator==(const RobustLoss&) const = default;
};

template <class V, codec::Self<HuberLoss> R>
void fields(V& v, R& r) {
    v("delta", r.delta);
}

template <class V, codec::Self<QuantileLoss> R>
void fields(V& v, R& r) {
    v("tau", r.tau);
}

template <class V, codec::Self<RobustLoss> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, wire::names::robust_loss[0], e.value, codec::struct_variant,
      codec::spec_option("huber_delta"));
    v(std::in_place_index<1>, wire::names::robust_loss[1], e.value, codec::struct_variant, codec::spec_option("quantile"));
}

struct RobustCfg {
    static constexpr std::string_view codec_name = "RobustCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    RobustLoss loss;
    double ridge = 1e-6;
    bool standardize = false;
    double min_periods = 0.0;
    double solve_every = 0.0;
    std::uint32_t max_rows_between_solves = std::numeric_limits<std::uint32_t>::max();
    double quantile_eps = 0.001;  // floor of the quantile band, in error scales

    bool operator==(const RobustCfg&) const = default;

    std::optional<std::string> check() const;

    // Length of the design row and of every coefficient vector.
    std::size_t d() const { return n_features + (add_intercept ? 1 : 0); }
};

template <class V, codec::Self<RobustCfg> R>
void fields(V& v, R& r) {
    v("n_features", r.n_features, codec::derived_from("features"));
    v("n_targets", r.n_targets, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("loss", r.loss);
    v("ridge", r.ridge);
    v("standardize", r.standardize);
    v("min_periods", r.min_periods);
    v("solve_every", r.solve_every);
    v("max_rows_between_solves", r.max_rows_between_solves);
    v("quantile_eps", r.quantile_eps);
}

// What a robust model saves: exactly its persisted fields.
struct RobustState {
    static constexpr std::string_view codec_name = "Robust";
    Shared<RobustCfg> cfg;
    std::vector<EwCov> cov;                  // per target, the design rows it learned
    InlineList<double> wj;                   // per target, weight of the working response
    InlineList<double> wobs;                 // per target, weight of the rows it was present in
    std::vector<std::vector<double>> cross;  // per target, d covariances with the working response
    InlineList<double> ybar;                 // per target, mean of the working response (high part)
    InlineList<double> sig2;                 // per target, the error scale's square
    InlineList<double> wsig;                 // per target, the weight behind sig2
    double w_raw = 0.0;                      // decayed sum of every row weight
    std::optional<std::vector<std::vector<double>>> beta;  // per target, d values
    double clock_since_solve = 0.0;
    std::uint32_t rows_since_solve = 0;
    std::uint64_t solve_failures = 0;  // troubled and failed target solves
    InlineList<double> ybar_lo;        // low parts of ybar; any other length reads as zeros
};

template <class V, codec::Self<RobustState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    // The design rows' accumulators take no precision prior and keep no
    // runs, which no option of the kind sets.
    v("cov", r.cov, fixed_setting("precision_prior"), fixed_setting("window"),
      made_in(made::comoments_of_rows));
    // A target's weight is its accumulator's, decayed and added to alike.
    v("wj", r.wj, made_in(made::weight_of_rows), made_in([&r](const InlineList<double>& wj) {
          return made::target_weights_apart(wj, r.cov);
      }));
    v("wobs", r.wobs, made_in(made::weight_of_rows));
    v("cross", r.cross, made_in(made::finite));
    v("ybar", r.ybar, made_in(made::finite));
    v("sig2", r.sig2, made_in(made::squares));
    v("wsig", r.wsig, made_in(made::weight_of_rows));
    v("w_raw", r.w_raw, made_in(made::weight_of_rows));
    // A solve whose coefficients would not be finite keeps the ones held.
    v("beta", r.beta, made_in(made::finite));
    v("clock_since_solve", r.clock_since_solve, made_in(made::clock_of_rows));
    v("rows_since_solve", r.rows_since_solve);
    v("solve_failures", r.solve_failures);
    v("ybar_lo", r.ybar_lo, defaulted, made_in(made::finite));
}
// Its codec is compiled once, in robust.cpp.
void codec_outlined(std::type_identity<RobustState>);

class Robust : public RobustState {
public:
    using Cfg = RobustCfg;
    using SavedRecord = RobustState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Robust;

    Robust() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Robust(RobustCfg cfg);

    // Scores x with the coefficients of the last solve, then learns the row
    // and solves when the cadence says so.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                      double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;
    // Every target's coefficients from its moments.
    void solve();

    double n_eff() const { return w_raw; }
    bool target_weights(std::vector<double>& out) const {
        out.assign(wobs.begin(), wobs.end());
        return true;
    }
    bool coef(CoefWriter& out) const { return out.add_rows(beta); }
    std::size_t row_width() const { return cfg->n_targets; }

    const RobustState& saved() const noexcept { return *this; }
    static Robust restore_record(RobustState saved);
    template <class ModelState>
    static Robust restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Robust(RobustState saved) : RobustState(std::move(saved)) {}

    // A row's step's and a solve's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();

    void size_buffers();
    void solve(Scratch& wk);
    // Target t's mean of the working response grows by g.
    void add_to_mean(std::size_t t, double g);
    // Learns the row into target t with working response z and weight ω;
    // false, and nothing learned, where a mean or cross-moment would not
    // stay a number.
    bool learn_moments(Scratch& wk, std::size_t t, double wj_decayed, double z, double omega);
    // Quantile loss outside the band: a step of the mean and the
    // cross-moments by the loss's slope, the accumulator only decaying;
    // false, and nothing changed, where the step would carry the row's
    // prediction past its target y = p + r.
    bool step_out_of_band(Scratch& wk, std::size_t t, double a, double wj_decayed, double r, double step);
    // One target's system from its moments; false when it fails to solve.
    bool solve_target(Scratch& wk, std::size_t t, std::vector<double>& coef);

    // Target t's factor of its features' co-moments (factor_features in
    // robust.cpp), made again where a row learned since changed them.
    const double* features_factor(std::size_t t);
    // One target's share of ldl_.
    inline std::size_t factor_size() const;

    mutable InlineList<double> out_;  // the row's predictions
    // Quantile loss: per target, the factor of its features' co-moments (a
    // packed lower triangle) and 1 where it is that of the co-moments as
    // they stand. What the co-moments make, so never saved: a restore
    // starts it stale.
    std::vector<double> ldl_;
};

static_assert(LiveModel<Robust>);
static_assert(HasCoef<Robust> && HasTargetWeights<Robust> && CountsSolveFailures<Robust>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Robust> {
    using type = Robust;
};

}  // namespace tamsel
