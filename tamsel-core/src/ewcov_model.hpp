#pragma once
// The `ew_cov` model: exponentially weighted means and co-moments of the
// features, with the statistics a spec asks for (means, variances, standard
// deviations, covariances, correlations, partial correlations, lagged
// correlations, the Mahalanobis distance with running quantiles of it, and
// principal components), optionally over a time window.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decay.hpp"
#include "core/ewcov.hpp"
#include "core/ewlagcov.hpp"
#include "core/moments.hpp"
#include "core/solve.hpp"
#include "core/comp.hpp"
#include "core/state.hpp"
#include "core/stats.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

namespace tamsel {

// One statistic of the `stats` option; the value is its code.
enum class EwCovStat : std::uint8_t { Mean, Var, Std, Cov, Corr, PartialCorr, Mahal, LagCorr };

struct EwCovCfg {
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

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
};

// The configuration's `min_periods` from the spec's first value: at least 2,
// and 2 when it is not a number.
double ewcov_min_periods(double spec_min_periods);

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

struct EwCovModel {
    EwCovCfg cfg;
    EwCov cov;
    std::vector<P2Quantile> mahal_q;
    std::optional<Pca> pca;
    std::uint64_t since_pca = 0;
    std::optional<EwLagCov> lag;
    std::optional<Windowed<Moments>> win;

    EwCovModel() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit EwCovModel(EwCovCfg cfg);

    // Scores x with the state before the row, then learns it.
    StepResult update(std::span<const double> x, double dt, double w);
    // Scores x; changes nothing the model saves.
    StepResult predict(std::span<const double> x) const;

    // Effective weight: the accumulator's, less the decayed oldest snapshot
    // of a window.
    double n_eff() const;
    std::size_t row_width() const;
    EwCovGram gram() const;
    void enforce_window_budget(const WindowBudget& budget);
    // At a session change or a long gap: the lagged co-moments count afresh
    // from the next row (they keep their decayed values).
    void on_break() {
        if (lag) lag->ring.clear();
    }

    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static EwCovModel restore_record(EwCovModel saved);
    template <class ModelState>
    static EwCovModel restore(const State<ModelState>& state) {
        return restore_record(saved_record<SavedKind::EwCovModel>(state));
    }

    // The output field names, one per value of a row, in row order.
    static std::vector<std::string> output_names(std::span<const std::string> features,
                                                 std::span<const EwCovStat> stats,
                                                 std::span<const double> mahal_quantiles,
                                                 std::uint64_t pca,
                                                 std::span<const std::uint64_t> lags);

private:
    // The moments the statistics read: the accumulator, or what the window
    // holds of it; written into `view_`.
    const EwCov& window_moments() const;
    void size_buffers();

    // Working storage, never saved.
    mutable std::vector<double> out_;
    mutable EwCov view_;
    mutable std::vector<double> resid_;  // the row less the means
    mutable std::vector<double> amat_;   // the regularised co-moments
    mutable std::vector<double> prec_;   // their inverse
    mutable solve::Workspace solve_;
    comp::Workspace pca_;
};

}  // namespace tamsel
