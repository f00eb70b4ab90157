// The hidden Markov model against an independent computation: every state
// kept as the rows it was given with their decayed weights, its mean,
// covariance and prior scale recomputed from them in two passes, the
// Gaussian densities from the library's determinant and inverse, and the
// forward filter carried in probabilities rather than logs. Then the edges:
// warm-up and seeding, given states, weightless rows, a transition prior of
// zero, time-varying transitions, rows no state can take, and restores.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/codec/made_range.hpp"
#include "core/hmm.hpp"
#include "core/seen.hpp"
#include "hmm_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kTwoPi = 6.283185307179586;

// One state: its initial moments (given states) and the rows it was given,
// each with its weight decayed to now.
struct RefState {
    std::optional<std::pair<VectorXd, MatrixXd>> init;
    double w_init = 0.0;
    std::vector<VectorXd> rows;
    std::vector<double> w;
    // The contribution that found the state empty: the prior's scale is its
    // decayed weight over the whole.
    std::optional<std::size_t> first;  // index into rows; none with init
    bool first_is_init = false;

    double total() const {
        double t = w_init;
        for (double x : w) t += x;
        return t;
    }
    void decay(double f) {
        w_init *= f;
        for (double& x : w) x *= f;
    }
    void add(const VectorXd& x, double weight) {
        if (!(weight > 0)) return;
        if (!(total() > 0)) {
            first = rows.size();
            first_is_init = false;
        }
        rows.push_back(x);
        w.push_back(weight);
    }
    VectorXd mean(Eigen::Index n) const {
        const double t = total();
        VectorXd m = VectorXd::Zero(n);
        if (!(t > 0)) return m;
        if (init) m += w_init * init->first;
        for (std::size_t i = 0; i < rows.size(); ++i) m += w[i] * rows[i];
        return m / t;
    }
    MatrixXd cov(Eigen::Index n) const {
        const double t = total();
        MatrixXd c = MatrixXd::Zero(n, n);
        if (!(t > 0)) return c;
        const VectorXd m = mean(n);
        if (init) c += w_init * (init->second + (init->first - m) * (init->first - m).transpose());
        for (std::size_t i = 0; i < rows.size(); ++i) c += w[i] * (rows[i] - m) * (rows[i] - m).transpose();
        return c / t;
    }
    double prior_scale() const {
        const double t = total();
        if (!(t > 0)) return 1.0;
        return (first_is_init ? w_init : w[*first]) / t;
    }
};

struct RefOut {
    std::vector<double> p, p1;
    double state = 0, loglik = 0;
    bool formed = false;
};

class Reference {
public:
    explicit Reference(const HmmCfg& c) : c_(c), n_(Eigen::Index(c.n_features)), k_(Eigen::Index(c.k)) {
        states_.resize(std::size_t(k_));
        p_ = VectorXd::Constant(k_, 1.0 / double(k_));
        a_ = MatrixXd::Zero(k_, k_);
        if (c.means) {
            for (Eigen::Index i = 0; i < k_; ++i) {
                VectorXd m = Eigen::Map<const VectorXd>(c.means->data() + i * n_, n_);
                MatrixXd s = Eigen::Map<const MatrixXd>(c.covs->data() + i * n_ * n_, n_, n_).transpose();
                states_[std::size_t(i)].init = std::pair{m, s};
                states_[std::size_t(i)].w_init = 1.0;
                states_[std::size_t(i)].first_is_init = true;
            }
            seeded_ = true;
        }
    }

    RefOut step(const std::vector<double>& xv, std::optional<double> z, double dt, double w) {
        const VectorXd x = Eigen::Map<const VectorXd>(xv.data(), n_);
        const double f = decay_factor(c_.decay, dt);
        RefOut out;
        VectorXd ll(k_), gamma(k_);
        MatrixXd trans;
        if (seeded_) {
            trans = transitions(z);
            const VectorXd p1 = trans.transpose() * p_;
            for (Eigen::Index i = 0; i < k_; ++i) ll(i) = log_density(std::size_t(i), x);
            VectorXd joint = p1.array() * ll.array().exp();
            out.formed = ll.allFinite() && joint.sum() > 0;
            if (out.formed) {
                gamma = joint / joint.sum();
                out.p.assign(p_.data(), p_.data() + k_);
                out.p1.assign(p1.data(), p1.data() + k_);
                Eigen::Index best = 0;
                for (Eigen::Index j = 1; j < k_; ++j)
                    if (p1(j) > p1(best)) best = j;
                out.state = double(best);
                out.loglik = std::log(joint.sum());
            }
        }
        for (auto& h : held_) h.second *= f;
        n_eff_ *= f;
        if (!(w > 0)) {
            if (c_.learn) decay_all(f);
            return out;
        }
        if (!seeded_) {
            n_eff_ += w;
            held_.push_back({x, w});
            if (held_.size() >= c_.warm_rows) seed();
            return out;
        }
        if (!out.formed) {
            ++failures_;
            if (c_.learn) decay_all(f);
            return out;
        }
        n_eff_ += w;
        if (c_.learn) {
            if (!c_.tvtp) {
                MatrixXd xi(k_, k_);
                for (Eigen::Index i = 0; i < k_; ++i)
                    for (Eigen::Index j = 0; j < k_; ++j) xi(i, j) = p_(i) * trans(i, j) * std::exp(ll(j));
                a_ = a_ * f + w * xi / xi.sum();
            }
            for (Eigen::Index j = 0; j < k_; ++j) {
                states_[std::size_t(j)].decay(f);
                states_[std::size_t(j)].add(x, gamma(j) * w);
            }
        }
        p_ = gamma;
        return out;
    }

