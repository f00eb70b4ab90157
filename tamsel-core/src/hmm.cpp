#include "core/hmm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/compensated.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/float_text.hpp"
#include "core/num/saturate.hpp"
#include "core/num/subnormal.hpp"

namespace tamsel {

namespace {

// Each state holds n means and n × n co-moments, and the transitions are
// k × k.
std::uint64_t state_values(std::uint64_t n) { return saturating_product(n, std::max(n, n + 1)); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kLn2Pi = 1.8378770664093453;

std::optional<std::size_t> product(std::uint64_t a, std::uint64_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// The largest entry, NaN passed over; -inf when there is none.
double max_of(std::span<const double> v) {
    double m = kNegInf;
    for (double x : v)
        if (x > m) m = x;
    return m;
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("hmm: the state has the wrong shape"); }

// The row less each state's means, high part first, k rows of n.
void state_deviations(std::span<const double> x, std::span<const EwCov> states, std::size_t n,
                      std::span<double> dev) {
    for (std::size_t i = 0; i < states.size(); ++i) {
        const EwCov& s = states[i];
        for (std::size_t j = 0; j < n; ++j) dev[i * n + j] = ewcov::deviation(s, j, x[j]);
    }
}

// The states' regularised covariances, each weighted by its share of the
// total weight (equal shares while none is held).
void pooled_covariance(std::span<const EwCov> states, double prior, std::size_t n, std::span<double> sigma) {
    const std::size_t k = states.size();
    double total = 0.0;
    for (const EwCov& s : states) total += s.w_sum;
    // Weights near the largest double overflow their total: the shares are
    // then taken of the weights each divided by k.
    const double scale = std::isfinite(total) ? 1.0 : 1.0 / static_cast<double>(k);
    if (scale != 1.0) {
        total = 0.0;
        for (const EwCov& s : states) total += s.w_sum * scale;
    }
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const EwCov& s = states[i];
        const double pi = total > 0.0 ? s.w_sum * scale / total : 1.0 / static_cast<double>(k);
        ewcov::add_regularised(s, prior, pi, n, sigma);
    }
}

// Entries summing to 1 within the rounding of a normalised row (k is at
// most 4096, far below the tolerance); NaN fails.
bool sums_to_one(std::span<const double> v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return std::fabs(sum - 1.0) <= 1e-9;
}

// A row of transition probabilities: finite, non-negative entries summing
// to 1.
bool distribution(std::span<const double> v) {
    return std::ranges::all_of(v, [](double x) { return std::isfinite(x) && x >= 0.0; }) && sums_to_one(v);
}

// A state's variances are its co-moments' diagonal with the prior's ridge,
// prior × precision_scale. The share shrinks with every row the state
// learns, and where it reaches 0 beside a column the state has seen constant
// (its co-moment 0) the variance is 0: no row then has a density and the
// model learns none again. The least share that keeps the ridge above 0 is
// held instead; a state with every variance above 0 is left as it is.
void keep_variances(EwCov& s, double prior, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        if (plus_scaled(s.c[j * n + j], prior, s.precision_scale) > 0.0) continue;
        constexpr double least = std::numeric_limits<double>::denorm_min();
        s.precision_scale = prior >= 1.0 ? least : least / prior;
        return;
    }
}

// A state whose variances have decayed below what later rows need (a column
// held at one value, or rows at a scale far below the later ones', for
// longer than the prior's ridge lasts) has no density for a row that moves
// them: it takes no share of such rows, so it would never learn again. It
// is brought back by a ridge on its variances of the mean square of the
// row's deviations from its means: the row then lies within about one
// standard deviation of it, whatever the data's scale, and the rows it
// learns decay the ridge away as they decay its co-moments. A state that
// has a density is never touched. Rows and means lie within 1e100, so the
// ridge stays below 2^670, far under half the last place of the largest
// double: no variance overflows.
void bring_back(EwCov& s, std::span<const double> dev, std::size_t n) {
    double squares = 0.0;
    for (const double d : dev) squares += d * d;
    const double ridge = squares / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) s.c[j * n + j] += ridge;
}

// A state weighing less than this share of the heaviest one has taken no
// share of the rows for some 26 halflives: what it holds is where the rows
// were that long ago (a point a stretch held, a burst, an old level), not a
// regime they visit now, and it would never win a row again beside a state
// that spans them all. Rows that visit a regime keep its state far above it.
constexpr double kForgotten = 0x1p-26;
// The half of a Gaussian on one side of a plane through its mean has its
// mean sqrt(2/pi) standard deviations off the whole's, across the plane.
constexpr double kHalfMean = 0.6366197723675814;  // 2 / pi

// Two states whose means lie within this many standard deviations of each
// other, and whose covariances agree to within this share, are one state
// counted twice. The online EM gives such a pair nearly the same share of
// every row and moves them apart no faster than it moves them together:
// where a stretch brought them there (a burst that pulled both to the rows'
// centre, a row far from both), they stay so for good, each taking half of
// every regime. States that stand for regimes a row can tell apart lie
// standard deviations apart; a split places the pair 1.6 apart.
constexpr double kAlike = 0x1p-6;
// Densities within a factor e of each other: the rows on which a pair is
// compared for clones (alike states give most rows such densities).
constexpr double kAlikeDensity = 1.0;

// Whether two states are clones (kAlike), in units of the rows' own spread:
// where the prior's ridge dwarfs it (rows of a tiny scale) it would make
// every pair alike. Under a shared covariance a state's density reads its
// means alone, under a diagonal one its means and variances.
bool alike(const EwCov& a, const EwCov& b, std::size_t n, Covariance cov) {
    for (std::size_t i = 0; i < n; ++i) {
        const double sd = std::sqrt(a.c[i * n + i]);
        const double d = (a.m[i] - b.m[i]) + (a.m_lo[i] - b.m_lo[i]);
        if (!(std::fabs(d) <= kAlike * sd)) return false;
        if (cov == Covariance::Shared) continue;
        for (std::size_t j = cov == Covariance::Diagonal ? i : 0; j <= i; ++j)
            if (!(std::fabs(a.c[i * n + j] - b.c[i * n + j]) <= kAlike * sd * std::sqrt(a.c[j * n + j])))
                return false;
    }
    return true;
}

// With full or shared covariances a state's density needs its co-moments
// with the prior's ridge to factor. A long run of one row decays both the
// co-moments and the ridge's share into subnormal numbers, where the
// factorisation's jitter, relative to their scale, underflows with them and
// the matrix stops factoring: no row has a density then and the model
// learns none again. The share is then raised, from a ridge of the least
// normal double up by factors of 2^26 as far as 1, to the least that
// factors; a state that factors is left as it is. A prior below the least
// normal double gives no ridge that covers the co-moments' rounding in the
// subnormal range, where they are whole units of 2^-1074 that a few units
// leave short of positive semi-definite: there the co-moments between
// columns, such rounding alone at that scale, are let go, and the variances
// with the prior's ridge factor. True with the factor in `f`.
bool keep_density(EwCov& s, double prior, std::size_t n, std::vector<double>& sigma, solve::CholFactor& f) {
    ewcov::regularised(s, prior, n, sigma);
    if (solve::cholesky_factor(sigma, n, f)) return true;
    double share = std::fmax(s.precision_scale, std::numeric_limits<double>::min() / prior);
    if (!(share > 0.0)) share = std::numeric_limits<double>::denorm_min();
    for (;;) {
        s.precision_scale = std::fmin(share, 1.0);
        ewcov::regularised(s, prior, n, sigma);
        if (solve::cholesky_factor(sigma, n, f)) return true;
        if (share >= 1.0) break;
        share *= 0x1p26;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j) s.c[i * n + j] = 0.0;
    ewcov::regularised(s, prior, n, sigma);
    return solve::cholesky_factor(sigma, n, f);
}

// A shared covariance pools the states' matrices and keeps no state's own
// factor, so factoring every state after every row to check its density
// would cost k factorisations a row. Away from the subnormal range the
// factorisation's jitter, relative to the state's scale (the mean of its
// regularised variances), covers the rounding of co-moments that the rows
// keep positive semi-definite, and the state factors as it is: only a state
// whose scale lies far from ordinary doubles (or is not a number) is
// factored, and kept as keep_density keeps it.
void keep_shared_density(EwCov& s, double prior, std::size_t n, std::vector<double>& sigma, solve::CholFactor& f) {
    double trace = 0.0;
    for (std::size_t j = 0; j < n; ++j) trace += plus_scaled(s.c[j * n + j], prior, s.precision_scale);
    const double scale = trace / static_cast<double>(n);
    if (scale >= 0x1p-900 && scale <= 0x1p900) return;
    keep_density(s, prior, n, sigma, f);
}

// The state probabilities of a saved state sum to 1, as every posterior
// does; the declared domains hold each of them in [0, 1], the counts and
// the states' variances.
void check_probabilities(const HmmState& m) {
    if (!sums_to_one(m.p))
        throw StateError::invalid(fmt::format("hmm: p must be {} probabilities that sum to 1", m.cfg->k));
}

// The transition rows and the initial states, after the scalar rules.
std::optional<std::string> check_matrices(const HmmCfg& c) {
    const std::uint64_t n = c.n_features, k = c.k;
    const auto kk = product(k, k);
    if (c.transition) {
        const std::vector<double>& t = *c.transition;
        if (!kk || t.size() != *kk) return fmt::format("hmm: transition must be {}x{}, got {}", k, k, t.size());
        const auto kz = static_cast<std::size_t>(k);
        for (std::size_t i = 0; i < kz; ++i)
            if (!distribution(std::span<const double>(t).subspan(i * kz, kz)))
                return fmt::format("hmm: transition row {} is not a distribution", i);
    }
    if (c.means.has_value() != c.covs.has_value()) return "hmm: means and covs go together";
    if (c.means) {
        const auto kn = product(k, n);
        const auto nn = product(n, n);
        const auto knn = nn ? product(k, *nn) : std::nullopt;
        if (!kn || c.means->size() != *kn) return fmt::format("hmm: means must be {}x{}, got {}", k, n, c.means->size());
        if (!knn || c.covs->size() != *knn)
            return fmt::format("hmm: covs must be {} matrices of {}x{}, got {}", k, n, n, c.covs->size());
        if (!all_finite(*c.means) || !all_finite(*c.covs)) return "hmm: means and covs must be finite";
        // A mean no row can come near would square its rows' deviations past
        // the largest double.
        for (const double mu : *c.means)
            if (!usable(mu)) return fmt::format("hmm: means must lie within [-1e100, 1e100], got {}", mu);
        const auto nz = static_cast<std::size_t>(n);
        solve::CholFactor f;
        for (std::size_t m = 0; m < static_cast<std::size_t>(k); ++m) {
            const std::span<const double> cm = std::span<const double>(*c.covs).subspan(m * *nn, *nn);
            for (std::size_t i = 0; i < nz; ++i)
                for (std::size_t j = i + 1; j < nz; ++j) {
                    const double a = cm[i * nz + j], b = cm[j * nz + i];
                    if (std::fabs(a - b) > (std::fmax(std::fabs(a), std::fabs(b)) + 1.0) * 1e-12)
                        return fmt::format("hmm: covs[{}] must be symmetric; [{}][{}] is {} and [{}][{}] is {}", m, i,
                                           j, float_text(a), j, i, float_text(b));
                }
            if (!solve::cholesky_factor(cm, nz, f) || f.attempt != 0)
                return fmt::format(
                    "hmm: covs[{}] must be positive definite; a state with no density takes no responsibility for any "
                    "row",
                    m);
        }
    } else {
        if (!c.learn)
            return "hmm: learn = false with no means/covs has nothing to filter with; give the states, or let it seed "
                   "them";
        if (c.warm_rows < k) return fmt::format("hmm: warm_rows must be at least k ({}) to seed that many states", k);
        if (auto msg = count_refusal("hmm: warm_rows", c.warm_rows, n, counted(n, "feature"),
                                     "the warm-up rows cannot be held in memory"))
            return msg;
    }
    if (c.tvtp && (!kk || c.tvtp->first.size() != *kk || c.tvtp->second.size() != *kk))
        return fmt::format("hmm: tvtp_coef A and B must each be {}x{}", k, k);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HmmCfg::check() const {
    if (n_features == 0) return "hmm: n_features must be >= 1";
    if (k < 2) return "hmm: k must be >= 2 (one state is not a Markov chain)";
    if (auto msg = count_refusal("hmm: k", k, state_values(n_features), counted(n_features, "feature"),
                                 "the states and their transitions cannot be held in memory", kMaxPairedCount))
        return msg;
    if (!(std::isfinite(precision_prior) && precision_prior > 0.0))
        return "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, and a zero "
               "matrix has no density";
    if (!(std::isfinite(transition_prior) && transition_prior >= 0.0))
        return "hmm: transition_prior must be finite and >= 0";
    if (!(min_periods >= 0.0)) return "hmm: min_periods must be >= 0";
    return check_matrices(*this);
}

std::uint64_t HmmCfg::most_states() const { return count_limit(state_values(n_features), kMaxPairedCount); }

Hmm::Hmm(HmmCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    // k accumulators of n means and n x n co-moments each.
    (void)checked_count(k, checked_count(n, n + 1, "hmm"), "hmm");
    states.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        if (cfg->means) {
            const std::span<const double> mean = std::span<const double>(*cfg->means).subspan(i * n, n);
            const std::span<const double> cov = std::span<const double>(*cfg->covs).subspan(i * n * n, n * n);
            states.push_back(ewcov::from_moments(n, mean, cov, 1.0, cfg->precision_prior));
        } else {
            states.push_back(ewcov::with_precision_prior(n, cfg->precision_prior));
        }
    }
    p.assign(k, 1.0 / static_cast<double>(k));
    a.assign(k * k, 0.0);
    HmmState::n_eff = 0.0;
    seeded = cfg->means.has_value();
    solve_failures = 0;
    size_buffers();
}

struct Hmm::Scratch {
    solve::CholFactor pooled;                     // a factor formed for one row only
    std::vector<double> sigma;                    // a covariance being factored, n x n
    std::vector<double> dev;                      // the row less each state's mean, k x n
    std::vector<double> quad;                     // the solves behind the quadratic forms
    std::vector<const solve::CholFactor*> held;   // the held factors, k
    std::vector<double> q;                        // the quadratic forms, k
    std::vector<double> p1;                       // the one-step-ahead probabilities, k
    std::vector<double> ll;                       // each state's log-density, k
    std::vector<double> xi;                       // the expected transitions of a row, k x k
    std::vector<double> gamma;                    // the posterior, k
    std::vector<double> split;                    // a split's step, n
    bool lost = false;                            // a state had no density for the row
    EwCovScratch cov;                             // the states' row updates
    std::vector<double> out;                      // the row's outputs; a step returns a view of them
    std::vector<double> trans;                    // the row's transition matrix, k x k
};

Hmm::Scratch& Hmm::scratch() { return thread_scratch<Scratch>(); }

void Hmm::size_buffers() {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    factors_.assign(cfg->covariance == Covariance::Full ? k : 0, Factor{});
    for (Factor& f : factors_) solve::reserve(f.chol, n);
}

bool Hmm::coef(CoefWriter& out) const {
    for (const EwCov& s : states) out.add(s.m);
    return true;
}

void Hmm::transition_matrix(std::vector<double>& out) const {
    const auto k = static_cast<std::size_t>(cfg->k);
    const double kd = static_cast<double>(k);
    out.resize(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double prior = cfg->transition ? cfg->transition_prior * kd * (*cfg->transition)[i * k + j]
                                                : cfg->transition_prior;
            out[i * k + j] = a[i * k + j] + prior;
            sum += out[i * k + j];
        }
        if (!std::isfinite(sum)) {
            // Counts near the largest double overflow the row's sum: the row
            // is then normalised by each count's k-th part.
            sum = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                out[i * k + j] /= kd;
                sum += out[i * k + j];
            }
        }
        for (std::size_t j = 0; j < k; ++j) out[i * k + j] = sum > 0.0 ? out[i * k + j] / sum : 1.0 / kd;
    }
}

