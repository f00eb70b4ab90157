// Time per update of every model kind, for 4 and 16 features: ew_ridge with a
// solve on every row and on a cadence of 50 rows; ew_cov with the plain
// statistics, with the inverse-based ones (partial correlations, Mahalanobis
// distance), and windowed; lasso, huber and quantile with a solve on every
// row and on a cadence; rls; ew_class under each covariance structure; kalman
// standardised with one target, and with four targets sharing one
// covariance; holt and seqtest (which read no features: their rows carry as
// many targets instead); bocpd with each emission at its default hazard and
// pruning (the hypotheses it keeps are printed beside); hmm of three states
// with each covariance form; kmeans and micro with their default options;
// the online learners (sgd, pa, ftrl) plain and with their heavier options
// (feature scaler, AdaGrad, bounds with a sum); marginal statistics of two
// targets alone, with lags, with bins and windowed, and held for a sharded
// flush run in turn; deco blocked and unblocked; rcov by estimator;
// corrchange's window with its permutation draws, and its monitors.
#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/bocpd.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/hmm.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/lasso.hpp"
#include "core/marginal.hpp"
#include "core/pa.hpp"
#include "core/rcov.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"
#include "core/solve.hpp"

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

// A model of one target learning a target linear in the features, with
// noise and, where `outliers` is set, an outlier on every 13th row.
template <class M>
double regression(const typename M::Cfg& cfg, bool outliers = true) {
    M m(cfg);
    const std::size_t n = cfg.n_features;
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(1);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        y[0] = target_entry(x[0] - 2 * x[n - 1] + std::cos(double(i)) + (outliers && i % 13 == 0 ? 8.0 : 0.0));
        sink = m.update(x, y, 1.0, 1.0).pred[0];
    });
    (void)sink;
    return ns;
}

// One target on n features with an intercept, a half-life of 500 rows and
// the weight of n + 1 rows before predicting.
template <class Cfg>
Cfg one_target(std::size_t n) {
    Cfg cfg;
    cfg.n_features = n;
    cfg.n_targets = 1;
    cfg.add_intercept = true;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    return cfg;
}

double ridge(std::size_t n, double solve_every) {
    auto cfg = one_target<EwRidgeCfg>(n);
    cfg.solve_every = solve_every;
    return regression<EwRidge>(cfg, false);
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

double lasso(std::size_t n, double solve_every) {
    auto cfg = one_target<LassoCfg>(n);
    cfg.lasso_path = {0.5, 0.1, 0.02, 0.0};
    cfg.solve_every = solve_every;
    return regression<Lasso>(cfg);
}

double rls(std::size_t n) {
    auto cfg = one_target<RlsCfg>(n);
    return regression<Rls>(cfg);
}

double robust(std::size_t n, bool quantile, double solve_every) {
    auto cfg = one_target<RobustCfg>(n);
    if (quantile) {
        cfg.loss.value = RobustLoss::Quantile{0.9};
        cfg.quantile_eps = 0.2;
    }
    cfg.solve_every = solve_every;
    return regression<Robust>(cfg);
}

// Three classes taking turns.
double ewclass(std::size_t n, Covariance structure) {
    EwClassCfg cfg;
    cfg.n_features = n;
    cfg.n_classes = 3;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    cfg.covariance = structure;
    cfg.precision_prior = 1e-3;
    EwClass m(cfg);
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(1);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        y[0] = TargetEntry{true, double(i % 3)};
        sink = m.update(xs[i % kPool], y, 1.0, 1.0).pred[1];
    });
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

// Rows whose level jumps every 300 rows, so that the run-length posterior
// keeps collapsing and growing again.
double changepoint(std::size_t n, BocpdEmission emission, std::size_t& runs) {
    BocpdCfg cfg;
    cfg.n_features = n;
    cfg.emission = emission;
    if (emission == BocpdEmission::Robust) cfg.robust_beta = 0.1;
    Bocpd m(cfg);
    auto xs = make_rows(n);
    volatile double sink = 0;
    const double ns = best_ns(20'000, [&](std::size_t i) {
        std::vector<double>& x = xs[i % kPool];
        const double shift = (i / 300) % 2 == 0 ? 0.0 : 3.0;
        x[0] += shift;
        sink = m.update(x, {}, 1.0, 1.0).pred[0];
        x[0] -= shift;
    });
    (void)sink;
    runs = m.runs.size();
    return ns;
}