    double n_eff() const { return n_eff_; }
    std::size_t failures() const { return failures_; }
    const MatrixXd& counts() const { return a_; }
    VectorXd mean(std::size_t i) const { return states_[i].mean(n_); }
    MatrixXd cov(std::size_t i) const { return states_[i].cov(n_); }

private:
    MatrixXd transitions(const std::optional<double>& z) const {
        MatrixXd t(k_, k_);
        if (c_.tvtp) {
            const double zz = z && std::isfinite(*z) ? *z : 0.0;
            for (Eigen::Index i = 0; i < k_; ++i) {
                for (Eigen::Index j = 0; j < k_; ++j)
                    t(i, j) = std::exp(c_.tvtp->first[std::size_t(i * k_ + j)] + c_.tvtp->second[std::size_t(i * k_ + j)] * zz);
                t.row(i) /= t.row(i).sum();
            }
            return t;
        }
        for (Eigen::Index i = 0; i < k_; ++i) {
            for (Eigen::Index j = 0; j < k_; ++j)
                t(i, j) = a_(i, j) + (c_.transition ? c_.transition_prior * double(k_) * (*c_.transition)[std::size_t(i * k_ + j)]
                                                    : c_.transition_prior);
            const double s = t.row(i).sum();
            if (s > 0)
                t.row(i) /= s;
            else
                t.row(i).setConstant(1.0 / double(k_));
        }
        return t;
    }

    MatrixXd emission_cov(std::size_t i) const {
        return cov(i) + c_.precision_prior * states_[i].prior_scale() * MatrixXd::Identity(n_, n_);
    }

    double log_density(std::size_t i, const VectorXd& x) const {
        MatrixXd s;
        switch (c_.covariance) {
            case Covariance::Full: s = emission_cov(i); break;
            case Covariance::Diagonal: s = MatrixXd(emission_cov(i).diagonal().asDiagonal()); break;
            case Covariance::Shared: {
                double total = 0;
                for (const RefState& st : states_) total += st.total();
                s = MatrixXd::Zero(n_, n_);
                for (std::size_t j = 0; j < states_.size(); ++j)
                    s += (total > 0 ? states_[j].total() / total : 1.0 / double(k_)) * emission_cov(j);
                break;
            }
        }
        const VectorXd e = x - mean(i);
        return -0.5 * std::log(s.determinant()) - 0.5 * double(n_) * std::log(kTwoPi) -
               0.5 * e.dot(s.fullPivLu().solve(e));
    }

    void decay_all(double f) {
        a_ *= f;
        for (RefState& s : states_) s.decay(f);
    }

    // The first k distinct rows are the centres; each row joins its nearest.
    void seed() {
        std::vector<VectorXd> centres;
        for (const auto& [row, w] : held_) {
            bool seen = false;
            for (const VectorXd& c : centres) seen = seen || c == row;
            if (!seen && centres.size() < std::size_t(k_)) centres.push_back(row);
        }
        ASSERT_EQ(centres.size(), std::size_t(k_));
        for (const auto& [row, w] : held_) {
            std::size_t best = 0;
            for (std::size_t c = 1; c < centres.size(); ++c)
                if ((row - centres[c]).squaredNorm() < (row - centres[best]).squaredNorm()) best = c;
            states_[best].add(row, w);
        }
        held_.clear();
        seeded_ = true;
    }

    HmmCfg c_;
    Eigen::Index n_, k_;
    std::vector<RefState> states_;
    VectorXd p_;
    MatrixXd a_;
    double n_eff_ = 0.0;
    std::vector<std::pair<VectorXd, double>> held_;
    bool seeded_ = false;
    std::size_t failures_ = 0;
};

void expect_near_rel(double got, double want, double tol, const std::string& what) {
    EXPECT_NEAR(got, want, tol * std::fmax(1.0, std::fabs(want))) << what;
}

// Every row's values, and the model's counts and states at the end.
void expect_matches_reference(const HmmCfg& cfg, const std::vector<Row>& rows, double tol) {
    Hmm m(cfg);
    Reference ref(cfg);
    const std::size_t k = cfg.k;
    std::size_t shown = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::optional<double> z =
            cfg.tvtp && rows[r].y[0].usable ? std::optional<double>(rows[r].y[0].value) : std::nullopt;
        const StepResult s = learn(m, rows[r]);
        const RefOut want = ref.step(rows[r].x, z, rows[r].dt, rows[r].w);
        const std::vector<double> got = values(s);
        const std::string at = "row " + std::to_string(r);
        ASSERT_EQ(got.size(), 2 * k + 2) << at;
        const bool withheld = !want.formed || cfg.min_periods > s.n_eff;
        if (withheld) {
            for (double v : got) EXPECT_TRUE(std::isnan(v)) << at;
            continue;
        }
        ++shown;
        for (std::size_t j = 0; j < k; ++j) {
            expect_near_rel(got[j], want.p[j], tol, at + " p");
            expect_near_rel(got[k + j], want.p1[j], tol, at + " p1");
        }
        EXPECT_EQ(got[2 * k], want.state) << at;
        expect_near_rel(got[2 * k + 1], want.loglik, tol, at + " loglik");
        expect_near_rel(m.n_eff(), ref.n_eff(), tol, at + " n_eff");
    }
    EXPECT_GT(shown, rows.size() / 2);
    EXPECT_EQ(m.solve_failures, ref.failures());
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) expect_near_rel(m.a[i * k + j], ref.counts()(Eigen::Index(i), Eigen::Index(j)), tol, "a");
        const VectorXd mean = ref.mean(i);
        const MatrixXd cov = ref.cov(i);
        for (Eigen::Index j = 0; j < mean.size(); ++j) {
            expect_near_rel(m.states[i].m[std::size_t(j)] + m.states[i].m_lo[std::size_t(j)], mean(j), tol, "mean");
            for (Eigen::Index l = 0; l < mean.size(); ++l)
                expect_near_rel(m.states[i].c[std::size_t(j * mean.size() + l)], cov(j, l), tol, "cov");
        }
    }
}

