// The change-point model against an independent computation: every
// run-length hypothesis kept as the rows since its change point, its
// posterior recomputed from those rows in two passes, the Student-t
// densities from the library's log-gamma, determinant and inverse, and the
// recursion carried in probabilities rather than logs. Then the edges:
// the first row, weightless rows, hazards read from the row, warm-up,
// pruning and truncation, tempered rows, ties of the most probable length,
// rows no hypothesis can predict, and restores of what no model holds.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "bocpd_sample.hpp"
#include "core/bocpd.hpp"
#include "core/codec/codec.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

constexpr double kPi = 3.141592653589793;

// ---- the reference ----

struct Prior {
    BocpdEmission emission = BocpdEmission::Diag;
    Eigen::VectorXd mu0;
    Eigen::MatrixXd psi0;
    double kappa0 = 1.0;
    double nu0 = 0.0;
    double beta = 0.0;
    double hazard = 30.0;
};

// One hypothesis: the rows since its change point, with the weight each was
// learned with.
struct Hyp {
    std::size_t start = 0;
    std::vector<double> weights;
    double p = 1.0;
};

struct Posterior {
    double n = 0.0;
    Eigen::VectorXd mu;       // posterior mean
    Eigen::MatrixXd psi;      // posterior scale
    double kappa = 0.0, nu = 0.0;
};

struct RefRow {
    double p_change, run_mode, run_mean, logscore;
    std::vector<double> pred;
};

class Reference {
public:
    explicit Reference(Prior prior) : pr_(std::move(prior)) { hyps_.push_back({0, {}, 1.0}); }

    RefRow step(const std::vector<double>& xv, double w) {
        const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(xv.data(), Eigen::Index(xv.size()));
        const double h = 1.0 / pr_.hazard;
        RefRow out{0, 0, 0, 0, std::vector<double>(xv.size(), 0.0)};
        std::vector<double> dens(hyps_.size()), tw(hyps_.size());
        double score = 0.0, change = 0.0;
        std::size_t mode = 0;
        const bool robust = pr_.emission == BocpdEmission::Robust;
        std::vector<double> ls(hyps_.size()), cs(hyps_.size());
        std::vector<Posterior> posts;
        std::size_t best = 0;
        for (std::size_t i = 0; i < hyps_.size(); ++i) {
            posts.push_back(posterior(hyps_[i]));
            ls[i] = log_density(posts[i], x);
            cs[i] = log_density(posts[i], posts[i].mu);
            if (ls[i] > ls[best]) best = i;
        }
        for (std::size_t i = 0; i < hyps_.size(); ++i) {
            const Posterior& post = posts[i];
            const double l = ls[i], c = cs[i];
            tw[i] = robust ? std::fmin(1.0, std::exp((l - c) * pr_.beta)) : 1.0;
            // A tempered run grows by the row's density, floored 1/β below
            // its mode's, or below the mode of the run the row fits best
            // where that one's is lower.
            dens[i] = robust ? std::fmax(std::exp(l), std::exp(std::fmin(c, cs[best]) - 1.0 / pr_.beta)) : std::exp(l);
            const Hyp& hy = hyps_[i];
            score += hy.p * std::exp(l);
            out.run_mean += hy.p * double(length(hy));
            for (std::size_t j = 0; j < xv.size(); ++j) out.pred[j] += hy.p * post.mu(Eigen::Index(j));
            if (hy.p > hyps_[mode].p || (hy.p == hyps_[mode].p && length(hy) < length(hyps_[mode]))) mode = i;
            change += hy.p * dens[i] * h;
        }
        out.run_mode = double(length(hyps_[mode]));
        out.logscore = std::log(score);
        // Grow every hypothesis by the row, add the change point at it.
        double total = change, youngest = 0.0;
        for (std::size_t i = 0; i < hyps_.size(); ++i) {
            Hyp& hy = hyps_[i];
            hy.p = hy.p * dens[i] * (1.0 - h);
            if (length(hy) == 0) youngest = hy.p;
            total += hy.p;
            hy.weights.push_back(tw[i] * w);
        }
        out.p_change = (change + youngest) / total;
        for (Hyp& hy : hyps_) hy.p /= total;
        rows_.push_back(x);
        hyps_.insert(hyps_.begin(), Hyp{rows_.size(), {}, change / total});
        return out;
    }

private:
    std::size_t length(const Hyp& h) const { return rows_.size() - h.start; }

