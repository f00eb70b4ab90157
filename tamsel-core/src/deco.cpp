/*
 * Tracks average correlations within and between blocks of columns over a weighted stream of rows.
 * Each row is standardised by the running moments, reduced to a sum and a sum of squares per
 * block, and turned into one observed correlation per block and per block pair; update folds these
 * into running levels from which the current correlations follow. predict reports the
 * observations, the correlations held before the row and the row's log density, and update calls
 * it before learning anything. The lists over pairs share one order, blocks first and then pairs a
 * < b, and the output names follow it.
 */
#include "core/deco.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/compensated.hpp"
#include "core/num/float_text.hpp"
#include "core/solve.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLn2Pi = 1.8378770664093453;
// The correlations the likelihood takes stop this short of the singular ends.
constexpr double kEdge = 1e-9;
constexpr double kTop = 0.999999999;

// Correlations held for nb blocks: one per block, one per block pair.
std::size_t pair_count(std::size_t nb) { return nb + nb * (nb - 1) / 2; }

[[noreturn]] void wrong_shape() { throw StateError::invalid("deco: the state has the wrong shape"); }

}  // namespace

// An empty block list stands for one block of all columns, so the recursion and the likelihood
// need no separate path for it.
DecoBlocks DecoCfg::block_map() const {
    if (!blocks.empty()) return blocks;
    DecoBlocks one(1);
    one[0].reserve(static_cast<std::size_t>(n_features));
    for (std::uint64_t c = 0; c < n_features; ++c) one[0].push_back(c);
    return one;
}

std::optional<std::string> DecoCfg::check() const {
    const std::uint64_t n = n_features;
    if (n < 2)
        return fmt::format(
            "deco: at least two columns are required (got {}); an equicorrelation is an average over pairs", n);
    const DecoBlocks map = block_map();
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (std::size_t b = 0; b < map.size(); ++b) {
        if (map[b].size() < 2)
            return fmt::format(
                "deco: block {} has {} column(s); a block has a within-block correlation, which needs at least two",
                b, map[b].size());
        // The range test has to precede the index into seen. With three columns, blocks {0,1} and
        // {1,2} fail at the second 1, while {0,1} alone passes here and fails below because column
        // 2 is in no block.
        for (const std::uint64_t c : map[b]) {
            if (c >= n) return fmt::format("deco: block {} names column {}, and there are {}", b, c, n);
            if (seen[static_cast<std::size_t>(c)]) return fmt::format("deco: column {} is in more than one block", c);
            seen[static_cast<std::size_t>(c)] = true;
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i]) return fmt::format("deco: column {} is in no block; every column must be in exactly one", i);
    if (dynamics == DecoDynamics::Ew) {
        if (alpha || beta)
            return "deco: alpha/beta belong to dynamics = \"linear\"; the \"ew\" recursion takes its weights from "
                   "the decay";
    } else {
        if (!alpha || !beta) return "deco: dynamics = \"linear\" needs both alpha and beta";
        // Negated comparisons refuse NaN as well as negative values, so the sum below is never
        // NaN.
        if (!(*alpha >= 0) || !(*beta >= 0)) return "deco: alpha and beta must be >= 0";
        const double sum = *alpha + *beta;
        if (sum >= 1)
            return fmt::format(
                "deco: alpha + beta must be < 1 (got {}); the intercept is (1 - alpha - beta) times the targeted "
                "level",
                float_text(sum));
    }
    if (!(min_periods >= 0)) return "deco: min_periods must be >= 0";
    return std::nullopt;
}

// Blocks a and b give u_a, u_b, u_a_b, rho_a, rho_b, rho_a_b, logl: seven names, matching
// row_width's 2 × 3 + 1.
std::vector<std::string> deco_output_names(std::span<const std::string> block_names) {
    if (block_names.empty()) return {"u", "rho", "logl"};
    const std::size_t b = block_names.size();
    std::vector<std::string> out;
    out.reserve(b * (b + 1) + 1);
    for (const std::string prefix : {"u", "rho"}) {
        for (const std::string& name : block_names) out.push_back(prefix + "_" + name);
        for (std::size_t i = 0; i < b; ++i)
            for (std::size_t j = i + 1; j < b; ++j)
                out.push_back(prefix + "_" + block_names[i] + "_" + block_names[j]);
    }
    out.push_back("logl");
    return out;
}

Deco::Deco(DecoCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    blocks = cfg->block_map();
    diag = ewdiag::fresh(static_cast<std::size_t>(cfg->n_features));
    const std::size_t pairs = pair_count(blocks.size());
    // NaN marks a correlation not yet observed: update seeds such an entry from the first usable
    // row, and log_likelihood gives NaN while one remains.
    rho.assign(pairs, kNaN);
    rho_bar.assign(pairs, kNaN);
    rho_bar_lo.assign(pairs, 0.0);
    rho_w = 0.0;
    size_buffers();
}

std::size_t Deco::row_width() const {
    const std::size_t nb = blocks.size();
    return nb * (nb + 1) + 1;
}