HmmCfg first_seeded(Covariance cov) {
    HmmCfg c = regimes::base_cfg();
    c.covariance = cov;
    c.seed_rule = SeedRule::First;
    return c;
}

TEST(Hmm, SeededFullCovariancesMatchTheRowsOfEachState) {
    expect_matches_reference(first_seeded(Covariance::Full), regimes::make_rows(60, 3), 1e-9);
}

TEST(Hmm, SeededDiagonalStatesMatchTheRowsOfEachState) {
    HmmCfg c = first_seeded(Covariance::Diagonal);
    c.decay = Lam{0.97};
    c.transition_prior = 0.5;
    c.transition = std::vector<double>{0.7, 0.3, 0.4, 0.6};
    expect_matches_reference(c, regimes::make_rows(60, 4), 1e-9);
}

TEST(Hmm, GivenSharedStatesMatchTheRowsOfEachState) {
    HmmCfg c = regimes::given_cfg();
    c.covariance = Covariance::Shared;
    c.min_periods = 4;
    expect_matches_reference(c, regimes::make_rows(50, 5), 1e-9);
}

TEST(Hmm, TimeVaryingTransitionsMatchTheirSoftmax) {
    HmmCfg c = regimes::given_cfg();
    c.tvtp = std::pair{std::vector<double>{2, 0, 0, 2}, std::vector<double>{-1, 1, 1, -1}};
    expect_matches_reference(c, regimes::make_rows(50, 6), 1e-9);
    // Three states, frozen: the filter alone.
    HmmCfg three = c;
    three.k = 3;
    three.means = std::vector<double>{0, 1, 3, -1, 1, 0};
    three.covs = std::vector<double>{0.1, 0, 0, 0.1, 1, 0.5, 0.5, 1.5, 2, 0, 0, 2};
    three.tvtp = std::pair{std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}, std::vector<double>(9, 0.3)};
    three.learn = false;
    expect_matches_reference(three, regimes::make_rows(40, 7), 1e-9);
}

// Without given states the first warm_rows rows of weight return NaN, the
// row that completes the buffer included; the states then hold the rows
// assigned to the centres the seeding rule picks.
TEST(Hmm, WarmUpRowsAreHeldThenAssignedToTheSeedCentres) {
    HmmCfg c = regimes::base_cfg();
    c.seed_rule = SeedRule::Lloyd;
    c.seed = 17;
    c.warm_rows = 8;
    c.decay = Halflife{5.0};
    Hmm m(c);
    const auto rows = regimes::make_rows(20, 8);
    std::vector<std::vector<double>> held;
    std::vector<double> weights;
    for (std::size_t r = 0; r < 8; ++r) {
        Row row = rows[r];
        if (r == 3) row.w = 0.0;  // not held
        for (double v : values(learn(m, row))) EXPECT_TRUE(std::isnan(v)) << r;
        for (double& w : weights) w *= decay_factor(c.decay, row.dt);
        if (row.w > 0) {
            held.push_back(row.x);
            weights.push_back(row.w);
        }
        EXPECT_EQ(m.seeded, false);
        EXPECT_EQ(m.buffer.size(), held.size());
    }
    // The eighth held row seeds.
    for (double& w : weights) w *= decay_factor(c.decay, rows[8].dt);
    held.push_back(rows[8].x);
    weights.push_back(rows[8].w);
    for (double v : values(learn(m, rows[8]))) EXPECT_TRUE(std::isnan(v));
    ASSERT_TRUE(m.seeded);
    EXPECT_TRUE(m.buffer.empty());
    const auto centres = kmeans::seed(held, weights, 2, SeedRule::Lloyd, 17, true, std::vector<double>{1, 1});
    ASSERT_TRUE(centres.has_value());
    for (std::size_t s = 0; s < 2; ++s) {
        double w = 0, mx = 0, my = 0;
        for (std::size_t r = 0; r < held.size(); ++r) {
            const auto d = [&](std::size_t j) {
                return std::pow(held[r][0] - (*centres)[j][0], 2) + std::pow(held[r][1] - (*centres)[j][1], 2);
            };
            if ((d(1) < d(0) ? 1u : 0u) != s) continue;
            w += weights[r];
            mx += weights[r] * held[r][0];
            my += weights[r] * held[r][1];
        }
        EXPECT_NEAR(m.states[s].w_sum, w, 1e-12 * w);
        EXPECT_NEAR(m.states[s].m[0] + m.states[s].m_lo[0], mx / w, 1e-12);
        EXPECT_NEAR(m.states[s].m[1] + m.states[s].m_lo[1], my / w, 1e-12);
    }
    EXPECT_TRUE(std::isfinite(values(learn(m, rows[9]))[5]));
}

