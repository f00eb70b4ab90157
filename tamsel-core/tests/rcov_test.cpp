// The rcov model against estimates formed directly from the stored returns:
// the strided realised variances, the plain sum of outer products, the
// realised kernel from its jittered return sequence and its lag sums run by
// run, and the pre-averaged covariance from its overlapping windows; then the
// sizes derived from the configuration, the repair to positive
// semi-definite, and the edges of a block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rcov.hpp"
#include "model_test_support.hpp"
#include "rcov_sample.hpp"

namespace tamsel::testing {
namespace {

using Matrix = std::vector<double>;  // d × d row-major
using Rows = std::vector<std::vector<double>>;

constexpr double kParzenFactor = 3.5133550645833593;

// Per offset: the completed stride returns of the rows.
struct Strides {
    std::vector<std::vector<std::vector<double>>> returns;  // [offset][stride][column]
};

Strides strides_of(const Rows& rows, std::size_t q) {
    Strides s;
    s.returns.resize(q);
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t start = i; start + q <= rows.size(); start += q) {
            std::vector<double> p(rows[0].size(), 0.0);
            for (std::size_t r = start; r < start + q; ++r)
                for (std::size_t j = 0; j < p.size(); ++j) p[j] += rows[r][j];
            s.returns[i].push_back(p);
        }
    return s;
}

// The three per-feature figures: mean over the offsets with a stride of
// Σp²/(2k), Σp², and (k/3)Σp⁴.
std::vector<std::vector<double>> figures(const Rows& rows, std::size_t q, std::size_t d) {
    const Strides s = strides_of(rows, q);
    std::vector<std::vector<double>> out(3, std::vector<double>(d, 0.0));
    std::size_t used = 0;
    for (const auto& offset : s.returns) {
        if (offset.empty()) continue;
        ++used;
        const double k = static_cast<double>(offset.size());
        for (std::size_t j = 0; j < d; ++j) {
            double sq = 0, qu = 0;
            for (const auto& p : offset) {
                sq += std::pow(p[j], 2);
                qu += std::pow(p[j], 4);
            }
            out[0][j] += sq / (2 * k);
            out[1][j] += sq;
            out[2][j] += k / 3 * qu;
        }
    }
    for (auto& f : out)
        for (double& v : f) v = used ? v / static_cast<double>(used) : kNaN;
    return out;
}

Matrix outer_sum(const Rows& rows, std::size_t d) {
    Matrix m(d * d, 0.0);
    for (const auto& x : rows)
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) m[i * d + j] += x[i] * x[j];
    return m;
}

// The kernel's return sequence of one run: the jittered start, the returns
// between the two ends, and the jittered end when the run holds both.
Rows kernel_sequence(const Rows& run, std::size_t m, bool with_end) {
    Rows y;
    if (run.size() < m) return y;
    const std::size_t d = run[0].size();
    std::vector<double> start(d, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < d; ++j) start[j] += static_cast<double>(i + 1) / static_cast<double>(m) * run[i][j];
    y.push_back(start);
    for (std::size_t t = m; t + m < run.size(); ++t) y.push_back(run[t]);
    if (with_end && run.size() >= 2 * m) {
        std::vector<double> end(d, 0.0);
        // The k-th of the last m returns weighs (m - k) / m.
        for (std::size_t k = 0; k < m; ++k)
            for (std::size_t j = 0; j < d; ++j)
                end[j] += static_cast<double>(m - k) / static_cast<double>(m) * run[run.size() - m + k][j];
        y.push_back(end);
    }
    return y;
}

double parzen(double x) { return x <= 0.5 ? 1 - 6 * x * x * (1 - x) : 2 * std::pow(1 - x, 3); }

// K = Γ_0 + Σ_h k(h / (H + 1)) (Γ_h + Γ_hᵀ), the lag sums taken within each
// run's sequence.
Matrix realised_kernel(const std::vector<Rows>& sequences, std::size_t h_max, std::size_t d) {
    Matrix k(d * d, 0.0);
    for (std::size_t h = 0; h <= h_max; ++h) {
        const double w = h == 0 ? 1.0 : parzen(static_cast<double>(h) / static_cast<double>(h_max + 1));
        for (const Rows& y : sequences)
            for (std::size_t t = h; t < y.size(); ++t)
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j < d; ++j) {
                        k[i * d + j] += w * y[t][i] * y[t - h][j];
                        if (h > 0) k[j * d + i] += w * y[t][i] * y[t - h][j];
                    }
    }
    return k;
}