// Working lists shared by the models on a thread. Nothing in them may be relied on from an earlier
// step, so block_sums must run before pair_observations or log_likelihood reads s and q.
struct Deco::Scratch {
    std::vector<double> z;
    std::vector<double> s;  // per block: sum of z
    std::vector<double> q;  // per block: sum of z²
    std::vector<double> u;  // the observed correlations
    std::vector<double> b;  // the nb × nb matrix of the likelihood
    std::vector<double> o;  // the scaled block sums
    std::vector<double> p;  // per block: sqrt(n_b / (1 - rho_b))
    std::vector<double> qf;
    std::vector<double> qf_scratch;
    solve::CholFactor factor;
};

Deco::Scratch& Deco::scratch() { return thread_scratch<Scratch>(); }

void Deco::size_buffers() { out_.assign(row_width(), kNaN); }

bool Deco::block_sums(Scratch& ws, std::span<const double> x) const {
    ewdiag::standardize(diag, x, ws.z);
    ws.s.resize(blocks.size());
    ws.q.resize(blocks.size());
    bool finite = true;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        double s = 0.0;
        double q = 0.0;
        for (const std::uint64_t c : blocks[b]) {
            // A column beyond the standardised row counts as NaN, which makes the whole row
            // unusable.
            const double z = c < ws.z.size() ? ws.z[static_cast<std::size_t>(c)] : kNaN;
            finite = finite && std::isfinite(z);
            s += z;
            q += z * z;
        }
        ws.s[b] = s;
        ws.q[b] = q;
    }
    return finite;
}

void Deco::pair_observations(Scratch& ws) const {
    const std::size_t nb = blocks.size();
    const std::vector<double>& s = ws.s;
    const std::vector<double>& q = ws.q;
    std::vector<double>& u = ws.u;
    u.resize(n_pairs());
    std::size_t at = 0;
    for (std::size_t b = 0; b < nb; ++b) {
        const double size = static_cast<double>(blocks[b].size());
        // s² - q is the sum of z_i z_j over ordered pairs i ≠ j, scaled so the result lies between
        // -1/(size - 1) and 1. For z = (1, 1), s = 2 and q = 2 give 1; for (1, -1), s = 0 gives
        // -1. A block of zeros has no direction and yields NaN.
        u[at++] = q[b] > 0 ? (s[b] * s[b] - q[b]) / ((size - 1) * q[b]) : kNaN;
    }
    for (std::size_t a = 0; a < nb; ++a)
        for (std::size_t b = a + 1; b < nb; ++b) {
            const double e = static_cast<double>(blocks[a].size()) * static_cast<double>(blocks[b].size()) *
                             q[a] * q[b];
            u[at++] = e > 0 ? s[a] * s[b] / std::sqrt(e) : kNaN;
        }
}

// The density of the standardised row under the correlation matrix with 1 on
// the diagonal, rho_b within block b and rho_ab across blocks a and b, taken
// through the nb × nb matrix B without forming the n × n one.
double Deco::log_likelihood(Scratch& ws) const {
    for (const double r : rho)
        if (!std::isfinite(r)) return kNaN;
    const std::size_t nb = blocks.size();
    ws.o.resize(nb);
    ws.p.resize(nb);
    ws.b.resize(nb * nb);
    ws.qf.resize(1);
    double n_total = 0.0;
    double a_sum = 0.0;
    double t_sum = 0.0;
    // P_b² = n_b / (1 - rho_b) goes into B's diagonal; P_b itself off it.
    for (std::size_t b = 0; b < nb; ++b) {
        const double size = static_cast<double>(blocks[b].size());
        n_total += size;
        // At -1/(size - 1) the block's diagonal entry of B reaches zero, and at 1 the divisions by
        // 1 - r fail, so r is kept strictly between them.
        const double r = std::fmin(std::fmax(rho[b], -1.0 / (size - 1) + kEdge), kTop);
        a_sum += size * std::log(1 - r);
        t_sum += ws.q[b] / (1 - r);
        ws.o[b] = ws.s[b] / std::sqrt((1 - r) * size);
        const double p = std::sqrt(size / (1 - r));
        // The determinant of the full matrix is the product of (1 - r)^size over the blocks times
        // det B. One block of two columns with r = 0.5 has p² = 4 and B = 3, and 0.25 × 3 = 0.75 =
        // 1 - 0.5².
        ws.b[b * nb + b] = 1 + r * (p * p);
        ws.p[b] = p;
    }
    std::size_t at = nb;
    for (std::size_t a = 0; a < nb; ++a)
        for (std::size_t b = a + 1; b < nb; ++b) {
            const double r = std::fmin(std::fmax(rho[at++], -kTop), kTop);
            ws.b[a * nb + b] = ws.b[b * nb + a] = r * ws.p[a] * ws.p[b];
        }
    // Clamping each entry alone does not make the matrix positive definite across blocks, so the
    // factorisation can still fail.
    if (!solve::cholesky_factor(ws.b, nb, ws.factor)) return kNaN;
    const double logdet = solve::logdet(ws.factor);
    solve::row_quadratic_forms(ws.factor, ws.o, nb, 1, ws.qf_scratch, ws.qf);
    double o2 = 0.0;
    for (std::size_t b = 0; b < nb; ++b) o2 += ws.o[b] * ws.o[b];
    // t_sum is the quadratic form as if the columns were uncorrelated with variances 1 - r. Its
    // part along the block sums, o2, is then replaced by that same part taken through the inverse
    // of B.
    const double ll = -0.5 * (t_sum + (ws.qf[0] - o2) + (n_total * kLn2Pi + (a_sum + logdet)));
    return std::isfinite(ll) ? ll : kNaN;
}