    Posterior posterior(const Hyp& hy) const {
        const Eigen::Index d = pr_.mu0.size();
        Posterior p;
        Eigen::VectorXd mean = Eigen::VectorXd::Zero(d);
        for (std::size_t i = 0; i < hy.weights.size(); ++i) {
            p.n += hy.weights[i];
            mean += hy.weights[i] * rows_[hy.start + i];
        }
        if (p.n > 0) mean /= p.n;
        Eigen::MatrixXd scatter = Eigen::MatrixXd::Zero(d, d);
        for (std::size_t i = 0; i < hy.weights.size(); ++i) {
            const Eigen::VectorXd e = rows_[hy.start + i] - mean;
            scatter += hy.weights[i] * e * e.transpose();
        }
        p.kappa = pr_.kappa0 + p.n;
        p.nu = pr_.nu0 + p.n;
        p.mu = (pr_.kappa0 * pr_.mu0 + p.n * mean) / p.kappa;
        const Eigen::VectorXd delta = mean - pr_.mu0;
        p.psi = pr_.psi0 + scatter + (pr_.kappa0 * p.n / p.kappa) * delta * delta.transpose();
        return p;
    }

    double log_density(const Posterior& p, const Eigen::VectorXd& x) const {
        const Eigen::Index d = x.size();
        if (pr_.emission == BocpdEmission::Gaussian) {
            // Multivariate t with a = ν − d + 1 degrees of freedom.
            const double a = p.nu - double(d) + 1.0;
            const Eigen::MatrixXd sigma = p.psi * (p.kappa + 1.0) / (p.kappa * a);
            const Eigen::VectorXd e = x - p.mu;
            const double q = e.dot(sigma.fullPivLu().solve(e));
            return std::lgamma((a + double(d)) / 2) - std::lgamma(a / 2) - 0.5 * double(d) * std::log(a * kPi) -
                   0.5 * std::log(sigma.determinant()) - (a + double(d)) / 2 * std::log1p(q / a);
        }
        double l = 0.0;
        for (Eigen::Index j = 0; j < d; ++j) {
            const double s2 = p.psi(j, j) * (p.kappa + 1.0) / (p.nu * p.kappa);
            const double t2 = (x(j) - p.mu(j)) * (x(j) - p.mu(j)) / s2;
            l += std::lgamma((p.nu + 1) / 2) - std::lgamma(p.nu / 2) - 0.5 * std::log(p.nu * kPi * s2) -
                 (p.nu + 1) / 2 * std::log1p(t2 / p.nu);
        }
        return l;
    }

    Prior pr_;
    std::vector<Eigen::VectorXd> rows_;
    std::vector<Hyp> hyps_;  // youngest first
};

Prior prior_of(const BocpdCfg& c) {
    const auto d = Eigen::Index(c.n_features);
    Prior p;
    p.emission = c.emission;
    p.mu0 = Eigen::VectorXd::Zero(d);
    if (c.prior_mean) p.mu0 = Eigen::Map<const Eigen::VectorXd>(c.prior_mean->data(), d);
    p.psi0 = Eigen::MatrixXd::Identity(d, d);
    if (c.prior_scale && c.prior_scale->size() == 1) p.psi0 *= (*c.prior_scale)[0];
    if (c.prior_scale && c.prior_scale->size() > 1)
        p.psi0 = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            c.prior_scale->data(), d, d);
    p.kappa0 = c.prior_kappa;
    p.nu0 = c.nu0();
    p.beta = c.robust_beta;
    p.hazard = c.hazard;
    return p;
}