HmmCfg hmm_cfg(std::size_t n, Covariance covariance) {
    HmmCfg cfg;
    cfg.n_features = n;
    cfg.k = 3;
    cfg.decay = Halflife{500.0};
    cfg.covariance = covariance;
    cfg.precision_prior = 1e-3;
    return cfg;
}

// Nanoseconds per row of an hmm built from cfg over `rows` rows.
double hmm_ns(const HmmCfg& cfg, std::size_t rows) {
    Hmm m(cfg);
    const auto xs = make_rows(static_cast<std::size_t>(cfg.n_features));
    volatile double sink = 0;
    const double ns = best_ns(rows, [&](std::size_t i) { sink = m.update(xs[i % kPool], {}, 1.0, 1.0).pred[0]; });
    (void)sink;
    return ns;
}

double hmm(std::size_t n, Covariance covariance) { return hmm_ns(hmm_cfg(n, covariance), 20'000); }

// hmm of three states with full covariances given and nothing learned: the
// filter alone, each row's densities read from factors held throughout.
double hmm_given(std::size_t n) {
    HmmCfg cfg = hmm_cfg(n, Covariance::Full);
    cfg.learn = false;
    std::vector<double> means(3 * n), covs(3 * n * n, 0.0);
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t i = 0; i < n; ++i) {
            means[s * n + i] = 0.5 * double(s) - 0.1 * double(i);
            for (std::size_t j = 0; j < n; ++j)
                covs[s * n * n + i * n + j] = (i == j ? 1.0 + 0.5 * double(s) : 0.2 / (1.0 + double(i + j)));
        }
    cfg.means = means;
    cfg.covs = covs;
    return hmm_ns(cfg, 100'000);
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

// Any kind that learns from its features alone, over `rows` timed rows.
template <class K>
double features_only(std::size_t n, K m, std::size_t rows = 50'000) {
    const auto xs = make_rows(n);
    volatile double sink = 0;
    const double ns = best_ns(rows, [&](std::size_t i) {
        const StepResult r = m.update(xs[i % kPool], {}, 1.0, 1.0);
        sink = r.pred.empty() ? r.n_eff : r.pred.back();
    });
    (void)sink;
    return ns;
}

// Five clusters, warmed up and seeded within the untimed rows.
double kmeans_rows(std::size_t n) {
    KMeansCfg cfg;
    cfg.n_features = n;
    cfg.k = 5;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    return features_only(n, KMeans(cfg));
}

double micro_rows(std::size_t n) {
    MicroCfg cfg;
    cfg.n_features = n;
    cfg.decay = Halflife{500.0};
    cfg.min_periods = double(n + 1);
    cfg.eps = 0.5;
    return features_only(n, Micro(cfg));
}

double deco_ns(std::size_t n, bool blocked) {
    DecoCfg cfg;
    cfg.n_features = n;
    cfg.decay = Halflife{500.0};
    if (blocked)
        for (std::uint64_t b = 0; b < n / 2; ++b) cfg.blocks.push_back({2 * b, 2 * b + 1});
    return features_only(n, Deco(cfg));
}

double rcov_ns(std::size_t n, RcovKind kind) {
    RcovCfg cfg;
    cfg.n_features = n;
    cfg.kind = kind;
    cfg.block_rows = 1000;  // kernel: 222 lags; preavg: a window of 63 rows
    return features_only(n, Rcov(cfg));
}

double corrchange_ns(std::size_t n, CorrChangeKind kind, bool scalar) {
    CorrChangeCfg cfg;
    cfg.n_features = n;
    cfg.kind = kind;
    cfg.span_rows = 50;
    cfg.scalar = scalar;
    return features_only(n, CorrChange(cfg), 5'000);
}

// Bounds on every feature and a sum.
Constraint bounded(std::size_t n) {
    return Constraint{std::vector<double>(n, -1.0), std::vector<double>(n, 1.0), 0.5};
}

double sgd_rows(std::size_t n, bool heavy) {
    auto cfg = one_target<SgdCfg>(n);
    if (heavy) {
        cfg.scale_features = true;
        cfg.schedule = {LearningRate::AdaGrad{}};
        cfg.constraint = bounded(n);
    }
    return regression<Sgd>(cfg, false);
}

double pa_rows(std::size_t n, bool heavy) {
    auto cfg = one_target<PaCfg>(n);
    if (heavy) cfg.constraint = bounded(n);
    return regression<Pa>(cfg, false);
}

// Logistic: the targets are clamped into [0, 1], every row learns.
double ftrl_rows(std::size_t n) {
    auto cfg = one_target<FtrlCfg>(n);
    cfg.l1 = 0.01;
    return regression<Ftrl>(cfg, false);
}

enum class MarginalForm { Pairs, Lags, Bins, Window, Held };

// Two targets, the second missing on every seventh row.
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
    const auto xs = make_rows(n);
    std::vector<TargetEntry> y(2);
    volatile double sink = 0;
    const double ns = best_ns(50'000, [&](std::size_t i) {
        const auto& x = xs[i % kPool];
        y[0] = target_entry(x[0] - 2 * x[n - 1] + std::cos(double(i)));
        y[1] = target_entry(i % 7 == 0 ? NAN : x[1]);
        const bool held = form == MarginalForm::Held;
        sink = (held ? m.push_row(x, y, 1.0, 1.0, runner) : m.update(x, y, 1.0, 1.0)).n_eff;
    });
    m.flush_held(runner, false);
    (void)sink;
    return ns;
}

}  // namespace

// A well-conditioned symmetric positive definite n x n matrix, row-major.
static std::vector<double> spd_matrix(std::size_t n) {
    std::vector<double> a(n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            a[r * n + c] = std::cos(0.3 * double(r + c)) + (r == c ? double(n) : 0.0);
    return a;
}

// The small solves the ridge and the hmm make on every row, alone: a
// factorisation of an order-n system with one right-hand side solved and the
// inverse's diagonal read (a ridge solve), and the quadratic form of one row
// against a held factor (an hmm state's density).
double ridge_solve_ns(std::size_t n) {
    std::vector<double> a = spd_matrix(n);
    const auto xs = make_rows(n);
    solve::CholFactor f;
    solve::reserve(f, n);
    std::vector<double> x(n), scratch(n * n), diag(n);
    volatile double sink = 0;
    const double ns = best_ns(200'000, [&](std::size_t i) {
        a[0] = double(n) + 1.0 + 1e-3 * double(i % 7);
        if (!solve::cholesky_factor(a, n, f)) return;
        x.assign(xs[i % kPool].begin(), xs[i % kPool].end());
        solve::solve_in_place(f, x, 1);
        solve::inverse_diagonal(f, scratch, diag);
        sink = x[0] + diag[n - 1];
    });
    (void)sink;
    return ns;
}

double quadratic_form_ns(std::size_t n) {
    std::vector<double> a = spd_matrix(n);
    const auto xs = make_rows(n);
    solve::CholFactor f;
    solve::cholesky_factor(a, n, f);
    std::vector<double> scratch(n), q(1);
    volatile double sink = 0;
    const double ns = best_ns(1'000'000, [&](std::size_t i) {
        solve::row_quadratic_forms(f, xs[i % kPool], n, 1, scratch, q);
        sink = q[0];
    });
    (void)sink;
    return ns;
}

int main() {
    std::printf("%-8s %-34s %12s\n", "order", "small solve", "ns/solve");
    for (std::size_t n : {8u, 9u}) {
        std::printf("%-8zu %-34s %12.1f\n", n, "factor, solve, inverse diagonal", ridge_solve_ns(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "quadratic form of a row", quadratic_form_ns(n));
    }
    std::printf("%-8zu %-34s %12.1f\n", std::size_t{8}, "ew_ridge, solve every row (ns/row)", ridge(8, 0.0));
    std::printf("%-8zu %-34s %12.1f\n", std::size_t{8}, "hmm k=3 full (ns/row)", hmm(8, Covariance::Full));
    std::printf("%-8zu %-34s %12.1f\n\n", std::size_t{8}, "hmm k=3 full, given (ns/row)", hmm_given(8));
    std::printf("%-8s %-34s %12s\n", "features", "model", "ns/row");
    for (std::size_t n : {4u, 16u}) {
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_ridge, solve every row", ridge(n, 0.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_ridge, solve every 50 rows", ridge(n, 50.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_cov mean/std/corr", cov(n, false, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_cov partial_corr/mahal", cov(n, true, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_cov mean/std/corr, window", cov(n, false, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "lasso (4 penalties), every row", lasso(n, 0.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "lasso (4 penalties), every 10", lasso(n, 10.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "rls", rls(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "huber, solve every row", robust(n, false, 0.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "huber, solve every 10 rows", robust(n, false, 10.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "quantile, solve every row", robust(n, true, 0.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "quantile, solve every 10 rows", robust(n, true, 10.0));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_class full", ewclass(n, Covariance::Full));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_class shared", ewclass(n, Covariance::Shared));
        std::printf("%-8zu %-34s %12.1f\n", n, "ew_class diagonal", ewclass(n, Covariance::Diagonal));
        for (auto [name, e] : {std::pair{"bocpd gaussian", BocpdEmission::Gaussian},
                               std::pair{"bocpd diag", BocpdEmission::Diag},
                               std::pair{"bocpd robust", BocpdEmission::Robust}}) {
            std::size_t runs = 0;
            const double ns = changepoint(n, e, runs);
            std::printf("%-8zu %-34s %12.1f   (%zu hypotheses)\n", n, name, ns, runs);
        }
        for (auto [name, c] : {std::pair{"hmm k=3 full", Covariance::Full}, std::pair{"hmm k=3 shared", Covariance::Shared},
                               std::pair{"hmm k=3 diagonal", Covariance::Diagonal}})
            std::printf("%-8zu %-34s %12.1f\n", n, name, hmm(n, c));
        std::printf("%-8zu %-34s %12.1f\n", n, "kalman, 1 target", kalman(n, 1));
        std::printf("%-8zu %-34s %12.1f\n", n, "kalman, 4 targets, shared p", kalman(n, 4));
        std::printf("%-8zu %-34s %12.1f\n", n, "holt, as many targets", holt(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "seqtest, as many targets", seqtest(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "kmeans, k = 5", kmeans_rows(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "micro, eps = 0.5", micro_rows(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "deco, one block", deco_ns(n, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "deco, blocks of two", deco_ns(n, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "rcov plain", rcov_ns(n, RcovKind::Plain));
        std::printf("%-8zu %-34s %12.1f\n", n, "rcov kernel, 222 lags", rcov_ns(n, RcovKind::Kernel));
        std::printf("%-8zu %-34s %12.1f\n", n, "rcov preavg, window 63", rcov_ns(n, RcovKind::Preavg));
        std::printf("%-8zu %-34s %12.1f\n", n, "corrchange window 2x50, 200 draws",
                    corrchange_ns(n, CorrChangeKind::Window, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "corrchange monitor, span 50", corrchange_ns(n, CorrChangeKind::Monitor, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "corrchange scalar monitor", corrchange_ns(n, CorrChangeKind::Monitor, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "sgd squared, constant", sgd_rows(n, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "sgd scaled, adagrad, bounds+sum", sgd_rows(n, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "pa pa1", pa_rows(n, false));
        std::printf("%-8zu %-34s %12.1f\n", n, "pa pa1, bounds+sum", pa_rows(n, true));
        std::printf("%-8zu %-34s %12.1f\n", n, "ftrl logistic, decaying", ftrl_rows(n));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, 2 targets", marginal(n, MarginalForm::Pairs));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, lags 1/2/5", marginal(n, MarginalForm::Lags));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, 16 learned bins", marginal(n, MarginalForm::Bins));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, window", marginal(n, MarginalForm::Window));
        std::printf("%-8zu %-34s %12.1f\n", n, "marginal, held, 4 shards in turn", marginal(n, MarginalForm::Held));
    }
    return 0;
}