void Hmm::tvtp_matrix(double z, std::vector<double>& out) const {
    const auto k = static_cast<std::size_t>(cfg->k);
    const auto& [ca, cb] = *cfg->tvtp;
    out.resize(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        const std::span<double> row = std::span<double>(out).subspan(i * k, k);
        for (std::size_t j = 0; j < k; ++j) row[j] = ca[i * k + j] + cb[i * k + j] * z;
        const double m = max_of(row);
        double sum = 0.0;
        for (double& v : row) {
            v = std::exp(v - m);
            sum += v;
        }
        for (double& v : row) v = v / sum;
    }
}

void Hmm::state_cov(std::size_t i, std::vector<double>& out) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const EwCov& s = states[i];
    out.resize(s.c.size());
    ewcov::regularised(s, cfg->precision_prior, n, out);
}

std::optional<double> Hmm::exogenous(std::span<const TargetEntry> y) const {
    if (cfg->tvtp && !y.empty() && y[0].usable) return y[0].value;
    return std::nullopt;
}

void Hmm::held_emissions(Scratch& ws, double c0) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    ws.held.clear();
    for (const Factor& f : factors_) ws.held.push_back(&f.chol);
    solve::quadratic_forms(ws.held, ws.dev, n, ws.quad, ws.q);
    for (std::size_t i = 0; i < k; ++i) ws.ll[i] = c0 - 0.5 * factors_[i].logdet - 0.5 * ws.q[i];
}