void expect_matrix_near(const std::optional<std::vector<double>>& got, const Matrix& want, double tol,
                        const std::string& what) {
    ASSERT_TRUE(got.has_value()) << what;
    ASSERT_EQ(got->size(), want.size()) << what;
    for (std::size_t e = 0; e < want.size(); ++e)
        EXPECT_NEAR((*got)[e], want[e], tol * std::max(1.0, std::fabs(want[e]))) << what << " entry " << e;
}

// Returns in runs, learned one by one with a break between runs.
Rows returns(std::size_t n, unsigned seed) {
    Rows rows;
    for (const Row& r : rcov_sample::make_rows(n, seed)) rows.push_back(r.x);
    return rows;
}

Rcov learned(const RcovCfg& cfg, const std::vector<Rows>& runs) {
    Rcov m(cfg);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (r > 0) m.reset_block();
        for (const auto& x : runs[r]) m.update(x, {}, 1.0, 1.0);
    }
    return m;
}

Rows concat(const std::vector<Rows>& runs) {
    Rows all;
    for (const Rows& r : runs) all.insert(all.end(), r.begin(), r.end());
    return all;
}

TEST(Rcov, StridedVariancesAgainstTheStrides) {
    const Rows rows = returns(53, 2);
    for (std::size_t q : {1u, 3u, 7u, 60u}) {
        StridedRv s = strided_rv::fresh(3, q);
        for (const auto& x : rows) strided_rv::push(s, x);
        const auto want = figures(rows, q, 3);
        const std::vector<std::vector<double>> got{strided_rv::noise_variance(s), strided_rv::mean_rv(s),
                                                   strided_rv::quarticity(s)};
        for (std::size_t f = 0; f < 3; ++f)
            for (std::size_t j = 0; j < 3; ++j) {
                if (std::isnan(want[f][j])) {
                    EXPECT_TRUE(std::isnan(got[f][j])) << q;
                } else {
                    EXPECT_NEAR(got[f][j], want[f][j], 1e-12 * std::fabs(want[f][j])) << q << " " << f << " " << j;
                }
            }
        EXPECT_EQ(s.t, 53u);
    }
    // With stride 1 the noise variance is Σx²/(2n).
    StridedRv one = strided_rv::fresh(1, 1);
    for (double x : {1.0, 2.0, 3.0}) strided_rv::push(one, std::vector<double>{x});
    EXPECT_EQ(strided_rv::noise_variance(one)[0], 14.0 / 6.0);
}

TEST(Rcov, PlainIsTheSumOfOuterProducts) {
    RcovCfg cfg = rcov_sample::base_cfg();
    cfg.kind = RcovKind::Plain;
    cfg.psd = false;
    const std::vector<Rows> runs{returns(20, 3), returns(15, 4)};
    const RcovRow row = learned(cfg, runs).close_block();
    const Rows all = concat(runs);
    expect_matrix_near(row.rcov, outer_sum(all, 3), 1e-14, "rcov");
    EXPECT_EQ(row.n, 35);
    EXPECT_EQ(row.kind, "plain");
    EXPECT_FALSE(row.bandwidth_used.has_value());
    EXPECT_FALSE(row.psd_repaired);
    const auto f = figures(all, 2, 3);
    expect_matrix_near(row.omega2, f[0], 1e-12, "omega2");
    const auto g = figures(all, 5, 3);
    expect_matrix_near(row.iv_sparse, g[1], 1e-12, "iv");
    expect_matrix_near(row.iq, g[2], 1e-12, "iq");
    const Matrix& k = *row.rcov;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR((*row.rcorr)[i * 3 + j], k[i * 3 + j] / std::sqrt(k[i * 3 + i] * k[j * 3 + j]), 1e-14);
}