// Given states, min_periods 5, unit weights, no decay: five rows of NaN
// while the probabilities already move.
TEST(Hmm, GivenStatesFilterFromTheFirstRow) {
    HmmCfg c = regimes::given_cfg();
    c.min_periods = 5;
    c.decay = Halflife{kInf};
    Hmm m(c);
    const auto rows = regimes::make_rows(7, 9);
    for (std::size_t r = 0; r < 7; ++r) {
        Row row = rows[r];
        row.w = 1.0;
        const std::vector<double> before(m.p.begin(), m.p.end());
        const StepResult s = learn(m, row);
        EXPECT_EQ(s.n_eff, double(r));
        for (double v : values(s)) EXPECT_EQ(std::isnan(v), r < 5) << r;
        EXPECT_NE(m.p, before) << r;
    }
}

TEST(Hmm, AWeightlessRowIsFilteredAndOnlyDecays) {
    Hmm m = regimes::trained(regimes::base_cfg(), 25);
    ASSERT_TRUE(m.seeded);
    const Row row{{0.1, 0.9}, {TargetEntry{}}, 2.0, 0.0};
    const std::vector<double> scored = values(score(m, row));
    const Hmm before = m;
    EXPECT_TRUE(same_bits(values(learn(m, row)), scored));
    EXPECT_EQ(m.p, before.p);
    const double f = decay_factor(m.cfg->decay, 2.0);
    for (std::size_t i = 0; i < m.a.size(); ++i) EXPECT_EQ(m.a[i], before.a[i] * f);
    for (std::size_t s = 0; s < m.states.size(); ++s) {
        EXPECT_DOUBLE_EQ(m.states[s].w_sum, before.states[s].w_sum * f);
        EXPECT_EQ(m.states[s].m, before.states[s].m);
        EXPECT_EQ(m.states[s].c, before.states[s].c);
    }
    EXPECT_EQ(m.n_eff(), before.n_eff() * f);
    // Frozen, a weightless row changes nothing but the held weight.
    HmmCfg frozen = regimes::given_cfg();
    frozen.learn = false;
    Hmm still = regimes::trained(frozen, 10);
    const HmmState saved = still.saved();
    learn(still, row);
    EXPECT_EQ(codec::to_msgpack(still.states), codec::to_msgpack(saved.states));
    EXPECT_EQ(still.a, saved.a);
}

// A model whose learned rows have all decayed to no weight (a gap in the
// clock of a million halflives here; over a thousand halflives of unusable
// rows alike) seeds again: from the next row on it gives what a new model
// gives. States given outright stay as they are.
TEST(Hmm, AModelThatForgotEveryRowSeedsAgainAsANewOne) {
    const Row gap{{0.1, 0.9}, {TargetEntry{}}, 4e7, 0.0};
    for (Covariance cov : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        const std::string what = std::to_string(static_cast<int>(cov));
        HmmCfg c = regimes::base_cfg();
        c.covariance = cov;
        Hmm m = regimes::trained(c, 40), fresh(c);
        ASSERT_TRUE(m.seeded) << what;
        learn(m, gap);
        EXPECT_FALSE(m.seeded) << what;
        EXPECT_EQ(restore_error_of<Hmm>(m.saved()), "") << what;
        for (const Row& row : regimes::make_rows(40, 8))
            EXPECT_TRUE(same_bits(values(learn(m, row)), values(learn(fresh, row)))) << what;
        EXPECT_TRUE(m.seeded) << what;
        EXPECT_EQ(codec::to_msgpack(m.states), codec::to_msgpack(fresh.states)) << what;
    }
    Hmm given = regimes::trained(regimes::given_cfg(), 20);
    learn(given, gap);
    EXPECT_TRUE(given.seeded);
    EXPECT_EQ(given.n_eff(), 0.0);
    EXPECT_TRUE(std::ranges::all_of(values(learn(given, regimes::make_rows(1, 8)[0])),
                                    [](double v) { return !std::isnan(v); }));
}

