#pragma once
// The `ew_cov` model: exponentially weighted means and co-moments of the
// features, with the statistics a spec asks for (means, variances, standard
// deviations, covariances, correlations, partial correlations, lagged
// correlations, the Mahalanobis distance with running quantiles of it, and
// principal components), optionally over a time window.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/shared.hpp"
#include "core/codec/codec.hpp"
#include "core/comp.hpp"
#include "core/decay.hpp"
#include "core/ewcov.hpp"
#include "core/ewlagcov.hpp"
#include "core/live_model.hpp"
#include "core/moments.hpp"
#include "core/solve.hpp"
#include "core/state.hpp"
#include "core/stats.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// One statistic of the `stats` option; the value is its code.
enum class EwCovStat : std::uint8_t { Mean, Var, Std, Cov, Corr, PartialCorr, Mahal, LagCorr };
constexpr codec::UnitEnum<8> codec_enum(EwCovStat) { return {"EwCovStat", wire::names::ew_cov_stat}; }

struct EwCovCfg {
    static constexpr std::string_view codec_name = "EwCovCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    // The statistics a spec without `stats` asks for.
    static std::vector<EwCovStat> default_stats() {
        return {EwCovStat::Mean, EwCovStat::Std, EwCovStat::Corr};
    }

    std::uint64_t n_features = 0;
    Decay decay = Halflife{1.0};
    std::vector<EwCovStat> stats = default_stats();  // when the option is absent
    double min_periods = 2.0;
    std::optional<double> precision_prior;
    std::vector<double> mahal_quantiles;
    std::uint64_t pca = 0;
    std::uint64_t pca_every = 1;
    std::vector<std::uint64_t> lags;
    std::optional<double> window;
    std::optional<std::uint64_t> window_every;

    bool operator==(const EwCovCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
};

template <class V, codec::Self<EwCovCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    const auto zero = [] { return std::uint64_t{0}; };
    v("n_features", r.n_features, codec::derived_from("features"));
    v("decay", r.decay);
    v("stats", r.stats);
    v("min_periods", r.min_periods);
    v("precision_prior", r.precision_prior, defaulted);
    v("mahal_quantiles", r.mahal_quantiles, defaulted);
    v("pca", r.pca, defaulted);
    v("pca_every", r.pca_every, defaulted, default_to(zero));
    v("lags", r.lags, defaulted);
    v("window", r.window, defaulted, omit_none);
    v("window_every", r.window_every, defaulted, omit_none);
}

// The configuration's `min_periods` from the spec's first value: at least 2,
// and 2 when it is not a number.
double ewcov_min_periods(double spec_min_periods);

// One value of an ew_cov row: a statistic's value for a feature or a pair of
// them, a Mahalanobis quantile, or a part of a principal component.
struct EwCovValue {
    enum class Part : std::uint8_t { Stat, MahalQuantile, PcVar, PcShare, PcLoading, PcScore };
    Part part = Part::Stat;
    EwCovStat stat = EwCovStat::Mean;  // of a Part::Stat value
    std::size_t i = 0;                 // the feature, or the first of a pair
    std::size_t j = 0;                 // the second of a pair
    std::size_t index = 0;             // the lag's place (lagcorr), the quantile's, or the component
};