TEST(Rcov, KernelWithAFixedBandwidthRunByRun) {
    for (std::size_t m : {1u, 2u, 3u}) {
        RcovCfg cfg = rcov_sample::base_cfg();
        cfg.jitter = m;
        cfg.bandwidth = 4;
        cfg.block_rows.reset();
        cfg.psd = false;
        // A run that fills head and tail, one too short for its end, one
        // that never fills head, and the open last run.
        const std::vector<Rows> runs{returns(25, 5), returns(m + 1, 6), returns(m > 1 ? m - 1 : 0, 7),
                                     returns(30, 8)};
        const Rcov model = learned(cfg, runs);
        const RcovRow row = model.close_block();
        std::vector<Rows> seq;
        std::size_t n_seq = 0;
        for (const Rows& run : runs) {
            seq.push_back(kernel_sequence(run, m, true));
            n_seq += seq.back().size();
        }
        SCOPED_TRACE("m = " + std::to_string(m));
        expect_matrix_near(row.rcov, realised_kernel(seq, 4, 3), 1e-12, "kernel");
        EXPECT_EQ(row.n, static_cast<std::int64_t>(n_seq));
        EXPECT_EQ(row.bandwidth_used, std::optional<std::int64_t>(4));
        // Closing reads the model and changes nothing.
        EXPECT_TRUE(same_bits(rcov_sample::closed_values(model.close_block()), rcov_sample::closed_values(row)));
        EXPECT_EQ(model.emitted + 1, n_seq);
    }
}

TEST(Rcov, KernelWithTheAutomaticBandwidth) {
    RcovCfg cfg = rcov_sample::base_cfg();  // jitter 2, block_rows 40: L = 33
    cfg.psd = false;
    ASSERT_EQ(cfg.lag_capacity(), 33u);
    const Rows run = returns(120, 9);
    const RcovRow row = learned(cfg, {run}).close_block();
    const Rows y = kernel_sequence(run, 2, true);
    ASSERT_EQ(y.size(), 118u);  // N = n − 2
    const auto noise = figures(run, 2, 3)[0];
    const auto iv = figures(run, 5, 3)[1];
    double sum = 0;
    for (std::size_t j = 0; j < 3; ++j) sum += kParzenFactor * std::pow(noise[j] / iv[j], 0.4) * std::pow(118.0, 0.6);
    const auto h = static_cast<std::size_t>(std::ceil(sum / 3));
    ASSERT_LT(h, 33u);
    EXPECT_EQ(row.bandwidth_used, std::optional<std::int64_t>(static_cast<std::int64_t>(h)));
    expect_matrix_near(row.rcov, realised_kernel({y}, h, 3), 1e-12, "kernel");
    // Capped: the same sums up to the cap.
    cfg.max_bandwidth = 2;
    const RcovRow capped = learned(cfg, {run}).close_block();
    EXPECT_EQ(capped.bandwidth_used, std::optional<std::int64_t>(2));
    expect_matrix_near(capped.rcov, realised_kernel({y}, 2, 3), 1e-12, "capped");
    // A block shorter than the sparse stride: no integrated variance, so the
    // automatic bandwidth falls back to 1.
    cfg.max_bandwidth.reset();
    cfg.iv_stride = 50;
    const Rows short_run = returns(30, 10);
    const RcovRow fallback = learned(cfg, {short_run}).close_block();
    EXPECT_EQ(fallback.bandwidth_used, std::optional<std::int64_t>(1));
    for (double v : *fallback.iv_sparse) EXPECT_TRUE(std::isnan(v));
    for (double v : *fallback.iq) EXPECT_TRUE(std::isnan(v));
    expect_matrix_near(fallback.rcov, realised_kernel({kernel_sequence(short_run, 2, true)}, 1, 3), 1e-12, "H = 1");
}