// With no transition prior and no counts yet, the given transition matrix
// plays no part: the first row's one-step probabilities are p itself.
TEST(Hmm, NoTransitionPriorStartsUniform) {
    HmmCfg c = regimes::given_cfg();
    c.transition_prior = 0;
    c.transition = std::vector<double>{0.99, 0.01, 0.01, 0.99};
    Hmm m(c);
    std::vector<double> t;
    m.transition_matrix(t);
    EXPECT_EQ(t, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
    const std::vector<double> out = values(learn(m, Row{{0.0, 1.0}, {}, 0.0, 1.0}));
    EXPECT_EQ(out[2], 0.5);
    EXPECT_EQ(out[3], 0.5);
    // With the prior, the given rows are the prior's shape.
    c.transition_prior = 2;
    Hmm p(c);
    p.transition_matrix(t);
    EXPECT_NEAR(t[0], 0.99, 1e-15);
    EXPECT_NEAR(t[3], 0.99, 1e-15);
}

// A null or non-finite exogenous value gives the transitions of z = 0.
TEST(Hmm, AMissingExogenousValueIsZero) {
    HmmCfg c = regimes::given_cfg();
    c.tvtp = std::pair{std::vector<double>{0.5, 0, 0, 0.5}, std::vector<double>{3, -3, 1, 0}};
    const Row base{{0.5, 0.5}, {TargetEntry{true, 0.0}}, 1.0, 1.0};
    const Hmm m(c);
    const std::vector<double> at_zero = values(score(m, base));
    for (TargetEntry e : {TargetEntry{false, 7.0}, TargetEntry{true, kNaN}, TargetEntry{true, kInf}}) {
        Row row = base;
        row.y = {e};
        EXPECT_TRUE(same_bits(values(score(m, row)), at_zero));
    }
    Row none = base;
    none.y.clear();
    EXPECT_TRUE(same_bits(values(score(m, none)), at_zero));
    Row two = base;
    two.y = {TargetEntry{true, 2.0}};
    EXPECT_FALSE(same_bits(values(score(m, two)), at_zero));
}

// Rows no state gives a finite density (here every state's covariance has
// no factor, or a zero variance): NaN outputs, a failure counted, the
// row's weight not counted, p kept; learning only decays (and brings the
// states back, below).
TEST(Hmm, RowsWithoutAPosteriorOnlyDecay) {
    for (Covariance cov : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        HmmCfg c = regimes::given_cfg();
        c.covariance = cov;
        c.decay = Lam{0.5};
        // Broken in the live model itself (a restore refuses negative
        // variances); its factor cache is empty after the restore.
        Hmm m = Hmm::restore_record(regimes::trained(c, 6).saved());
        for (EwCov& st : m.states) {
            st.c = {-5, 0, 0, -5};
            st.precision_scale = 0;
        }
        const Hmm before = m;
        const StepResult s = learn(m, Row{{0.0, 1.0}, {}, 1.0, 3.0});
        for (double v : values(s)) EXPECT_TRUE(std::isnan(v));
        EXPECT_EQ(s.n_eff, before.n_eff());
        EXPECT_EQ(m.n_eff(), before.n_eff() * 0.5);
        EXPECT_EQ(m.solve_failures, before.solve_failures + 1);
        EXPECT_EQ(m.p, before.p);
        for (std::size_t i = 0; i < m.a.size(); ++i) EXPECT_EQ(m.a[i], before.a[i] * 0.5);
        EXPECT_EQ(m.states[0].m, before.states[0].m);
        EXPECT_EQ(m.states[0].w_sum, before.states[0].w_sum * 0.5);
        // Without weight it is not counted.
        learn(m, Row{{0.0, 1.0}, {}, 1.0, 0.0});
        EXPECT_EQ(m.solve_failures, before.solve_failures + 1);
    }
}

// A state whose variance in a column has decayed to the least ridge (a
// column held at one value for longer than the prior's ridge lasts) has no
// density for a row that moves the column. While another state has one, it
// takes no share of the row and the row is learned; where none has one the
// row fails. Either way each such state is brought back: the mean square of
// the row's deviations from its means is added to its variances, so that
// the next such row has a density under it.
TEST(Hmm, AStateWithoutADensityTakesNoShareAndIsBroughtBack) {
    const double least = std::numeric_limits<double>::denorm_min();
    for (Covariance cov : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        for (const bool both : {false, true}) {
            // A shared covariance pools the states: only a column that every
            // state holds at one value leaves them without a density.
            if (cov == Covariance::Shared && !both) continue;
            HmmCfg c = regimes::given_cfg();
            c.covariance = cov;
            HmmState saved = regimes::trained(c, 6).saved();
            for (std::size_t i = 0; i < (both ? 2u : 1u); ++i) {
                EwCov& st = saved.states[i];
                st.c = {1.0, 0.0, 0.0, 0.0};
                st.precision_scale = least / c.precision_prior;
            }
            Hmm m = Hmm::restore_record(saved);
            const Hmm before = m;
            const std::vector<double> x = {0.5, 7.0};
            const StepResult s = learn(m, Row{x, {}, 1.0, 1.0});
            const std::string what = std::to_string(static_cast<int>(cov)) + (both ? " both" : " one");
            EXPECT_EQ(m.solve_failures, before.solve_failures + (both ? 1 : 0)) << what;
            for (double v : values(s)) EXPECT_EQ(std::isnan(v), both) << what;
            if (!both) {
                EXPECT_EQ(m.p[0], 0.0) << what;
                EXPECT_EQ(m.p[1], 1.0) << what;
                EXPECT_GT(m.states[1].w_sum, before.states[1].w_sum * 0.99) << what;
            }
            for (std::size_t i = 0; i < (both ? 2u : 1u); ++i) {
                const EwCov& st = before.states[i];
                const double d0 = x[0] - st.m[0] - st.m_lo[0], d1 = x[1] - st.m[1] - st.m_lo[1];
                const double ridge = (d0 * d0 + d1 * d1) / 2.0;
                EXPECT_EQ(m.states[i].m, st.m) << what;
                EXPECT_EQ(m.states[i].c[0], 1.0 + ridge) << what;
                EXPECT_EQ(m.states[i].c[3], ridge) << what;
                EXPECT_EQ(m.states[i].c[1], 0.0) << what;
            }
            // The next such row has a density under every state.
            const StepResult next = learn(m, Row{{0.4, 6.0}, {}, 1.0, 1.0});
            for (double v : values(next)) EXPECT_TRUE(std::isfinite(v)) << what;
            EXPECT_GT(m.p[0], 0.0) << what;
            EXPECT_EQ(restore_error_of<Hmm>(m.saved()), "") << what;
        }
    }
}

// A state the model has forgotten (its weight below 2^-53 of the
// heaviest's, lost in the rounding of their sum), or a clone of another (the
// same moments, which the online EM gives the same share of every row), is
// split off the heaviest (the clone's twin) at a row beyond that state's
// typical spread: it starts at the row with the other's covariance, the two
// sharing their weight, transition counts and probability evenly. A state
// just above the cut is kept, and a row within the spread splits nothing.
// The pair a split leaves, against the state it was split from: each with
// about half its weight, and as a mixture its mean and covariance, the halves'
// means a step either way along the row's deviation whose quadratic form
// under its covariance (the prior's ridge included; its variances alone
// where the states hold no more) is 2 / pi.
void expect_halves(const EwCov& u, const EwCov& h, const EwCov& whole, std::span<const double> x, double prior,
                   bool diagonal, const std::string& what) {
    const Eigen::Index n = static_cast<Eigen::Index>(whole.m.size());
    VectorXd mu(n), mh(n), m(n), d(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        mu[j] = u.m[j] + u.m_lo[j];
        mh[j] = h.m[j] + h.m_lo[j];
        m[j] = whole.m[j] + whole.m_lo[j];
        d[j] = x[j] - m[j];
    }
    const VectorXd step = 0.5 * (mu - mh);
    EXPECT_LT((0.5 * (mu + mh) - m).norm(), 1e-12 * (1 + m.norm())) << what;
    // Along the row's deviation, towards the row for the state split off.
    EXPECT_NEAR(step.dot(d), step.norm() * d.norm(), 1e-9 * step.norm() * d.norm()) << what;
    MatrixXd c = Eigen::Map<const MatrixXd>(whole.c.data(), n, n).transpose();
    MatrixXd cu = Eigen::Map<const MatrixXd>(u.c.data(), n, n).transpose();
    EXPECT_EQ(u.c, h.c) << what;
    EXPECT_LT((cu + step * step.transpose() - c).norm(), 1e-12 * c.norm()) << what;
    MatrixXd reg = c;
    reg.diagonal().array() += prior * whole.precision_scale;
    if (diagonal) reg = MatrixXd(reg.diagonal().asDiagonal());
    EXPECT_NEAR(step.dot(reg.ldlt().solve(step)), 2.0 / std::numbers::pi, 1e-12) << what;
    EXPECT_EQ(u.precision_scale, h.precision_scale) << what;
    EXPECT_EQ(u.w_sum, h.w_sum) << what;
    // The pair holds the whole's weight and the forgotten state's, below
    // 2^-26 of it.
    EXPECT_GE(u.w_sum + h.w_sum, whole.w_sum) << what;
    EXPECT_LT(u.w_sum + h.w_sum, (1 + 0x1p-26) * whole.w_sum) << what;
}

TEST(Hmm, AForgottenStateOrACloneIsSplitOffAtTheRow) {
    const std::vector<double> far = {6.0, -1.0};  // state 1 holds (3, -1)
    for (Covariance cov : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        const std::string what = std::to_string(static_cast<int>(cov));
        HmmCfg c = regimes::given_cfg();
        c.covariance = cov;
        const HmmState trained = regimes::trained(c, 20).saved();
        const auto with_share = [&](double share) {
            // Left behind where no row goes, at the share given.
            HmmState s = trained;
            s.states[0].m = {-30.0, 30.0};
            s.states[0].w_sum = s.states[1].w_sum * share;
            return Hmm::restore_record(s);
        };
        Hmm split = with_share(0x1p-28), kept = with_share(0x1p-24);
        const Row row{far, {}, 1.0, 1.0};
        learn(split, row);
        learn(kept, row);
        // Just above the cut the state stays as it was.
        EXPECT_EQ(kept.states[0].m, (InlineList<double>{-30.0, 30.0})) << what;
        EXPECT_GT(kept.states[0].w_sum, 0x1p-26 * kept.states[1].w_sum) << what;
        // The heaviest learns the row as it would have; then the two share
        // it in halves, with the transition counts and the probability.
        expect_halves(split.states[0], split.states[1], kept.states[1], far, c.precision_prior,
                      cov == Covariance::Diagonal, what);
        EXPECT_EQ(split.p[0], split.p[1]) << what;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(split.a[i * 2 + 0], split.a[i * 2 + 1]) << what;
            EXPECT_EQ(split.a[0 * 2 + i], split.a[1 * 2 + i]) << what;
        }
        EXPECT_EQ(restore_error_of<Hmm>(split.saved()), "") << what;

        // Clones, given so or with means within 1/64 of a standard
        // deviation and covariances alike: a row at their mean keeps them
        // so, one beyond it splits the later one off towards the row.
        for (const double apart : {0.0, 1e-10, 0.005}) {
            HmmCfg same = c;
            same.means = std::vector<double>{3, -1, 3 + apart, -1};
            same.covs = std::vector<double>{1, 0.5, 0.5, 1.5, 1, 0.5, 0.5, 1.5};
            Hmm clones(same);
            learn(clones, Row{{3.0, -1.0}, {}, 1.0, 1.0});
            EXPECT_EQ(clones.states[0].m[1], clones.states[1].m[1]) << what;
            EXPECT_LT(std::fabs(clones.states[0].m[0] - clones.states[1].m[0]), 2 * apart + 1e-15) << what;
            learn(clones, row);
            EXPECT_GT(clones.states[1].m[0], clones.states[0].m[0] + 0.5) << what;
            EXPECT_EQ(clones.states[0].c, clones.states[1].c) << what;
            EXPECT_EQ(clones.states[0].w_sum, clones.states[1].w_sum) << what;
            EXPECT_EQ(clones.p[0], clones.p[1]) << what;
            EXPECT_NEAR(clones.p[0], 0.5, 1e-15) << what;
            // The next rows tell them apart.
            learn(clones, Row{{6.2, -0.9}, {}, 1.0, 1.0});
            EXPECT_GT(clones.p[1], 0.6) << what;
        }
        // Two states 1/32 of a standard deviation apart, or alike in their
        // means but not in their spread (full and diagonal read it), are
        // two states: the row leaves them where the EM takes them.
        for (const auto& [means, var] : {std::pair{std::vector<double>{3, -1, 3.03125, -1}, 1.0},
                                         std::pair{std::vector<double>{3, -1, 3, -1}, 1.05}}) {
            if (cov == Covariance::Shared && var != 1.0) continue;
            HmmCfg two = c;
            two.means = means;
            two.covs = std::vector<double>{1, 0.5, 0.5, 1.5, var, 0.5, 0.5, 1.5};
            Hmm kept_apart(two);
            learn(kept_apart, row);
            EXPECT_LT(std::fabs(kept_apart.states[1].m[0] - kept_apart.states[0].m[0]), 0.5) << what;
        }
    }
}