void expect_near_rel(double got, double want, double tol, const std::string& what) {
    EXPECT_NEAR(got, want, tol * std::fmax(1.0, std::fabs(want))) << what;
}

// Every value of every row against the reference.
void expect_matches_reference(const BocpdCfg& cfg, const std::vector<Row>& rows, double tol) {
    Bocpd m(cfg);
    Reference ref(prior_of(cfg));
    const std::size_t d = cfg.n_features;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<double> got = values(learn(m, rows[r]));
        const RefRow want = ref.step(rows[r].x, rows[r].w);
        const std::string at = "row " + std::to_string(r);
        ASSERT_EQ(got.size(), d + 4);
        expect_near_rel(got[0], want.p_change, tol, at + " p_change");
        EXPECT_EQ(got[1], want.run_mode) << at;
        expect_near_rel(got[2], want.run_mean, tol, at + " run_mean");
        for (std::size_t j = 0; j < d; ++j) expect_near_rel(got[3 + j], want.pred[j], tol, at + " pred");
        expect_near_rel(got[3 + d], want.logscore, tol, at + " logscore");
    }
    EXPECT_EQ(m.runs.size(), rows.size() + 1);
    EXPECT_EQ(m.solve_failures, 0u);
}

// Rows whose level jumps at row 18, with uneven weights.
std::vector<Row> jumping_rows(std::size_t n, std::size_t d, unsigned seed) {
    RowDraws draws(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        Row row;
        for (std::size_t j = 0; j < d; ++j) row.x.push_back((r >= 18 ? 2.5 : 0.0) + (j + 1) * 0.3 + draws.z());
        if (d > 1) row.x[1] += 0.6 * row.x[0];
        row.w = draws.w();
        rows.push_back(row);
    }
    return rows;
}

BocpdCfg open_cfg(BocpdEmission e, std::size_t d) {
    BocpdCfg c;
    c.n_features = d;
    c.emission = e;
    c.hazard = 25.0;
    c.prune_below = 0.0;
    c.max_run = 1000;
    c.min_periods = 0.0;
    return c;
}

TEST(Bocpd, FullCovariancesMatchTheRowsOfEachRun) {
    BocpdCfg c = open_cfg(BocpdEmission::Gaussian, 2);
    expect_matches_reference(c, jumping_rows(36, 2, 3), 1e-9);
    c.prior_mean = std::vector<double>{0.5, 1.0};
    c.prior_scale = std::vector<double>{2.0, 0.3, 0.3, 1.0};
    c.prior_kappa = 0.5;
    c.prior_nu = 3.5;
    expect_matches_reference(c, jumping_rows(36, 2, 4), 1e-9);
}

TEST(Bocpd, IndependentFeaturesMatchTheRowsOfEachRun) {
    BocpdCfg c = open_cfg(BocpdEmission::Diag, 3);
    expect_matches_reference(c, jumping_rows(36, 3, 5), 1e-9);
    c.prior_scale = std::vector<double>{0.5};
    c.prior_nu = 1.5;
    c.prior_kappa = 2.0;
    expect_matches_reference(c, jumping_rows(36, 3, 6), 1e-9);
}

TEST(Bocpd, TemperedRowsMatchTheRowsOfEachRun) {
    BocpdCfg c = open_cfg(BocpdEmission::Robust, 2);
    c.robust_beta = 0.5;
    std::vector<Row> rows = jumping_rows(36, 2, 7);
    rows[9].x = {12.0, -9.0};  // an outlier the runs learn only a little of
    expect_matches_reference(c, rows, 1e-9);
}

