// Time per update of the model kinds: ew_ridge with a solve on every row and
// on a cadence of 50 rows, ew_cov with the plain statistics, with the
// inverse-based ones (partial correlations, Mahalanobis distance), and
// windowed; the online learners (sgd, pa, ftrl) plain and with their heavier
// options (feature scaler, AdaGrad, bounds with a sum); for 4 and 16 features.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/pa.hpp"
#include "core/sgd.hpp"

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

double ridge(std::size_t n, double solve_every) {
    EwRidgeCfg cfg;
    cfg.n_features = n;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    cfg.solve_every = solve_every;
    EwRidge m(cfg);
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(1);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        y[0] = target_entry(x[0] - 2 * x[n - 1] + std::cos(double(i)));
        sink = m.update(x, y, 1.0, 1.0).pred[0];
    });
    (void)sink;
    return ns;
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

// One target learned from every row by a model of kind K.
template <class K>
double online(std::size_t n, typename K::Cfg cfg) {
    cfg.n_features = n;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    K m(cfg);
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(1);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        const double signal = x[0] - 2 * x[n - 1] + std::cos(double(i));
        y[0] = target_entry(std::is_same_v<K, Ftrl> ? double(signal > 0) : signal);
        sink = m.update(x, y, 1.0, 1.0).pred[0];
    });
    (void)sink;
    return ns;
}

// Bounds on every feature and a sum.
Constraint bounded(std::size_t n) {
    return Constraint{std::vector<double>(n, -1.0), std::vector<double>(n, 1.0), 0.5};
}

double sgd_rows(std::size_t n, bool heavy) {
    SgdCfg cfg;
    if (heavy) {
        cfg.scale_features = true;
        cfg.schedule = {LearningRate::AdaGrad{}};
        cfg.constraint = bounded(n);
    }
    return online<Sgd>(n, cfg);
}

double pa_rows(std::size_t n, bool heavy) {
    PaCfg cfg;
    if (heavy) cfg.constraint = bounded(n);
    return online<Pa>(n, cfg);
}

double ftrl_rows(std::size_t n) {
    FtrlCfg cfg;
    cfg.l1 = 0.01;
    return online<Ftrl>(n, cfg);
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
        std::printf("%-8zu %-34s %12.1f\n", n, "sgd squared, constant", sgd_rows(n, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "sgd scaled, adagrad, bounds+sum", sgd_rows(n, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "pa pa1", pa_rows(n, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "pa pa1, bounds+sum", pa_rows(n, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "ftrl logistic, decaying", ftrl_rows(n));
    }
    return 0;
}