TEST(Hmm, CoefficientsAreTheStateMeans) {
    const Hmm m = regimes::trained(regimes::given_cfg(), 12);
    const auto coef = coef_rows(m);
    ASSERT_TRUE(coef.has_value());
    ASSERT_EQ(coef->size(), 2u);
    EXPECT_EQ((*coef)[0], m.states[0].m);
    EXPECT_EQ((*coef)[1], m.states[1].m);
}

// A cached factor and a fresh one give the same bits: a frozen model keeps
// its factors from row to row, and the same state restored (its cache
// empty) scores each row as the frozen one learns it.
TEST(Hmm, TheFactorCacheNeverChangesAResult) {
    HmmCfg c = regimes::given_cfg();
    c.learn = false;
    Hmm kept = regimes::trained(c, 10);
    for (const Row& row : regimes::make_rows(10, 12)) {
        const Hmm fresh = Hmm::restore_record(kept.saved());
        EXPECT_TRUE(same_bits(values(score(fresh, row)), values(learn(kept, row))));
    }
}

TEST(Hmm, RestoreRefusesAConfigurationNoModelHas) {
    const HmmState good = regimes::trained(regimes::base_cfg(), 20).saved();
    const auto refusal = restore_error_of<Hmm>;
    HmmState s = good;
    s.cfg.edit().transition = std::vector<double>{1.0};
    EXPECT_EQ(refusal(s), "invalid state: hmm: transition must be 2x2, got 1");
    s = good;
    s.cfg.edit().tvtp = std::pair{std::vector<double>{}, std::vector<double>{}};
    EXPECT_EQ(refusal(s), "invalid state: hmm: tvtp_coef A and B must each be 2x2");
    s = good;
    s.cfg.edit().precision_prior = -1;
    EXPECT_EQ(refusal(s),
              "invalid state: hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, "
              "and a zero matrix has no density");
    // A warm-up that could not have been built would hold rows past the bound.
    s = regimes::trained(regimes::base_cfg(), 3).saved();
    ASSERT_FALSE(s.seeded);
    s.cfg.edit().warm_rows = ~std::uint64_t{0};
    EXPECT_EQ(refusal(s),
              "invalid state: hmm: warm_rows must be <= 1048576 (got 18446744073709551615); the warm-up rows "
              "cannot be held in memory");
    // A restore keeps the run trackers as saved (given states track runs,
    // states built on the prior alone do not); low parts and run trackers of
    // any length are taken as they are.
    s = good;
    s.states[0].m_lo = {1e-17};
    s.states[1].runs = runs::fresh(5);
    Hmm m = Hmm::restore_record(s);
    EXPECT_NO_THROW(learn(m, regimes::make_rows(1, 3)[0]));
    EXPECT_EQ(m.states[0].m_lo.size(), 2u);
    EXPECT_EQ(refusal(good), "");
    const Hmm given = Hmm::restore_record(regimes::trained(regimes::given_cfg(), 5).saved());
    EXPECT_FALSE(given.states[0].runs.off);
    EXPECT_EQ(given.states[0].runs.x().size(), 2u);
    EXPECT_TRUE(Hmm::restore_record(good).states[0].runs.off);
}