// The outlier's learning weight: exp((ℓ − c)·β), the density at the row
// over the density at the prediction, tempered.
TEST(Bocpd, AnOutlierTeachesLessInTheRunsItSurprises) {
    BocpdCfg c = open_cfg(BocpdEmission::Robust, 1);
    c.robust_beta = 0.5;
    Bocpd m(c);
    const double t2 = 40.0 * 40.0 / (1.0 * 2.0 / 3.0);  // the prior's t: s² = (κ0 + 1) / (ν0 κ0)
    const double nu = 3.0;
    learn(m, Row{{40.0}, {}, 0.0, 2.0});
    ASSERT_EQ(m.runs.size(), 2u);
    const double weight = std::pow(1.0 + t2 / nu, -(nu + 1) / 2 * 0.5);
    EXPECT_NEAR(m.runs[1].n, 2.0 * weight, 1e-13 * weight);
    EXPECT_LT(m.runs[1].n, 0.01);
    EXPECT_NEAR(m.runs[1].mean[0] + m.runs[1].mean_lo[0], 40.0, 1e-13);  // one row: its mean whatever its weight
    // The same row in a plain diagonal model counts whole.
    c.emission = BocpdEmission::Diag;
    c.robust_beta = 0.0;
    Bocpd plain(c);
    learn(plain, Row{{40.0}, {}, 0.0, 2.0});
    EXPECT_EQ(plain.runs[1].n, 2.0);
}

TEST(Bocpd, TheFirstRowIsPredictedByThePrior) {
    BocpdCfg c = open_cfg(BocpdEmission::Gaussian, 2);
    c.prior_mean = std::vector<double>{1.0, -1.0};
    Bocpd m(c);
    const std::vector<double> out = values(learn(m, Row{{0.5, 0.0}, {}, 0.0, 1.0}));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], 1.0);  // both entries of the new log joint are counted
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[3], 1.0);
    EXPECT_EQ(out[4], -1.0);
    // The prior predictive: a = ν0 − d + 1 = 3, Σ = I (κ0 + 1) / (κ0 a) = (2/3) I.
    const double a = 3.0, s = 2.0 / 3.0, q = (0.25 + 1.0) / s;
    const double want = std::lgamma(2.5) - std::lgamma(1.5) - std::log(a * kPi) - std::log(s) - 2.5 * std::log1p(q / a);
    EXPECT_NEAR(out[5], want, 1e-13);
    EXPECT_EQ(m.runs.size(), 2u);
    EXPECT_EQ(m.n_eff(), 1.0);
    // With the default warm-up of one row the same row gives NaN, and is learned.
    c.min_periods = 1.0;
    Bocpd warm(c);
    for (double v : values(learn(warm, Row{{0.5, 0.0}, {}, 0.0, 1.0}))) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(warm.runs.size(), 2u);
    EXPECT_TRUE(same_bits(warm.logjoint, m.logjoint));
}

TEST(Bocpd, OutputsAreWithheldUntilTheWarmUpWeight) {
    BocpdCfg c = open_cfg(BocpdEmission::Diag, 2);
    c.min_periods = 3.0;
    Bocpd m(c);
    const auto rows = jumping_rows(6, 2, 8);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row = rows[r];
        row.w = 1.0;
        const StepResult s = learn(m, row);
        EXPECT_EQ(s.n_eff, double(r));
        for (double v : values(s)) EXPECT_EQ(std::isnan(v), r < 3) << r;
    }
}

TEST(Bocpd, AWeightlessRowIsScoredAndLeavesTheModel) {
    Bocpd m = changepoint::trained(changepoint::base_cfg(), 15);
    const auto before = codec::to_msgpack(m.saved());
    const Row row{{0.2, -0.1, 1.0}, {}, 1.0, 0.0};
    const std::vector<double> scored = values(score(m, row));
    const StepResult s = learn(m, row);
    EXPECT_TRUE(same_bits(values(s), scored));
    EXPECT_TRUE(std::isfinite(scored[0]));
    EXPECT_EQ(s.n_eff, m.n_eff());
    EXPECT_EQ(codec::to_msgpack(m.saved()), before);
    for (double w : {-1.0, kNaN}) {
        learn(m, Row{{0.2, -0.1, 1.0}, {}, 1.0, w});
        EXPECT_EQ(codec::to_msgpack(m.saved()), before);
    }
}