// Calls f(run, values) for each run of a row's values of n features, in
// row order: each statistic in turn (mean, var, std: per feature; cov,
// corr, partial_corr: per pair i < j; mahal: one; lagcorr: one run per lag,
// per feature i and feature j), then each Mahalanobis quantile, then per
// component its variance, share of the trace, loading per feature and the
// row's score (the layout of comp::outputs). `run` names the run (its part,
// statistic and index; i and j are 0) and `values(g)` calls g(i, j) for each
// of its values in order. The row's values, their names and their
// descriptions all follow this one walk; a run is one rule, so the row's
// values are written in tight loops.
template <class F>
void for_each_ewcov_run(std::size_t n, std::span<const EwCovStat> stats, std::size_t n_lags,
                        std::size_t n_quantiles, std::size_t pca, F&& f) {
    using Part = EwCovValue::Part;
    const auto one = [](auto&& g) { g(std::size_t{0}, std::size_t{0}); };
    const auto per_feature = [n](auto&& g) {
        for (std::size_t i = 0; i < n; ++i) g(i, std::size_t{0});
    };
    const auto per_pair = [n](auto&& g) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) g(i, j);
    };
    const auto per_ordered_pair = [n](auto&& g) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) g(i, j);
    };
    for (const EwCovStat s : stats) {
        switch (s) {
            case EwCovStat::Mean:
            case EwCovStat::Var:
            case EwCovStat::Std: f(EwCovValue{Part::Stat, s, 0, 0, 0}, per_feature); break;
            case EwCovStat::Cov:
            case EwCovStat::Corr:
            case EwCovStat::PartialCorr: f(EwCovValue{Part::Stat, s, 0, 0, 0}, per_pair); break;
            case EwCovStat::Mahal: f(EwCovValue{Part::Stat, s, 0, 0, 0}, one); break;
            case EwCovStat::LagCorr:
                for (std::size_t l = 0; l < n_lags; ++l) f(EwCovValue{Part::Stat, s, 0, 0, l}, per_ordered_pair);
                break;
        }
    }
    for (std::size_t q = 0; q < n_quantiles; ++q) f(EwCovValue{Part::MahalQuantile, EwCovStat::Mean, 0, 0, q}, one);
    for (std::size_t c = 0; c < pca; ++c) {
        f(EwCovValue{Part::PcVar, EwCovStat::Mean, 0, 0, c}, one);
        f(EwCovValue{Part::PcShare, EwCovStat::Mean, 0, 0, c}, one);
        f(EwCovValue{Part::PcLoading, EwCovStat::Mean, 0, 0, c}, per_feature);
        f(EwCovValue{Part::PcScore, EwCovStat::Mean, 0, 0, c}, one);
    }
}

// Calls f(const EwCovValue&) for each value of the walk above, in row order.
template <class F>
void for_each_ewcov_value(std::size_t n, std::span<const EwCovStat> stats, std::size_t n_lags,
                          std::size_t n_quantiles, std::size_t pca, F&& f) {
    for_each_ewcov_run(n, stats, n_lags, n_quantiles, pca, [&](const EwCovValue& run, auto&& values) {
        values([&](std::size_t i, std::size_t j) {
            EwCovValue v = run;
            v.i = i;
            v.j = j;
            f(std::as_const(v));
        });
    });
}

// What the Gram query reads of an `ew_cov` instance.
struct EwCovGram {
    std::uint64_t k = 0;
    double n_eff = 0.0;
    std::optional<double> n_kish;
    std::vector<double> means;
    std::vector<double> comoments;
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<std::vector<double>> lag_comoments;
};

// What an ew_cov model saves: exactly its persisted fields. The components,
// the lagged moments and the window are options most models never set, so
// they are boxed.
struct EwCovModelState {
    static constexpr std::string_view codec_name = "EwCovModel";
    Shared<EwCovCfg> cfg;
    EwCov cov;
    std::vector<P2Quantile> mahal_q;
    Boxed<Pca> pca;
    std::uint64_t since_pca = 0;
    Boxed<EwLagCov> lag;
    Boxed<Windowed<Moments>> win;
};

template <class V, codec::Self<EwCovModelState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("cov", r.cov, made_in(made::comoments_of_rows));
    v("mahal_q", r.mahal_q, defaulted, settings_of("mahal_quantiles"));
    v("pca", r.pca, defaulted);
    v("since_pca", r.since_pca, defaulted);
    v("lag", r.lag, defaulted, setting_presence);
    v("win", r.win, defaulted, omit_none, setting_presence);
}
// Its codec is compiled once, in ewcov_model.cpp.
void codec_outlined(std::type_identity<EwCovModelState>);