// Numbers no rows can make are refused: probabilities that do not sum to 1
// by the restore, with what is wrong; probabilities outside [0, 1],
// negative counts and negative variances by the domains the record declares
// (each named by its field), which a load walks after the restore.
TEST(Hmm, RestoreRefusesNumbersNoModelHolds) {
    const HmmState good = regimes::trained(regimes::base_cfg(), 20).saved();
    ASSERT_TRUE(good.seeded);
    const std::string p_rule = "invalid state: hmm: p must be 2 probabilities that sum to 1";
    Seen seen;
    seen.rows = 20;
    const struct {
        const char* what;
        void (*edit)(HmmState&);
        std::string message;  // empty: restores
        std::string field;    // the field whose domain refuses it; empty: none does
    } cases[] = {
        {"p of -1 and 2", [](HmmState& s) { s.p = {-1, 2}; }, "", "p"},
        {"p above 1", [](HmmState& s) { s.p = {1.5, 0}; }, p_rule, "p"},
        {"p short of 1", [](HmmState& s) { s.p = {0.5, 0.4}; }, p_rule, ""},
        {"p over by 2e-9", [](HmmState& s) { s.p = {0.5, 0.5 + 2e-9}; }, p_rule, ""},
        {"p NaN", [](HmmState& s) { s.p = {kNaN, 1}; }, p_rule, "p"},
        {"p inf", [](HmmState& s) { s.p = {kInf, 0}; }, p_rule, "p"},
        {"p over by 5e-10", [](HmmState& s) { s.p = {0.5, 0.5 + 5e-10}; }, "", ""},
        {"p of -0 and 1", [](HmmState& s) { s.p = {-0.0, 1}; }, "", ""},
        {"a negative count", [](HmmState& s) { s.a[2] = -1e-300; }, "", "a"},
        {"a count of -inf", [](HmmState& s) { s.a[0] = -kInf; }, "", "a"},
        {"a count of -0", [](HmmState& s) { s.a[3] = -0.0; }, "", ""},
        {"a negative variance", [](HmmState& s) { s.states[1].c[3] = -1e-12; }, "", "c"},
        {"a negative prior ridge", [](HmmState& s) { s.states[0].precision_scale = -0.5; }, "", "precision_scale"},
        {"a negative covariance",
         [](HmmState& s) {
             EwCov& st = s.states[0];
             st.c[1] = st.c[2] = -0.25 * std::sqrt(st.c[0] * st.c[3]);
         },
         "", ""},
    };
    for (const auto& c : cases) {
        HmmState s = good;
        c.edit(s);
        EXPECT_EQ(restore_error_of<Hmm>(s), c.message) << c.what;
        const auto unmade = codec::first_unmade(s, seen);
        EXPECT_EQ(unmade ? unmade->read_name : "", c.field) << c.what;
    }
}

