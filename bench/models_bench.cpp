// Time per update of the models: ew_ridge with a solve on every row and on a
// cadence of 50 rows, ew_cov with the plain statistics, with the
// inverse-based ones (partial correlations, Mahalanobis distance), and
// windowed; kalman standardised with one target, and with four targets
// sharing one covariance; for 4 and 16 features. holt and seqtest read no
// features: their rows carry as many targets instead.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/seqtest.hpp"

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

double kalman(std::size_t n, std::size_t n_targets) {
    KalmanCfg cfg;
    cfg.n_features = n;
    cfg.n_targets = n_targets;
    cfg.add_intercept = true;
    cfg.decay = Halflife{500.0};
    cfg.halflife = {200.0};
    cfg.share_p = n_targets > 1;
    cfg.min_periods = double(n + 1);
    Kalman m(cfg);
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(n_targets);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        for (std::size_t t = 0; t < n_targets; ++t) y[t] = target_entry(x[t % n] - 2 * x[n - 1] + std::cos(double(i + t)));
        sink = m.update(x, y, 1.0, 1.0).pred[0];
    });
    (void)sink;
    return ns;
}

// One row of n targets, each a value of the pooled rows.
template <class Model>
double targets_only(Model m, std::size_t n) {
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(n);
    volatile double sink = 0;
    const double ns = best_ns(200'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        for (std::size_t t = 0; t < n; ++t) y[t] = target_entry(x[t] + 0.01 * double(i % 100) - 0.5);
        sink = m.update({}, y, 1.0, 1.0).pred[0];
    });
    (void)sink;
    return ns;
}

double holt(std::size_t n) {
    HoltCfg cfg;
    cfg.n_targets = n;
    cfg.level_halflife = 20.0;
    cfg.trend_halflife = 80.0;
    return targets_only(Holt(cfg), n);
}

double seqtest(std::size_t n) {
    SeqTestCfg cfg;
    cfg.n_targets = n;
    return targets_only(SeqTest(cfg), n);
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
        std::printf("%-8zu %-34s %12.1f\n", n, "kalman, 1 target", kalman(n, 1));
        std::printf("%-8zu %-34s %12.1f\n", n, "kalman, 4 targets, shared p", kalman(n, 4));
        std::printf("%-8zu %-34s %12.1f\n", n, "holt, as many targets", holt(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "seqtest, as many targets", seqtest(n));
    }
    return 0;
}
