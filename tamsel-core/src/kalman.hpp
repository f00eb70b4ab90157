#pragma once
// The `kalman` model: linear regression of every target on the features
// whose coefficients drift as random walks (optionally pulled back toward
// zero), tracked row by row by a Kalman filter. The features can be
// standardised on the fly by a weighted mean and variance scaler, and each
// target's observation noise is fixed or learned from its own one-step-ahead
// errors.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "core/ewdiag.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"

namespace tamsel {

struct KalmanCfg {
    static constexpr std::string_view codec_name = "KalmanCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;
    static constexpr double kInf = std::numeric_limits<double>::infinity();

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{kInf};
    std::vector<double> halflife = {kInf};        // per coordinate, or one for all
    std::optional<std::vector<double>> q;         // process noise per clock unit; replaces halflife
    std::optional<double> obs_var;                // fixed observation variance; learned when absent
    double p0 = 1.0;
    bool share_p = false;                         // one covariance matrix for every target
    double min_periods = 0.0;
    std::vector<double> revert_halflife = {kInf};  // per coordinate, or one for all
    bool standardize = true;

    bool operator==(const KalmanCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;

    // Coordinates of the design vector: the features, after the constant 1
    // when there is an intercept.
    std::size_t dim() const { return n_features + (add_intercept ? 1 : 0); }
};

template <class V, codec::Self<KalmanCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, codec::derived_from("features"));
    v("n_targets", r.n_targets, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("halflife", r.halflife, tagged, spec_option("coef_halflife"));
    v("q", r.q);
    v("obs_var", r.obs_var);
    v("p0", r.p0);
    v("share_p", r.share_p);
    v("min_periods", r.min_periods);
    v("revert_halflife", r.revert_halflife, tagged, defaulted);
    v("standardize", r.standardize, defaulted);
}

// What a kalman model saves: exactly its persisted fields.
struct KalmanState {
    static constexpr std::string_view codec_name = "KalmanV3";
    Shared<KalmanCfg> cfg;
    EwDiag stats;                           // the design coordinates' means and variances
    std::vector<std::vector<double>> beta;  // per target, dim() coefficients
    std::vector<std::vector<double>> p;     // dim() x dim() row-major: one, or one per target
    InlineList<double> sig2;                // per target: learned observation variance
    InlineList<double> wsig;                // per target: the weight behind sig2
    InlineList<double> wj;                  // per target: decayed weight of its learned rows
};

template <class V, codec::Self<KalmanState> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("cfg", r.cfg);
    v("stats", r.stats);
    v("beta", r.beta, made_in(made::finite));
    // Every step changes p[i][j] and p[j][i] by one product: it stays
    // symmetric bit for bit, and an asymmetric p biases every later gain.
    v("p", r.p, made_in(made::finite), made_in(made::symmetric));
    v("sig2", r.sig2, made_in(made::squares));
    v("wsig", r.wsig, made_in(made::weight_of_rows));
    v("wj", r.wj, made_in(made::weight_of_rows));
}
// Its codec is compiled once, in kalman.cpp.
void codec_outlined(std::type_identity<KalmanState>);

// A record read back must fit its configuration: a scaler over the design
// dimension, a coefficient list per target of that length, one covariance
// matrix (shared) or one per target, and one weight per target; refused with
// "kalman: state has the wrong shape".
void after_read(KalmanState& s);

// The live model: its saved record, and beside it the row's predictions; a
// step's working lists are the thread's.
class Kalman : public KalmanState {
public:
    using Cfg = KalmanCfg;
    using SavedRecord = KalmanState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Kalman;

    Kalman() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Kalman(KalmanCfg cfg);

    // Predicts every target with the coefficients before the row, then
    // learns it; y holds one entry per target.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Predicts every target, with the coefficients' reversion over dt.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    // The scaler's weight.
    double n_eff() const { return stats.w_sum; }
    std::size_t row_width() const { return cfg->n_targets; }
    bool target_weights(std::vector<double>& out) const;
    // Per target, the coefficients in raw feature units (intercept first).
    bool coef(CoefWriter& out) const;
    // The dim() divisors of the coordinates: the scaler's with `standardize`,
    // else all 1.
    void scales(std::vector<double>& out) const;

    // Sizes the row's predictions to the targets when they are not (a
    // scoring call may size them too).
    void ensure_workspace() const;

    const KalmanState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after every check later rows rely
    // on; refuses with StateError.
    static Kalman restore_record(KalmanState saved);
    template <class ModelState>
    static Kalman restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Kalman(KalmanState saved) : KalmanState(std::move(saved)) {}

    // A row's step's working lists: the thread's (thread_scratch.hpp). `scratch(n)`
    // sizes them to n coordinates.
    struct Scratch;
    static Scratch& scratch(std::size_t n);
    // The design vector of x into the scratch's g, and the filter input into
    // its z with the scales of the scaler as held.
    void filter_input(Scratch& ws, std::span<const double> x) const;
    // The coordinates' reversion factors over dt into the scratch's rev; false
    // (and rev untouched) when every reversion half-life is infinite.
    bool reversion(Scratch& ws, double dt) const;
    void add_process_noise(Scratch& ws, std::vector<double>& pm, double r, double dt);
    // z·P·z, with P·z into the scratch's pz, both on P times `scale` (1, or
    // a power of two below it where P·z would overflow).
    double spread_along(Scratch& ws, const std::vector<double>& pm, double scale) const;
    // A covariance matrix as a new filter starts it: p0 on the diagonal.
    void start_over(std::vector<double>& pm) const;
    // Learns target t's miss y − z·β with noise r; `learned_noise`: r was
    // learned from the misses, and this one enters it.
    void learn_target(Scratch& ws, std::size_t t, double y, double w, std::vector<double>& pm, double r,
                      bool learned_noise);

    // The row's predictions.
    mutable InlineList<double> out_;
};

static_assert(LiveModel<Kalman>);
static_assert(HasCoef<Kalman> && HasTargetWeights<Kalman>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Kalman> {
    using type = Kalman;
};

}  // namespace tamsel