TEST(Bocpd, TheRowsHazard) {
    BocpdCfg c = open_cfg(BocpdEmission::Diag, 2);
    c.hazard = 40.0;
    const auto rows = jumping_rows(12, 2, 9);
    BocpdCfg from_row = c;
    from_row.hazard_from_row = true;
    // An absent entry falls back to `hazard`; a present one replaces it.
    Bocpd fixed(c), read(from_row);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row = rows[r];
        row.y = {TargetEntry{r % 2 == 0, r % 2 == 0 ? 40.0 : 7.0}};
        EXPECT_TRUE(same_bits(values(learn(read, row)), values(learn(fixed, rows[r]))));
    }
    // A hazard of 1 or less, infinite or NaN fails the row: NaN outputs, a
    // failure counted when the row has weight, and nothing learned.
    for (double h : {1.0, 0.5, -3.0, kInf, kNaN}) {
        Bocpd m(from_row);
        learn(m, rows[0]);
        const auto lj = m.logjoint;
        const StepResult s = learn(m, Row{rows[1].x, {TargetEntry{true, h}}, 1.0, 2.0});
        for (double v : values(s)) EXPECT_TRUE(std::isnan(v)) << h;
        EXPECT_EQ(m.solve_failures, 1u) << h;
        EXPECT_EQ(m.n_eff(), rows[0].w + 2.0) << h;
        EXPECT_EQ(m.logjoint, lj) << h;
        learn(m, Row{rows[1].x, {TargetEntry{true, h}}, 1.0, 0.0});
        EXPECT_EQ(m.solve_failures, 1u) << h;
    }
}

// The hazard of a row other than the configured one: the same rows at a
// hazard of 5 read from the row match a model configured at 5.
TEST(Bocpd, ARowsHazardActsAsTheConfiguredOne) {
    BocpdCfg c = open_cfg(BocpdEmission::Gaussian, 2);
    c.hazard = 250.0;
    c.hazard_from_row = true;
    BocpdCfg five = c;
    five.hazard = 5.0;
    five.hazard_from_row = false;
    Bocpd read(c), fixed(five);
    for (Row row : jumping_rows(10, 2, 10)) {
        EXPECT_TRUE(same_bits(values(learn(fixed, row)), [&] {
            row.y = {TargetEntry{true, 5.0}};
            return values(learn(read, row));
        }()));
    }
}

// The model `open` would be with its configuration edited, after both have
// learned the next row: the step of the edited rule beside the open one.
template <class Edit>
Bocpd step_beside(Bocpd& open, Edit edit, const Row& next) {
    BocpdState s = open.saved();
    edit(s.cfg.edit());
    Bocpd edited = Bocpd::restore_record(std::move(s));
    learn(open, next);
    learn(edited, next);
    return edited;
}

// One step of a pruning model against the same state unpruned: the kept
// hypotheses are the newest and those whose posterior reaches the bound.
TEST(Bocpd, PruningKeepsTheNewestAndThoseAboveTheBound) {
    Bocpd open(open_cfg(BocpdEmission::Diag, 2));
    const auto rows = jumping_rows(30, 2, 11);
    for (std::size_t r = 0; r < 25; ++r) learn(open, rows[r]);
    const Bocpd pruned = step_beside(open, [](BocpdCfg& c) { c.prune_below = 0.01; }, rows[25]);
    // The bound against the normalised posterior of the unpruned step.
    long double z = 0;
    for (double v : open.logjoint) z += std::exp(static_cast<long double>(v));
    std::vector<double> lens, lj;
    for (std::size_t r = 0; r < open.runs.size(); ++r) {
        if (r == 0 || std::exp(static_cast<long double>(open.logjoint[r])) / z >= 0.01L) {
            lens.push_back(open.runs[r].len);
            lj.push_back(open.logjoint[r]);
        }
    }
    ASSERT_LT(lens.size(), open.runs.size());
    ASSERT_GT(lens.size(), 1u);
    std::vector<double> got_lens;
    for (const tamsel::Run& r : pruned.runs) got_lens.push_back(r.len);
    EXPECT_EQ(got_lens, lens);
    EXPECT_EQ(pruned.logjoint, lj);
    // Without pruning the list grows by one a row up to max_run.
    EXPECT_EQ(open.runs.size(), 27u);
}