void Hmm::full_emissions(Scratch& ws, double c0) const {
    // Factors held from the row before (a filter that does not learn, or the
    // rows a fit steps): the forms side by side.
    if (std::ranges::all_of(factors_, &Factor::held)) {
        held_emissions(ws, c0);
        return;
    }
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    for (std::size_t i = 0; i < k; ++i) {
        const solve::CholFactor* f = &factors_[i].chol;
        double logdet = factors_[i].logdet;
        if (!factors_[i].held) {
            state_cov(i, ws.sigma);
            if (!solve::cholesky_factor(ws.sigma, n, ws.pooled)) continue;
            f = &ws.pooled;
            logdet = solve::logdet(ws.pooled);
        }
        solve::row_quadratic_forms(*f, std::span<const double>(ws.dev).subspan(i * n, n), n, 1, ws.quad,
                                   std::span<double>(ws.q).subspan(i, 1));
        ws.ll[i] = c0 - 0.5 * logdet - 0.5 * ws.q[i];
    }
}

void Hmm::shared_emissions(Scratch& ws, double c0) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    pooled_covariance(states, cfg->precision_prior, n, ws.sigma);
    if (!solve::cholesky_factor(ws.sigma, n, ws.pooled)) return;
    const double logdet = solve::logdet(ws.pooled);
    solve::row_quadratic_forms(ws.pooled, ws.dev, n, k, ws.quad, ws.q);
    for (std::size_t i = 0; i < k; ++i) ws.ll[i] = c0 - 0.5 * logdet - 0.5 * ws.q[i];
}