StepResult Deco::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    const double weight = diag.w_sum;
    std::span<double> out(out_);
    std::fill(out.begin(), out.end(), kNaN);
    // Below min_periods every output stays NaN; the negated test also catches a NaN weight.
    if (!(weight >= cfg->min_periods)) return {out, std::nullopt, weight};
    const std::size_t c = n_pairs();
    if (Scratch& ws = scratch(); block_sums(ws, x)) {
        pair_observations(ws);
        std::copy(ws.u.begin(), ws.u.end(), out.begin());
        out[2 * c] = log_likelihood(ws);
    }
    // The held correlations are reported even when the row has non-finite values, since they do
    // not depend on it.
    std::copy(rho.begin(), rho.end(), out.begin() + static_cast<std::ptrdiff_t>(c));
    return {out, std::nullopt, weight};
}

StepResult Deco::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    // Must come first: the result describes the row under the state before it is learned.
    const StepResult out = predict(x, y, dt);
    const double f = decay_factor(cfg->decay, dt);
    Scratch& ws = scratch();
    // The sums are taken again because predict skips them below min_periods. A negative or NaN
    // weight teaches the correlations nothing.
    if (w >= 0 && block_sums(ws, x)) {
        pair_observations(ws);
        const bool observed = std::all_of(ws.u.begin(), ws.u.end(), [](double u) { return std::isfinite(u); });
        const double t = f * rho_w + w;
        // With no weight before or after, a row must not seed the level, so leading zero-weight
        // rows are passed over.
        if (observed && !(rho_w <= 0 && t <= 0)) {
            // The new row's share of the total weight: rho_w = 3, f = 1 and w = 1 give a = 0.25,
            // moving a level of 0.2 with u = 0.6 to 0.3.
            const double a = t > 0 ? w / t : 0.0;
            const std::size_t c = n_pairs();
            if (rho_bar_lo.size() != c) rho_bar_lo.assign(c, 0.0);
            for (std::size_t j = 0; j < c; ++j) {
                const double u = ws.u[j];
                if (!std::isfinite(rho_bar[j])) {
                    rho_bar[j] = u;
                    rho_bar_lo[j] = 0.0;
                } else if (a > 0) {
                    // The level is rho_bar plus its small remainder rho_bar_lo, so both are
                    // subtracted from u; the remainder keeps what rounding would drop over many
                    // small steps.
                    compensated_add(rho_bar[j], rho_bar_lo[j], a * (u - rho_bar[j] - rho_bar_lo[j]));
                }
                if (cfg->dynamics == DecoDynamics::Ew) {
                    rho[j] = rho_bar[j];
                } else if (std::isfinite(rho[j])) {
                    const double al = *cfg->alpha;
                    const double be = *cfg->beta;
                    // rho_bar already includes this row here. With al = 0.1, be = 0.8, u = 0.5,
                    // level 0.3 and previous rho 0.2, the result is 0.05 + 0.03 + 0.16 = 0.24.
                    rho[j] = al * u + (1 - al - be) * rho_bar[j] + be * rho[j];
                } else {
                    rho[j] = u;
                }
            }
            rho_w = t;
        }
    }
    // Pushed last, so that the row is standardised by moments that do not yet contain it.
    ewdiag::push(diag, x, f, w);
    return out;
}

// Checks the sizes and indices that later steps use without testing. The length of rho_bar_lo is
// not among them, because update refills it with zeros when it differs.
Deco Deco::restore_record(DecoState m) {
    const std::uint64_t n = m.cfg->n_features;
    if (m.diag.k != n || m.diag.m.size() != n || m.diag.c.size() != n) wrong_shape();
    // The blocks a row reads: those the configuration maps to, every column
    // one the row has.
    if (m.blocks != m.cfg->block_map()) wrong_shape();
    for (const auto& block : m.blocks)
        for (const std::uint64_t c : block)
            if (c >= n) wrong_shape();
    const std::size_t pairs = pair_count(m.blocks.size());
    if (m.rho.size() != pairs || m.rho_bar.size() != pairs) wrong_shape();
    // The linear recursion reads both weights.
    if (m.cfg->dynamics == DecoDynamics::Linear && (!m.cfg->alpha || !m.cfg->beta)) wrong_shape();
    Deco live(std::move(m));
    // The output buffer is not part of the record, and predict writes into it by position, so it
    // must be sized before the model is used.
    live.size_buffers();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::DecoState>;
