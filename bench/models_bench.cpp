// Time per update of the ridge and covariance models: ew_ridge with a solve
// on every row and on a cadence of 50 rows, ew_cov with the plain statistics,
// with the inverse-based ones (partial correlations, Mahalanobis distance),
// and windowed; deco blocked and unblocked; rcov by estimator; corrchange's
// window with its permutation draws and its monitors; for 4 and 16 features.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/rcov.hpp"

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

// Any kind that learns from the features alone, over `rows` timed rows.
template <class K>
double features_only(const typename K::Cfg& cfg, std::size_t n, std::size_t rows = 50'000) {
    K m(cfg);
    const auto xs = make_rows(n);
    volatile double sink = 0;
    const double ns = best_ns(rows, [&](std::size_t i) {
        const StepResult r = m.update(xs[i % kPool], {}, 1.0, 1.0);
        sink = r.pred.empty() ? r.n_eff : r.pred[0];
    });
    (void)sink;
    return ns;
}

double deco_ns(std::size_t n, bool blocked) {
    DecoCfg cfg;
    cfg.n_features = n;
    cfg.decay = Halflife{500.0};
    if (blocked)
        for (std::uint64_t b = 0; b < n / 2; ++b) cfg.blocks.push_back({2 * b, 2 * b + 1});
    return features_only<Deco>(cfg, n);
}

double rcov_ns(std::size_t n, RcovKind kind) {
    RcovCfg cfg;
    cfg.n_features = n;
    cfg.kind = kind;
    cfg.block_rows = 1000;  // kernel: 222 lags; preavg: a window of 63 rows
    return features_only<Rcov>(cfg, n);
}

double corrchange_ns(std::size_t n, CorrChangeKind kind, bool scalar) {
    CorrChangeCfg cfg;
    cfg.n_features = n;
    cfg.kind = kind;
    cfg.span_rows = 50;
    cfg.scalar = scalar;
    return features_only<CorrChange>(cfg, n, 5'000);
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
        std::printf("%-8zu %-34s %12.1f\n", n, "deco, one block", deco_ns(n, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "deco, blocks of two", deco_ns(n, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "rcov plain", rcov_ns(n, RcovKind::Plain));
        std::printf("%-8zu %-34s %12.1f\n", n, "rcov kernel, 222 lags", rcov_ns(n, RcovKind::Kernel));
        std::printf("%-8zu %-34s %12.1f\n", n, "rcov preavg, window 63", rcov_ns(n, RcovKind::Preavg));
        std::printf("%-8zu %-34s %12.1f\n", n, "corrchange window 2x50, 200 draws",
                    corrchange_ns(n, CorrChangeKind::Window, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "corrchange monitor, span 50", corrchange_ns(n, CorrChangeKind::Monitor, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "corrchange scalar monitor", corrchange_ns(n, CorrChangeKind::Monitor, true));
    }
    return 0;
}