// The live model: its saved record, and beside it the working storage that
// is rebuilt after a restore.
class EwCovModel : public EwCovModelState {
public:
    using Cfg = EwCovCfg;
    using SavedRecord = EwCovModelState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::EwCovModel;

    EwCovModel() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit EwCovModel(EwCovCfg cfg);

    // Scores x with the state before the row, then learns it; the model
    // learns from the features alone and takes no targets.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores x; changes nothing the model saves.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    // Effective weight: the accumulator's, less the decayed oldest snapshot
    // of a window.
    double n_eff() const;
    std::size_t row_width() const;
    EwCovGram gram() const;
    void enforce_window_budget(const WindowBudget& budget);
    const WindowAccount& window_account() const noexcept {
        return win_account_ ? *win_account_ : kNoWindowAccount;
    }
    // At a session change or a long gap: the lagged co-moments count afresh
    // from the next row (they keep their decayed values).
    void on_break() {
        if (lag) lag->ring.clear();
    }

    const EwCovModelState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static EwCovModel restore_record(EwCovModelState saved);
    template <class ModelState>
    static EwCovModel restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

    // The output field names, one per value of a row, in row order.
    static std::vector<std::string> output_names(std::span<const std::string> features,
                                                 std::span<const EwCovStat> stats,
                                                 std::span<const double> mahal_quantiles,
                                                 std::uint64_t pca,
                                                 std::span<const std::uint64_t> lags);
    // The name of one value of a row over these features, lags and quantiles.
    static std::string output_name(const EwCovValue& v, std::span<const std::string> features,
                                   std::span<const double> mahal_quantiles,
                                   std::span<const std::uint64_t> lags);

private:
    explicit EwCovModel(EwCovModelState saved) : EwCovModelState(std::move(saved)) {}

    // A row's step's and a readout's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();

    // The moments the statistics read: the accumulator, or what the window
    // holds of it, written into the working storage's view.
    const EwCov& window_moments(Scratch& w) const;
    StepResult predict(std::span<const double> x, Scratch& w) const;
    // A row's values, run by run, from the moments e (ewcov_model.cpp).
    struct Row;
    void write_row(std::span<const double> x, const EwCov& e, Scratch& w, std::span<double> out) const;
    template <class Values>
    void write_run(Row& row, const EwCovValue& run, Values&& values) const;
    template <class Values>
    void write_stat(Row& row, const EwCovValue& run, Values&& values) const;
    // The Mahalanobis distance of x from e's means; NaN without a precision
    // prior, or when the regularised co-moments cannot be solved.
    static double mahalanobis(std::span<const double> x, const EwCov& e, std::size_t n, Scratch& w);
    void size_buffers();
    // A younger total for the window, from the next row learned on; once
    // the window holds only its rows it becomes the accumulator.
    void restart_window();
    void adopt(EwCov&& younger);
    // The values one row writes, counted over the statistics' walk.
    std::size_t walk_width() const;

    // Working storage, never saved. What only a row's step or a readout
    // needs is the thread's, not the model's (see the definition).
    Boxed<WindowAccount> win_account_;  // made only with a window
    std::size_t width_ = 0;             // values in a row; the row itself is the thread's
    bool reads_sd_ = false;
    bool partial_ = false;  // partial correlations asked for; read every row, so not looked up in the list
    Boxed<comp::Workspace> pca_;  // made only with components asked for
};

static_assert(LiveModel<EwCovModel>);
static_assert(HasGram<EwCovModel> && HasWindow<EwCovModel> && NamesOwnOutputs<EwCovModel> &&
              ForgetsOnBreak<EwCovModel>);

template <>
struct kinds::ModelOf<kinds::SavedKind::EwCovModel> {
    using type = EwCovModel;
};

}  // namespace tamsel