TEST(Rcov, PreAveragedAgainstItsWindows) {
    for (const bool psd : {true, false}) {
        RcovCfg cfg = rcov_sample::base_cfg();
        cfg.kind = RcovKind::Preavg;
        cfg.block_rows = 100;
        cfg.theta = 1.0;
        cfg.psd = psd;
        const std::uint64_t kn = *cfg.preavg_window();
        EXPECT_EQ(kn, psd ? 16u : 10u);
        const std::vector<Rows> runs{returns(70, 11), returns(12, 12), returns(45, 13)};
        const RcovRow row = learned(cfg, runs).close_block();
        const double k = static_cast<double>(kn);
        Matrix pre(9, 0.0);
        std::size_t count = 0;
        for (const Rows& run : runs)
            for (std::size_t end = kn; end <= run.size(); ++end) {
                std::vector<double> bar(3, 0.0);
                for (std::size_t i = 1; i < kn; ++i) {
                    const double u = static_cast<double>(i) / k;
                    for (std::size_t j = 0; j < 3; ++j) bar[j] += std::min(u, 1 - u) * run[end - kn + i][j];
                }
                for (std::size_t i = 0; i < 3; ++i)
                    for (std::size_t j = 0; j < 3; ++j) pre[i * 3 + j] += bar[i] * bar[j];
                ++count;
            }
        double psi2 = 0, psi1 = 0;
        for (std::size_t i = 0; i < kn; ++i) psi2 += std::pow(std::min(double(i), k - double(i)) / k, 2) / k;
        for (std::size_t j = 1; j <= kn; ++j) psi1 += k * std::pow(j <= kn / 2 ? 1 / k : -1 / k, 2);
        const Rows all = concat(runs);
        const double n = static_cast<double>(all.size());
        const double scale = n / (n - k + 2) / (psi2 * k);
        const double bias = psd ? 0.0 : psi1 / (psi2 * 2 * n);
        const Matrix raw = outer_sum(all, 3);
        Matrix want(9);
        for (std::size_t e = 0; e < 9; ++e) want[e] = scale * pre[e] - bias * raw[e];
        SCOPED_TRACE(psd ? "psd" : "with the bias");
        expect_matrix_near(row.rcov, want, 1e-12, "preavg");
        EXPECT_EQ(row.n, static_cast<std::int64_t>(count));
        EXPECT_EQ(row.kind, "preavg");
    }
    // kn = 2: ψ2 = 1/8 and ψ1 = 1, and every row after a run's first yields
    // half of itself.
    RcovCfg two = rcov_sample::base_cfg();
    two.kind = RcovKind::Preavg;
    two.preavg_rows = 2;
    two.block_rows.reset();
    two.psd = false;
    two.theta = 2.0;
    const Rows run = returns(9, 14);
    const RcovRow row = learned(two, {run}).close_block();
    Matrix pre(9, 0.0);
    for (std::size_t t = 1; t < run.size(); ++t)
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) pre[i * 3 + j] += 0.25 * run[t][i] * run[t][j];
    const Matrix raw = outer_sum(run, 3);
    Matrix want(9);
    for (std::size_t e = 0; e < 9; ++e)
        want[e] = (9.0 / 9.0) / (0.125 * 2) * pre[e] - (1.0 / (4.0 * 0.125)) / 18.0 * raw[e];
    expect_matrix_near(row.rcov, want, 1e-13, "kn = 2");
    EXPECT_EQ(row.n, 8);
}

TEST(Rcov, SizesFromTheConfiguration) {
    RcovCfg c = rcov_sample::base_cfg();
    c.block_rows = 100;
    EXPECT_EQ(c.lag_capacity(), 56u);
    c.max_bandwidth = 5;
    EXPECT_EQ(c.lag_capacity(), 5u);
    c.max_bandwidth.reset();
    c.bandwidth = 7;
    EXPECT_EQ(c.lag_capacity(), 7u);
    c.kind = RcovKind::Plain;
    EXPECT_EQ(c.lag_capacity(), 0u);
    c.max_bandwidth = 3;
    EXPECT_EQ(c.lag_capacity(), 3u);
    EXPECT_EQ(Rcov([] {
                  RcovCfg p = rcov_sample::base_cfg();
                  p.kind = RcovKind::Plain;
                  p.max_bandwidth = 3;
                  return p;
              }())
                  .gamma.size(),
              4u * 9u);
    // Windows: ceil for b^0.6, floor for sqrt(b), 2 below 3.
    RcovCfg w = rcov_sample::base_cfg();
    w.kind = RcovKind::Preavg;
    w.block_rows = 2;
    EXPECT_EQ(w.preavg_window(), std::optional<std::uint64_t>(2));
    w.block_rows = 3;
    EXPECT_EQ(w.preavg_window(), std::optional<std::uint64_t>(2));  // ceil(1.93) = 2
    w.block_rows = 10;
    EXPECT_EQ(w.preavg_window(), std::optional<std::uint64_t>(4));  // ceil(3.98)
    w.psd = false;
    EXPECT_EQ(w.preavg_window(), std::optional<std::uint64_t>(3));  // floor(3.16)
    w.theta = 0.5;
    EXPECT_EQ(w.preavg_window(), std::optional<std::uint64_t>(2));  // floor(1.58), raised
    w.preavg_rows = 7;
    EXPECT_EQ(w.preavg_window(), std::optional<std::uint64_t>(7));
    w.preavg_rows.reset();
    w.block_rows.reset();
    EXPECT_FALSE(w.preavg_window().has_value());
}