// max_run = 2: the newest run and one older hypothesis holding the mass of
// all the others, with the statistics of the younger of them.
TEST(Bocpd, TruncationMergesTheOldestHypotheses) {
    BocpdCfg c = open_cfg(BocpdEmission::Gaussian, 2);
    Bocpd open(c);
    const auto rows = jumping_rows(12, 2, 12);
    for (std::size_t r = 0; r < 6; ++r) learn(open, rows[r]);
    const Bocpd two = step_beside(open, [](BocpdCfg& cfg) { cfg.max_run = 2; }, rows[6]);
    ASSERT_EQ(two.runs.size(), 2u);
    EXPECT_EQ(two.logjoint[0], open.logjoint[0]);
    long double tail = 0;
    for (std::size_t r = 1; r < open.logjoint.size(); ++r) tail += std::exp(static_cast<long double>(open.logjoint[r]));
    EXPECT_NEAR(two.logjoint[1], double(std::log(tail)), 1e-12);
    EXPECT_EQ(two.runs[1].len, open.runs[1].len);
    EXPECT_EQ(two.runs[1].m2, open.runs[1].m2);
    // A model built with max_run 2 keeps two hypotheses from its second row on.
    c.max_run = 2;
    Bocpd kept(c);
    for (const Row& row : rows) {
        learn(kept, row);
        EXPECT_EQ(kept.runs.size(), 2u);
        EXPECT_EQ(kept.runs.size(), kept.logjoint.size());
    }
}

TEST(Bocpd, EqualHypothesesReportTheYoungerLength) {
    BocpdState s = Bocpd(open_cfg(BocpdEmission::Diag, 1)).saved();
    tamsel::Run older = s.runs[0];
    older.len = 4;
    s.runs.push_back(older);
    s.logjoint = {-2.0, -2.0};
    const Bocpd tie = Bocpd::restore_record(s);
    EXPECT_EQ(values(score(tie, Row{{0.0}, {}, 0.0, 1.0}))[1], 0.0);
    s.logjoint = {-2.0, -1.9999};
    EXPECT_EQ(values(score(Bocpd::restore_record(s), Row{{0.0}, {}, 0.0, 1.0}))[1], 4.0);
    // The run mean weighs the lengths by the posterior: here 2 each way.
    s.logjoint = {-2.0, -2.0};
    EXPECT_NEAR(values(score(tie, Row{{0.0}, {}, 0.0, 1.0}))[2], 2.0, 1e-15);
}

// A run without a predictive (its scale has no factor) or a row no
// hypothesis gives a density fails the row: NaN outputs, a failure counted,
// the weight counted, nothing learned.
TEST(Bocpd, RowsWithoutAPredictiveTeachNothing) {
    struct Case {
        const char* what;
        BocpdEmission emission;
        std::vector<double> m2;
        std::vector<double> x;
    };
    const std::vector<Case> cases = {
        {"a full scale without a factor", BocpdEmission::Gaussian, {-10, 0, 0, -10}, {0.1, 0.2}},
        {"a feature scale below zero", BocpdEmission::Diag, {-10, 1}, {0.1, 0.2}},
        {"a row beyond every density", BocpdEmission::Diag, {0, 0}, {1e200, 0.0}},
        {"a row beyond every full density", BocpdEmission::Gaussian, {0, 0, 0, 0}, {1e200, 0.0}},
    };
    for (const Case& tc : cases) {
        BocpdState s = Bocpd(open_cfg(tc.emission, 2)).saved();
        s.runs[0].m2 = tc.m2;
        Bocpd m = Bocpd::restore_record(s);
        const auto before = m.runs.size();
        const StepResult out = learn(m, Row{tc.x, {}, 0.0, 1.5});
        for (double v : values(out)) EXPECT_TRUE(std::isnan(v)) << tc.what;
        EXPECT_EQ(out.n_eff, 0.0) << tc.what;
        EXPECT_EQ(m.n_eff(), 1.5) << tc.what;
        EXPECT_EQ(m.solve_failures, 1u) << tc.what;
        EXPECT_EQ(m.runs.size(), before) << tc.what;
        EXPECT_EQ(m.runs[0].m2, tc.m2) << tc.what;
    }
}