void Hmm::diagonal_emissions(Scratch& ws, double c0) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    for (std::size_t i = 0; i < k; ++i) {
        const EwCov& s = states[i];
        double logs = 0.0, squares = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = plus_scaled(std::fmax(s.c[j * n + j], 0.0), cfg->precision_prior, s.precision_scale);
            const double d = ws.dev[i * n + j];
            logs += std::log(v);
            squares += d * d / v;
        }
        ws.ll[i] = c0 - 0.5 * logs - 0.5 * squares;
    }
}

void Hmm::emissions(Scratch& ws, std::span<const double> x) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    const double c0 = -0.5 * static_cast<double>(n) * kLn2Pi;
    ws.dev.resize(k * n);
    ws.q.resize(k);
    ws.sigma.resize(n * n);
    state_deviations(x, states, n, ws.dev);
    ws.ll.assign(k, kNegInf);
    switch (cfg->covariance) {
        case Covariance::Full: full_emissions(ws, c0); break;
        case Covariance::Shared: shared_emissions(ws, c0); break;
        case Covariance::Diagonal: diagonal_emissions(ws, c0); break;
    }
}

bool Hmm::filter(Scratch& ws, std::span<const double> x, std::optional<double> z) const {
    const auto k = static_cast<std::size_t>(cfg->k);
    if (x.size() != cfg->n_features || states.size() != k) throw Internal("hmm: a row of the wrong width");
    ws.out.assign(row_width(), kNaN);
    if (!seeded) return false;
    // Formed for every row: k x k sums and divisions, less than a group
    // would pay to keep the matrix between rows.
    if (cfg->tvtp)
        tvtp_matrix(z && std::isfinite(*z) ? *z : 0.0, ws.trans);
    else
        transition_matrix(ws.trans);
    ws.p1.assign(k, 0.0);
    ws.gamma.resize(k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) ws.p1[j] += p[i] * ws.trans[i * k + j];
    emissions(ws, x);
    // A state without a density for the row (a log-density that is not
    // finite) takes no share of it; the row fails below only where no state
    // has one.
    ws.lost = false;
    for (double& l : ws.ll)
        if (!std::isfinite(l)) {
            l = kNegInf;
            ws.lost = true;
        }
    // The posterior, through logs: s_i = ln p1_i + ll_i.
    for (std::size_t i = 0; i < k; ++i) ws.gamma[i] = ws.p1[i] > 0.0 ? std::log(ws.p1[i]) + ws.ll[i] : kNegInf;
    const double m = max_of(ws.gamma);
    if (!std::isfinite(m)) return false;
    double sum = 0.0;
    for (double& g : ws.gamma) {
        g = std::exp(g - m);
        sum += g;
    }
    for (double& g : ws.gamma) g = g / sum;
    std::size_t state = 0;
    for (std::size_t j = 0; j < k; ++j)
        if (ws.p1[j] > ws.p1[state]) state = j;
    if (cfg->min_periods > HmmState::n_eff) return true;
    std::copy(p.begin(), p.end(), ws.out.begin());
    std::copy(ws.p1.begin(), ws.p1.end(), ws.out.begin() + static_cast<std::ptrdiff_t>(k));
    ws.out[2 * k] = static_cast<double>(state);
    ws.out[2 * k + 1] = m + std::log(sum);
    return true;
}