TEST(Rcov, RepairToPositiveSemiDefinite) {
    RcovCfg cfg = rcov_sample::base_cfg();
    cfg.n_features = 2;
    cfg.kind = RcovKind::Plain;
    RcovState s = Rcov(cfg).saved();
    // Eigenvalues 3 and -1: the repair keeps 3 along (1, 1)/√2.
    s.raw = {1, 2, 2, 1};
    s.n = 1;
    const RcovRow repaired = Rcov::restore_record(s).close_block();
    EXPECT_TRUE(repaired.psd_repaired);
    expect_matrix_near(repaired.rcov, {1.5, 1.5, 1.5, 1.5}, 1e-14, "repaired");
    expect_matrix_near(repaired.rcorr, {1, 1, 1, 1}, 1e-14, "repaired corr");
    s.cfg.edit().psd = false;
    const RcovRow kept = Rcov::restore_record(s).close_block();
    EXPECT_FALSE(kept.psd_repaired);
    EXPECT_EQ(kept.rcov, (std::vector<double>{1, 2, 2, 1}));
    EXPECT_EQ(kept.rcorr, (std::vector<double>{1, 1, 1, 1}));  // 2 is cut to 1
    // Unequal halves are averaged; a non-finite entry skips the repair.
    s.cfg.edit().psd = true;
    s.raw = {1, 3, 1, kInf};
    const RcovRow skipped = Rcov::restore_record(s).close_block();
    EXPECT_FALSE(skipped.psd_repaired);
    EXPECT_EQ((*skipped.rcov)[1], 2.0);
    EXPECT_EQ((*skipped.rcov)[2], 2.0);
}

TEST(Rcov, EdgesOfABlock) {
    RcovCfg plain = rcov_sample::base_cfg();
    plain.kind = RcovKind::Plain;
    plain.psd = false;
    // Nothing learned: no estimate, the figures all NaN.
    const RcovRow empty = Rcov(plain).close_block();
    EXPECT_FALSE(empty.rcov || empty.rcorr || empty.bandwidth_used);
    EXPECT_EQ(empty.n, 0);
    ASSERT_TRUE(empty.omega2.has_value());
    for (double v : *empty.omega2) EXPECT_TRUE(std::isnan(v));
    // One row with a zero return: ±1 correlations, NaN in its row and column.
    Rcov one(plain);
    one.update(std::vector<double>{2, 0, -1}, {}, 0, 1);
    const RcovRow r1 = one.close_block();
    EXPECT_EQ(r1.rcov, (std::vector<double>{4, 0, -2, 0, 0, 0, -2, 0, 1}));
    const auto& c = *r1.rcorr;
    EXPECT_EQ(c[0], 1.0);
    EXPECT_EQ(c[2], -1.0);
    EXPECT_EQ(c[8], 1.0);
    for (std::size_t e : {1u, 3u, 4u, 5u, 7u}) EXPECT_TRUE(std::isnan(c[e])) << e;
    // A weight of 0 (or not a number) changes nothing; the step reports the
    // count before the row.
    const RcovState before = one.saved();
    EXPECT_EQ(one.update(std::vector<double>{5, 5, 5}, {}, 0, 0).n_eff, 1.0);
    EXPECT_EQ(one.update(std::vector<double>{5, 5, 5}, {}, 0, kNaN).n_eff, 1.0);
    EXPECT_TRUE(same_bits(rcov_sample::closed_values(one.close_block()), rcov_sample::closed_values(r1)));
    EXPECT_EQ(one.n, before.n);
    EXPECT_EQ(one.update(std::vector<double>{1, 1, 1}, {}, 0, 1).n_eff, 1.0);
    EXPECT_EQ(one.n_eff(), 2.0);
    EXPECT_EQ(one.row_width(), 0u);
    // A kernel block of 2m − 1 rows: no estimate and n 0, the figures still there.
    RcovCfg kernel = rcov_sample::base_cfg();
    kernel.jitter = 3;
    const RcovRow short_block = learned(kernel, {returns(5, 15)}).close_block();
    EXPECT_FALSE(short_block.rcov.has_value());
    EXPECT_FALSE(short_block.bandwidth_used.has_value());
    EXPECT_EQ(short_block.n, 0);
    EXPECT_TRUE(std::isfinite((*short_block.omega2)[0]));
    // Bandwidth 0: the realised covariance of the jittered sequence.
    kernel.bandwidth = 0;
    kernel.block_rows.reset();
    kernel.psd = false;
    const Rows run = returns(12, 16);
    const RcovRow zero = learned(kernel, {run}).close_block();
    EXPECT_EQ(zero.bandwidth_used, std::optional<std::int64_t>(0));
    expect_matrix_near(zero.rcov, outer_sum(kernel_sequence(run, 3, true), 3), 1e-14, "H = 0");
    // A pre-averaging window longer than the block: no estimate, n the count.
    RcovCfg preavg = plain;
    preavg.kind = RcovKind::Preavg;
    preavg.preavg_rows = 8;
    const RcovRow long_window = learned(preavg, {returns(7, 17)}).close_block();
    EXPECT_FALSE(long_window.rcov.has_value());
    EXPECT_EQ(long_window.n, 0);
}