TEST(Bocpd, ALowPartOfAnotherLengthIsResizedWhenTheRunLearns) {
    BocpdCfg c = changepoint::base_cfg();
    c.prune_below = 0.0;
    BocpdState s = changepoint::trained(c, 5).saved();
    s.runs[2].mean_lo = {1e-17};
    Bocpd m = Bocpd::restore_record(s);
    learn(m, changepoint::make_rows(1, 2)[0]);
    EXPECT_EQ(m.runs[3].mean_lo.size(), 3u);
}

// Restoring a configuration the model could not have been built with is
// refused with the rule it breaks: its lengths and bounds are indexed by
// every row.
TEST(Bocpd, RestoreRefusesAConfigurationNoModelHas) {
    const BocpdState good = changepoint::trained(changepoint::base_cfg(), 5).saved();
    const auto refusal = restore_error_of<Bocpd>;
    BocpdState s = good;
    s.cfg.edit().max_run = 0;
    EXPECT_EQ(refusal(s), "invalid state: bocpd: max_run must be >= 2");
    s = good;
    s.cfg.edit().max_run = std::uint64_t{1} << 31;
    EXPECT_EQ(refusal(s),
              "invalid state: bocpd: max_run must be <= 1048576 (got 2147483648); the run-length hypotheses cannot "
              "be held in memory");
    s = good;
    s.cfg.edit().prior_mean = std::vector<double>{1.0};
    EXPECT_EQ(refusal(s), "invalid state: bocpd: prior_mean must be 3 values, got 1");
    s = good;
    s.cfg.edit().prior_scale = std::vector<double>{1.0, 2.0};
    EXPECT_EQ(refusal(s), "invalid state: bocpd: prior_scale is a scalar or a 3x3 matrix, got 2 values");
    // Empty runs and log joints are the shape's refusal, which comes first.
    s.runs.clear();
    s.logjoint.clear();
    EXPECT_EQ(refusal(s), "invalid state: bocpd: the state has the wrong shape");
    EXPECT_EQ(refusal(good), "");
}

// The model takes it at positive arguments only (half the degrees of
// freedom); below 0.5 through the reflection.
TEST(Bocpd, LogGammaFollowsTheLibrary) {
    for (double x : {1e-3, 0.3, 0.5, 1.0, 1.5, 2.0, 2.5, 3.7, 10.5, 57.25, 171.5, 1e4}) {
        const double want = std::lgamma(x);
        EXPECT_NEAR(bocpd::lgamma(x), want, 2e-14 * std::fmax(1.0, std::fabs(want))) << x;
    }
}

TEST(Bocpd, LogSumExpPassesNaNOverForTheMaximum) {
    const std::vector<double> plain = {-1.0, -2.0, -3.0};
    EXPECT_NEAR(bocpd::log_sum_exp(plain), std::log(std::exp(-1.0) + std::exp(-2.0) + std::exp(-3.0)), 1e-15);
    EXPECT_EQ(bocpd::log_sum_exp(std::vector<double>{}), -kInf);
    EXPECT_EQ(bocpd::log_sum_exp(std::vector<double>{-kInf, -kInf}), -kInf);
    EXPECT_EQ(bocpd::log_sum_exp(std::vector<double>{-kInf, kInf}), kInf);
    EXPECT_EQ(bocpd::log_sum_exp(std::vector<double>{kNaN, -kInf}), -kInf);
    EXPECT_TRUE(std::isnan(bocpd::log_sum_exp(std::vector<double>{kNaN, 0.0})));
}

}  // namespace
}  // namespace tamsel::testing