void Hmm::drop_factors() const {
    for (Factor& f : factors_) f.held = false;
}

void Hmm::decay_only(std::span<const double> x, double f) {
    for (double& v : a) v = v * f;
    for (EwCov& s : states) ewcov::push(s, x, f, 0.0, scratch().cov);
    drop_factors();
}

void Hmm::bring_back_states(const Scratch& ws) {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    for (std::size_t i = 0; i < states.size(); ++i)
        if (ws.ll[i] == kNegInf) bring_back(states[i], std::span<const double>(ws.dev).subspan(i * n, n), n);
}

std::optional<std::pair<std::size_t, std::size_t>> Hmm::state_to_split(const Scratch& ws) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    std::size_t h = 0, u = 0;
    for (std::size_t j = 1; j < k; ++j) {
        if (states[j].w_sum > states[h].w_sum) h = j;
        if (states[j].w_sum < states[u].w_sum) u = j;
    }
    if (states[u].w_sum < kForgotten * states[h].w_sum) return std::pair{u, h};
    // Only a pair that gives the row densities alike has its moments
    // compared.
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i + 1; j < k; ++j)
            if (std::fabs(ws.ll[i] - ws.ll[j]) <= kAlikeDensity &&
                alike(states[i], states[j], n, cfg->covariance))
                return std::pair{j, i};
    return std::nullopt;
}