TEST(Rcov, BreaksKeepTheSumsAndEndTheRun) {
    // m = 2, a run of 3 between two breaks: only the jittered start reaches
    // the lag sums; the third row is dropped at the break.
    RcovCfg cfg = rcov_sample::base_cfg();
    cfg.bandwidth = 2;
    cfg.block_rows.reset();
    Rcov m(cfg);
    const Rows run = returns(3, 18);
    for (const auto& x : run) m.update(x, {}, 0, 1);
    EXPECT_EQ(m.emitted, 1u);
    EXPECT_EQ(m.tail.size(), 1u);
    m.reset_block();
    EXPECT_EQ(m.emitted, 1u);
    EXPECT_TRUE(m.head.empty() && m.tail.empty() && m.fin.empty() && m.pre_ring.empty());
    EXPECT_EQ(m.n, 3u);
    EXPECT_EQ(m.dense.t, 3u);
    // With m = 1 the first row is emitted at once, each later one a row
    // late, and the last at the close.
    cfg.jitter = 1;
    Rcov one(cfg);
    one.update(run[0], {}, 0, 1);
    EXPECT_EQ(one.emitted, 1u);
    one.update(run[1], {}, 0, 1);
    EXPECT_EQ(one.emitted, 1u);
    one.update(run[2], {}, 0, 1);
    EXPECT_EQ(one.emitted, 2u);
    EXPECT_EQ(one.close_block().n, 3);
    // A restored tail longer than m keeps its m newest rows.
    RcovState s = one.saved();
    s.tail.push_back({1, 2, 3});
    s.tail.push_back({4, 5, 6});
    const Rcov back = Rcov::restore_record(s);
    ASSERT_EQ(back.tail.size(), 1u);
    EXPECT_EQ(back.tail.front(), (std::vector<double>{4, 5, 6}));
}

// A saved count past its bound that the saved lists still fit is refused
// with the rule it breaks, before a ring can take another row; a count the
// lists do not fit stays the shape's refusal.
TEST(Rcov, RestoreHoldsTheSavedCountsToTheirBounds) {
    using S = KindSample<Rcov>;
    const std::vector<Rcov> bases = S::restorable();
    const auto refusal = restore_error_of<Rcov>;
    RcovState s = bases[rcov_sample::kKernel].saved();
    s.cfg.edit().jitter = ~std::uint64_t{0};
    EXPECT_EQ(refusal(s),
              "invalid state: rcov: jitter must be <= 1048576 (got 18446744073709551615); the run's first "
              "returns, jitter rows of every column, cannot be held in memory past that");
    s = bases[rcov_sample::kPreavg].saved();
    s.cfg.edit().theta = 1e300;
    EXPECT_EQ(refusal(s),
              "invalid state: rcov: the pre-averaging window of block_rows = 40 and theta = 1e300 must be <= "
              "1048576 (got 18446744073709551615); the window's latest returns cannot be held in memory past that");
    s = bases[rcov_sample::kKernel].saved();
    s.cfg.edit().noise_stride = std::uint64_t{1} << 32;
    EXPECT_EQ(refusal(s), S::wrong_shape);
}

}  // namespace
}  // namespace tamsel::testing