// What hostile rows make of the numbers, the model still restores: counts
// and variances past the largest float and the NaN that decaying them by 0
// gives, a prior ridge decayed to nothing, a row of weight 0.
TEST(Hmm, EveryStateRowsMakeRestores) {
    for (Covariance cov : {Covariance::Full, Covariance::Shared, Covariance::Diagonal}) {
        HmmCfg c = regimes::given_cfg();
        c.covariance = cov;
        Hmm m(c);
        const double big = std::numeric_limits<double>::max();
        const std::vector<Row> rows = {{{3, -1}, {}, 1.0, big}, {{3, -1}, {}, 1.0, big}, {{0, 1}, {}, 1.0, big},
                                       {{0, 1}, {}, 1e6, 0.0},  {{0, 1}, {}, 1e6, 1.0},  {{0, 1}, {}, 1.0, 1.0}};
        bool unbounded = false;
        for (const Row& r : rows) {
            learn(m, r);
            for (double v : m.a) unbounded = unbounded || !std::isfinite(v);
            EXPECT_EQ(restore_error_of<Hmm>(m.saved()), "") << static_cast<int>(cov);
        }
        EXPECT_TRUE(unbounded) << static_cast<int>(cov);
    }
    HmmState decayed = regimes::trained(regimes::given_cfg(), 5).saved();
    for (EwCov& st : decayed.states) {
        std::fill(st.c.begin(), st.c.end(), 0.0);
        st.precision_scale = 0.0;
    }
    EXPECT_EQ(restore_error_of<Hmm>(decayed), "");
}

// The states are bounded by their transitions until their moments, n × (n
// + 1) values each, are what binds; the features are told only then. Checked
// without building: a model at these bounds holds over 100 MiB.
TEST(Hmm, TheMostStatesFollowTheFeatures) {
    const std::string why = "; the states and their transitions cannot be held in memory";
    const struct {
        std::uint64_t n, k;
        std::string message;  // empty: accepted
    } cases[] = {
        {63, 4096, ""},
        {63, 4097, "hmm: k must be <= 4096 (got 4097)" + why},
        {64, 4032, ""},
        {64, 4033, "hmm: k must be <= 4032 for 64 features (got 4033)" + why},
        {1000, 16, ""},
        {~std::uint64_t{0}, 2, "hmm: k must be <= 0 for 18446744073709551615 features (got 2)" + why},
    };
    for (const auto& c : cases) {
        HmmCfg cfg = regimes::base_cfg();
        cfg.n_features = c.n;
        cfg.k = c.k;
        cfg.warm_rows = c.k;
        EXPECT_EQ(cfg.check().value_or(""), c.message) << c.n << " " << c.k;
    }
}

}  // namespace
}  // namespace tamsel::testing