void Hmm::split_state(Scratch& ws, std::span<const double> x) {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    const auto pair = state_to_split(ws);
    if (!pair) return;
    const auto [u, h] = *pair;
    EwCov& from = states[h];
    EwCov& to = states[u];
    // The row gives the direction to split along: its deviation from the
    // state's means, and its quadratic form under the state's covariance.
    std::vector<double>& d = ws.split;
    d.resize(n);
    for (std::size_t j = 0; j < n; ++j) d[j] = ewcov::deviation(from, j, x[j]);
    ewcov::regularised(from, cfg->precision_prior, n, ws.sigma);
    double q = 0.0;
    if (cfg->covariance == Covariance::Diagonal) {
        for (std::size_t j = 0; j < n; ++j) q += d[j] * d[j] / ws.sigma[j * n + j];
    } else {
        if (!solve::cholesky_factor(ws.sigma, n, ws.pooled)) return;
        solve::row_quadratic_forms(ws.pooled, d, n, 1, ws.quad, std::span<double>(&q, 1));
    }
    if (!(q > 0.0 && std::isfinite(q))) return;
    // The state is cut in two halves across the row's direction, as the
    // halves of its Gaussian on either side of a plane through its mean:
    // means sqrt(2/pi) standard deviations either way along the row's
    // direction, covariance less the outer product of that step, so that
    // the pair keeps the state's mean and covariance and each takes about
    // half its rows (a new state placed at the row, beside one that still
    // spans every row, took too few to keep its spread). The step is
    // shortened where a mean would leave the rows' bound.
    // A row at the state's mean to within rounding, or a state already at
    // the rows' bound, leaves no step to take: nothing is split.
    double step = std::sqrt(kHalfMean / q);
    for (std::size_t j = 0; j < n && std::isfinite(step); ++j) {
        const double reach = std::fabs(step * d[j]);
        const double room = std::fmax(kMaxUsable - std::fabs(from.m[j] + from.m_lo[j]), 0.0);
        if (reach > room) step *= room / reach;
    }
    if (!(step > 0.0 && std::isfinite(step))) return;
    for (double& v : d) v *= step;
    if (!std::ranges::all_of(d, [](double v) { return std::isfinite(v); })) return;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) from.c[i * n + j] -= d[i] * d[j];
        from.c[i * n + i] = std::fmax(from.c[i * n + i], 0.0);
    }
    std::copy(from.m.begin(), from.m.end(), to.m.begin());
    std::copy(from.m_lo.begin(), from.m_lo.end(), to.m_lo.begin());
    std::copy(from.c.begin(), from.c.end(), to.c.begin());
    for (std::size_t j = 0; j < n; ++j) {
        compensated_add(to.m[j], to.m_lo[j], d[j]);
        compensated_add(from.m[j], from.m_lo[j], -d[j]);
    }
    to.precision_scale = from.precision_scale;
    to.prior_scale = from.prior_scale;
    // The pair's weight, counts and probability are pooled and shared
    // evenly (halves first: weights near the largest double overflow their
    // sum), so that a state split off wins rows even without a transition
    // prior.
    const double w = 0.5 * from.w_sum + 0.5 * to.w_sum;
    from.w_sum = w;
    to.w_sum = w;
    if (from.q_sum && to.q_sum) {
        const double sq = 0.25 * *from.q_sum + 0.25 * *to.q_sum;
        from.q_sum = sq;
        to.q_sum = sq;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const double into = 0.5 * a[i * k + h] + 0.5 * a[i * k + u];
        a[i * k + h] = into;
        a[i * k + u] = into;
    }
    for (std::size_t j = 0; j < k; ++j) {
        const double out = 0.5 * a[h * k + j] + 0.5 * a[u * k + j];
        a[h * k + j] = out;
        a[u * k + j] = out;
    }
    const double g = 0.5 * ws.gamma[h] + 0.5 * ws.gamma[u];
    ws.gamma[h] = g;
    ws.gamma[u] = g;
    // A shared covariance keeps no state's factor: the halves are made to
    // factor here (a full one's are, with every state's, after the row).
    if (cfg->covariance == Covariance::Shared) {
        keep_density(from, cfg->precision_prior, n, ws.sigma, ws.pooled);
        keep_density(to, cfg->precision_prior, n, ws.sigma, ws.pooled);
    }
}

