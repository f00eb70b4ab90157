// Time per update of the ridge, covariance and marginal models: ew_ridge
// with a solve on every row and on a cadence of 50 rows, ew_cov with the
// plain statistics, with the inverse-based ones (partial correlations,
// Mahalanobis distance), and windowed; marginal statistics of two targets
// alone, with lags, with bins and windowed, and held for a sharded flush
// run in turn; for 4 and 16 features.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/marginal.hpp"

namespace {

using namespace tamsel;

constexpr std::size_t kPool = 256;  // distinct rows, cycled

std::vector<std::vector<double>> make_rows(std::size_t n) {
    std::vector<std::vector<double>> xs(kPool, std::vector<double>(n));
    for (std::size_t i = 0; i < kPool; ++i)
        for (std::size_t j = 0; j < n; ++j) xs[i][j] = std::sin(0.37 * double(i * n + j)) + 0.1 * double(j);
    return xs;
}

// The best of five timed runs of `rows` steps, in ns per step; the machine is
// shared, and the minimum is the figure least disturbed by other work.
template <class Step>
double best_ns(std::size_t rows, Step&& step) {
    for (std::size_t i = 0; i < 1000; ++i) step(i);
    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < rows; ++i) step(i);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(rows));
    }
    return best;
}

// ns per step over the cycled rows of n features, the targets filled per
// row: the first from the row, a second (when asked) from another feature
// and missing every seventh row.
template <class Step>
double timed_rows(std::size_t n, std::size_t targets, Step&& step) {
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(targets);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        y[0] = target_entry(x[0] - 2 * x[n - 1] + std::cos(double(i)));
        if (targets > 1) y[1] = target_entry(i % 7 == 0 ? NAN : x[1]);
        sink = step(x, y);
    });
    (void)sink;
    return ns;
}

double ridge(std::size_t n, double solve_every) {
    EwRidgeCfg cfg;
    cfg.n_features = n;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    cfg.solve_every = solve_every;
    EwRidge m(cfg);
    return timed_rows(n, 1, [&](const auto& x, const auto& y) { return m.update(x, y, 1.0, 1.0).pred[0]; });
}

double cov(std::size_t n, bool inverse, bool windowed) {
    EwCovCfg cfg;
    cfg.n_features = n;
    cfg.decay = Halflife{500.0};
    cfg.stats = {EwCovStat::Mean, EwCovStat::Std, EwCovStat::Corr};
    if (inverse) {
        cfg.stats = {EwCovStat::PartialCorr, EwCovStat::Mahal};
        cfg.precision_prior = 1e-3;
    }
    if (windowed) cfg.window = 200.0;
    EwCovModel m(cfg);
    if (windowed) m.enforce_window_budget(window::kDefaultBudget);
    const auto xs = make_rows(n);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) { sink = m.update(xs[i % kPool], {}, 1.0, 1.0).pred[0]; });
    (void)sink;
    return ns;
}

enum class MarginalForm { Pairs, Lags, Bins, Window, Held };

double marginal(std::size_t n, MarginalForm form) {
    MarginalCfg cfg;
    cfg.n_features = n;
    cfg.n_targets = 2;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = {3.0, 3.0};
    if (form == MarginalForm::Lags) {
        cfg.lags = {1, 2, 5};
        cfg.serial_rule = SerialRule::Truncated;
    }
    if (form == MarginalForm::Bins) {
        cfg.bins = BinCfg{};
        cfg.bins->warm_rows = 200;
    }
    if (form == MarginalForm::Window) cfg.window = 200.0;
    Marginal m(cfg);
    if (form == MarginalForm::Window) m.enforce_window_budget(window::kDefaultBudget);
    const ShardRunner runner{form == MarginalForm::Held ? 4u : 1u, {}};
    const double ns = timed_rows(n, 2, [&](const auto& x, const auto& y) {
        return (form == MarginalForm::Held ? m.push_row(x, y, 1.0, 1.0, runner) : m.update(x, y, 1.0, 1.0)).n_eff;
    });
    m.flush_held(runner, false);
    return ns;
}

}  // namespace

int main() {
    std::printf("%-8s %-34s %12s\n", "features", "model", "ns/row");
    for (std::size_t n : {4u, 16u}) {
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_ridge, solve every row", ridge(n, 0.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_ridge, solve every 50 rows", ridge(n, 50.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_cov mean/std/corr", cov(n, false, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_cov partial_corr/mahal", cov(n, true, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_cov mean/std/corr, window", cov(n, false, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, 2 targets", marginal(n, MarginalForm::Pairs));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, lags 1/2/5", marginal(n, MarginalForm::Lags));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, 16 learned bins", marginal(n, MarginalForm::Bins));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, window", marginal(n, MarginalForm::Window));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, held, 4 shards in turn", marginal(n, MarginalForm::Held));
    }
    return 0;
}