void Hmm::seed_states() {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    std::vector<std::vector<double>> rows;
    std::vector<double> weights;
    rows.reserve(buffer.size());
    weights.reserve(buffer.size());
    for (const auto& [row, w] : buffer) {
        rows.push_back(row);
        weights.push_back(w);
    }
    const std::vector<double> ones(n, 1.0);
    const auto centres = kmeans::seed(rows, weights, cfg->k, cfg->seed_rule, cfg->seed, true, ones);
    if (!centres) return;
    for (const auto& [row, w] : buffer) {
        std::size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < centres->size(); ++c) {
            double d2 = 0.0;
            for (std::size_t j = 0; j < n; ++j) d2 += ((*centres)[c][j] - row[j]) * ((*centres)[c][j] - row[j]);
            if (d2 < best) {
                best = d2;
                nearest = c;
            }
        }
        ewcov::push(states[nearest], row, 1.0, w, scratch().cov);
    }
    for (EwCov& s : states) keep_variances(s, cfg->precision_prior, n);
    if (cfg->covariance != Covariance::Diagonal) {
        Scratch& ws = scratch();
        ws.sigma.resize(n * n);
        for (EwCov& s : states) keep_density(s, cfg->precision_prior, n, ws.sigma, ws.pooled);
    }
    std::vector<WarmRow>().swap(buffer);
    seeded = true;
    drop_factors();
}

void Hmm::unseed() {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    for (EwCov& s : states) s = ewcov::with_precision_prior(n, cfg->precision_prior);
    std::ranges::fill(p, 1.0 / static_cast<double>(cfg->k));
    std::ranges::fill(a, 0.0);
    seeded = false;
    drop_factors();
}

StepResult Hmm::predict(std::span<const double> x, std::span<const TargetEntry> y, double) const {
    Scratch& ws = scratch();
    filter(ws, x, exogenous(y));
    return {ws.out, std::nullopt, HmmState::n_eff};
}

StepResult Hmm::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const auto k = static_cast<std::size_t>(cfg->k);
    Scratch& ws = scratch();
    if (seeded && cfg->covariance == Covariance::Full) {
        for (std::size_t i = 0; i < factors_.size(); ++i) {
            Factor& f = factors_[i];
            if (f.held) continue;
            state_cov(i, ws.sigma);
            f.held = solve::cholesky_factor(ws.sigma, n, f.chol);
            if (f.held) f.logdet = solve::logdet(f.chol);
        }
    }
    const bool formed = filter(ws, x, exogenous(y));
    const double f = decay_factor(cfg->decay, dt);
    for (auto& held : buffer) held.second = held.second * f;
    const double before = HmmState::n_eff;
    HmmState::n_eff = before * f;
    const StepResult out{ws.out, std::nullopt, before};
    // A model whose every learned row has decayed to no weight (as over a
    // thousand halflives of unusable rows) holds only leftovers: means no
    // row placed lately, spreads at the prior's ridge, which sort the rows
    // into states no better than chance and take hundreds of halflives to
    // part. It seeds again from the rows to come, as a new model does.
    if (seeded && cfg->learn && !cfg->means && HmmState::n_eff == 0.0) unseed();
    if (!(w > 0.0)) {
        if (cfg->learn) decay_only(x, f);
        return out;
    }
    HmmState::n_eff = add_clamped(HmmState::n_eff, w);
    if (!seeded) {
        buffer.emplace_back(std::vector<double>(x.begin(), x.end()), w);
        if (buffer.size() >= cfg->warm_rows) seed_states();
        return out;
    }
    if (!formed) {
        ++solve_failures;
        HmmState::n_eff = before * f;
        if (cfg->learn) {
            decay_only(x, f);
            if (ws.lost) bring_back_states(ws);
        }
        return out;
    }
    if (cfg->learn) {
        if (!cfg->tvtp) {
            // Expected transitions under the counts before the row (the
            // matrix the filter used).
            const double top = max_of(ws.ll);
            ws.xi.resize(k * k);
            double total = 0.0;
            for (std::size_t i = 0; i < k; ++i)
                for (std::size_t j = 0; j < k; ++j) {
                    ws.xi[i * k + j] = p[i] * ws.trans[i * k + j] * std::exp(ws.ll[j] - top);
                    total += ws.xi[i * k + j];
                }
            for (std::size_t i = 0; i < k * k; ++i)
                a[i] = a[i] * f + (total > 0.0 ? w * ws.xi[i] / total : 0.0);
        }
        for (std::size_t j = 0; j < k; ++j) {
            ewcov::push(states[j], x, f, ws.gamma[j] * w, ws.cov);
            keep_variances(states[j], cfg->precision_prior, n);
        }
        if (ws.lost) bring_back_states(ws);
        split_state(ws, x);
        // Full covariances keep the factors that show each state keeps its
        // density, for the next row; a shared one pools them afresh.
        if (cfg->covariance == Covariance::Full) {
            for (std::size_t j = 0; j < k; ++j) {
                Factor& fj = factors_[j];
                fj.held = keep_density(states[j], cfg->precision_prior, n, ws.sigma, fj.chol);
                if (fj.held) fj.logdet = solve::logdet(fj.chol);
            }
        } else {
            if (cfg->covariance == Covariance::Shared)
                for (EwCov& s : states) keep_shared_density(s, cfg->precision_prior, n, ws.sigma, ws.pooled);
            drop_factors();
        }
    }
    std::copy(ws.gamma.begin(), ws.gamma.end(), p.begin());
    return out;
}

Hmm Hmm::restore_record(HmmState m) {
    const std::uint64_t n = m.cfg->n_features, k = m.cfg->k;
    const auto nn = product(n, n);
    const auto kk = product(k, k);
    if (!nn || !kk || m.states.size() != k || m.p.size() != k || m.a.size() != *kk) wrong_shape();
    for (const EwCov& s : m.states)
        if (!ewcov::fits_unblocked(s, n)) wrong_shape();
    for (const WarmRow& row : m.buffer)
        if (row.first.size() != n) wrong_shape();
    // The configuration's lists are indexed by every row; one the model could
    // not have been built with is no model's state.
    if (auto msg = m.cfg->check()) throw StateError::invalid(*msg);
    check_probabilities(m);
    Hmm live(std::move(m));
    live.size_buffers();
    return live;
}

std::vector<std::string> Hmm::output_names(std::uint64_t k) {
    std::vector<std::string> out;
    out.reserve(2 * k + 2);
    for (const char* prefix : {"p_", "p1_"})
        for (std::uint64_t i = 0; i < k; ++i) out.push_back(prefix + std::to_string(i));
    out.push_back("state");
    out.push_back("loglik");
    return out;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers; the
// co-moment accumulators it holds call their own, compiled in ewcov.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::HmmState>;
