// The corrchange model against its statistics written out over the stored
// rows (the monitor's fluctuation and mean-change statistics, the window's
// correlation differences), the tabulated Kolmogorov quantiles, the
// SplitMix64 generator's published outputs, and the rhythm of reports,
// flags and permutation draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corrchange.hpp"
#include "corrchange_sample.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

using Rows = std::vector<std::vector<double>>;

// Plain left-to-right sum, so the result can carry a small rounding residue; fluctuation() removes
// it with a second pass. An empty vector gives 0/0, a NaN.
double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Pearson correlation about the sample means. It is NaN when there is no correlation to speak of:
// fewer than two values, or a column without spread. The test sxx * syy > 0 is also false for a
// NaN product, so NaN input comes out as NaN too.
double corr(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() <= 1) return kNaN;
    const double mx = mean_of(x), my = mean_of(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxx * syy > 0 ? sxy / std::sqrt(sxx * syy) : kNaN;
}

// Copies column j of the half-open row range [from, to). Nothing is checked, so to must not exceed
// rows.size().
std::vector<double> column(const Rows& rows, std::size_t j, std::size_t from, std::size_t to) {
    std::vector<double> c;
    for (std::size_t t = from; t < to; ++t) c.push_back(rows[t][j]);
    return c;
}

// Bartlett-weighted long-run variance with lag truncation f.
double bartlett(const std::vector<double>& v, double f) {
    const double n = static_cast<double>(v.size());
    double s2 = 0;
    // The weight 1 - h / (f + 1) would reach zero at h = f + 1, so the loop stops before it. With
    // f = 2 the lags 0, 1 and 2 weigh 1, 2/3 and 1/3. The series may also be shorter than the
    // truncation, hence the first condition.
    for (std::size_t h = 0; h < v.size() && double(h) < f + 1; ++h) {
        double g = 0;
        for (std::size_t t = h; t < v.size(); ++t) g += v[t] * v[t - h];
        // Lags above zero count twice, for h and -h. Every lag is divided by n, not by its own n -
        // h products. The input must already have mean zero, since nothing is centred here.
        s2 += (1 - double(h) / (f + 1)) * (h ? 2.0 : 1.0) * g / n;
    }
    return s2;
}

// The largest scaled deviation of the running correlation from the full one.
double fluctuation(const Rows& rows, std::size_t a, std::size_t b, double f) {
    const std::size_t n = rows.size();
    const std::vector<double> x = column(rows, a, 0, n), y = column(rows, b, 0, n);
    double mx = mean_of(x), my = mean_of(y);
    std::vector<double> dx(n), dy(n);
    for (std::size_t t = 0; t < n; ++t) dx[t] = x[t] - mx, dy[t] = y[t] - my;
    // The mean of the deviations is the rounding error left in the first mean. Adding it back and
    // centring again gives deviations accurate enough for the tight tolerance of the comparison.
    mx += mean_of(dx);
    my += mean_of(dy);
    for (std::size_t t = 0; t < n; ++t) dx[t] = x[t] - mx, dy[t] = y[t] - my;
    double vx = 0, vy = 0, cxy = 0;
    for (std::size_t t = 0; t < n; ++t) vx += dx[t] * dx[t], vy += dy[t] * dy[t], cxy += dx[t] * dy[t];
    vx /= double(n), vy /= double(n), cxy /= double(n);
    // Written as a negation so that a NaN variance is turned away together with a zero one.
    if (!(vx > 0 && vy > 0)) return kNaN;
    const double rho = cxy / std::sqrt(vx * vy);
    // At a correlation of ±1 the two standardised columns agree up to sign and each v[t] below
    // cancels to zero, leaving only rounding noise to divide by. Within 2^-46 of that the pair
    // therefore has no statistic.
    if (1 - rho * rho <= std::ldexp(1.0, -46)) return kNaN;
    std::vector<double> v(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double ux = dx[t] / std::sqrt(vx), uy = dy[t] / std::sqrt(vy);
        // The term's mean is rho - rho * (1 + 1) / 2 = 0, because the products ux * uy average to
        // rho and the squares to 1. That is why v goes to bartlett() without being centred.
        v[t] = ux * uy - rho * (ux * ux + uy * uy) / 2;
    }
    const double s2 = bartlett(v, f);
    if (!(s2 > 0)) return kNaN;
    const double full = corr(x, y);
    double best = kNaN;
    // One row has no correlation, so prefixes start at two. Each prefix is correlated afresh from
    // the stored rows, which is quadratic in n but shares no running sums with the model under
    // test.
    for (std::size_t m = 2; m <= n; ++m) {
        const double r = corr(column(rows, a, 0, m), column(rows, b, 0, m));
        // A prefix in which a column has not moved yet has no correlation; it is passed over and
        // does not spoil the maximum.
        if (!std::isfinite(r)) continue;
        // The weight m / sqrt(n) damps early prefixes, whose correlations swing widely. At m = n
        // the difference is zero, as the prefix is then the whole span.
        const double s = std::fabs(r - full) * double(m) / std::sqrt(double(n)) / std::sqrt(s2);
        best = std::isnan(best) ? s : std::max(best, s);
    }
    return best;
}

// Compares rows [0, b) with rows [b, 2b) for each pair of columns, so rows must hold at least 2 *
// b rows. The L1 form sums the absolute differences, the other takes the largest.
double window_stat(const Rows& rows, std::size_t b, bool l1) {
    // The maximum starts at -1, below any absolute difference, so the first finite pair replaces
    // it.
    double stat = l1 ? 0 : -1;
    for (std::size_t j = 0; j < rows[0].size(); ++j)
        for (std::size_t k = j + 1; k < rows[0].size(); ++k) {
            const double d = std::fabs(corr(column(rows, j, 0, b), column(rows, k, 0, b)) -
                                       corr(column(rows, j, b, 2 * b), column(rows, k, b, 2 * b)));
            // A NaN pair makes the L1 sum NaN. In the maximum it is passed over, since
            // std::max(stat, d) returns stat when the comparison with d is false.
            stat = l1 ? stat + d : std::max(stat, d);
        }
    return stat;
}

// A wanted NaN must be met by a NaN, which EXPECT_NEAR cannot express. Otherwise the tolerance is
// absolute for wanted values up to 1 in size and relative above.
void expect_same(double got, double want, double tol, const std::string& what) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    else
        EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

TEST(CorrChange, KolmogorovQuantiles) {
    EXPECT_NEAR(corrchange::kolmogorov_quantile(0.05), 1.3580986393, 1e-9);
    // The level for three pairs at 0.05 under Bonferroni, which the monitor test below expects as
    // its critical value for three columns.
    EXPECT_NEAR(corrchange::kolmogorov_quantile(0.05 / 3), 1.5471734169, 1e-9);
    EXPECT_NEAR(corrchange::kolmogorov_quantile(0.01), 1.6276236115, 1e-9);
}

TEST(CorrChange, TheGeneratorsPublishedOutputs) {
    SplitMix64 zero{0};
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
    // Five outputs in a row from one generator hold the step of its state as well as the mixing of
    // a single output.
    SplitMix64 g{1234567};
    for (std::uint64_t want : {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                               4593380528125082431ULL, 16408922859458223821ULL})
        EXPECT_EQ(g.next(), want);
}

// Spans of 8 (and 12) rows: four values only at a span's last row, the
// largest pair statistic, the tabulated critical value.
TEST(CorrChange, MonitorAgainstTheFluctuationStatistic) {
    for (const bool bonferroni : {true, false}) {
        for (const std::size_t span : {8u, 12u}) {
            CorrChangeCfg cfg = corr_sample::window_cfg();
            cfg.kind = CorrChangeKind::Monitor;
            cfg.span_rows = span;
            cfg.alpha_adjust = bonferroni ? AlphaAdjust::Bonferroni : AlphaAdjust::None;
            // The default truncation would be floor(ln 12) = 2, so a given bandwidth of 3 changes
            // the expected statistic and shows that the setting is used. The span of 8 keeps the
            // default, floor(ln 8) = 2.
            if (span == 12) cfg.bandwidth = 3;
            CorrChange m(cfg);
            Rows held;
            std::size_t reports = 0;
            const auto rows = corr_sample::make_rows(5 * span, 21, 2 * span);
            std::size_t learned = 0;
            for (std::size_t t = 0; t < rows.size(); ++t) {
                const auto out = values(learn(m, rows[t]));
                if (!(rows[t].w > 0)) {
                    // Weight 0: scored, not learned; the span does not move.
                    continue;
                }
                held.push_back(rows[t].x);
                ++learned;
                const std::string at = "row " + std::to_string(t);
                if (learned % span != 0) {
                    // Between span ends all outputs are NaN, since_flag included, not just the
                    // statistic.
                    for (double v : out) EXPECT_TRUE(std::isnan(v)) << at;
                    continue;
                }
                ++reports;
                const double f = cfg.bandwidth ? 3.0 : std::max(std::floor(std::log(double(span))), 1.0);
                double want = kNaN;
                for (std::size_t a = 0; a < 3; ++a)
                    for (std::size_t b = a + 1; b < 3; ++b) {
                        const double s = fluctuation(held, a, b, f);
                        // A pair without a statistic is left out of the maximum; the report is NaN
                        // only when no pair has one.
                        if (!std::isnan(s)) want = std::isnan(want) ? s : std::max(want, s);
                    }
                expect_same(out[0], want, 1e-10, at + " stat");
                EXPECT_NEAR(out[1], bonferroni ? 1.5471734169 : 1.3580986393, 1e-9) << at;
                // The comparison is strict, and false for a NaN statistic, which therefore reports
                // 0 and not NaN.
                EXPECT_EQ(out[2], out[1] < out[0] ? 1.0 : 0.0) << at;
                // Spans do not overlap: the next one starts from no rows at all.
                held.clear();
            }
            EXPECT_GE(reports, 4u);
        }
    }
}

TEST(CorrChange, ScalarMonitorAgainstTheMeanChangeStatistic) {
    CorrChangeCfg cfg = corr_sample::window_cfg();
    cfg.kind = CorrChangeKind::Monitor;
    cfg.span_rows = 10;
    cfg.scalar = true;
    cfg.decay = Lam{0.95};
    CorrChange m(cfg);
    // The standardiser, followed by hand: weighted means and variances.
    std::vector<std::vector<double>> past;
    // Weight of each row in past, index for index. The two vectors must grow together.
    std::vector<double> weights;
    std::vector<double> signals;
    std::size_t reports = 0;
    for (const Row& row : corr_sample::make_rows(70, 22, 30)) {
        const auto out = values(learn(m, row));
        const double f = std::pow(0.95, row.dt);
        // The row's signal from the moments before it.
        double total = 0;
        for (double w : weights) total += w;
        // With nothing learned yet there are no moments to standardise by, so the row gives no
        // signal.
        bool signal = total > 0;
        std::vector<double> z(3);
        for (std::size_t j = 0; j < 3 && signal; ++j) {
            double mean = 0, var = 0;
            for (std::size_t s = 0; s < past.size(); ++s) mean += weights[s] * past[s][j];
            mean /= total;
            for (std::size_t s = 0; s < past.size(); ++s) var += weights[s] * std::pow(past[s][j] - mean, 2);
            var /= total;
            // A column without spread ends the signal for the whole row. The z computed next is
            // then a division by zero, but it is never used because signal is already false.
            signal = var > 0;
            z[j] = (row.x[j] - mean) / std::sqrt(var);
        }
        // Older rows decay by 0.95^dt before the new row joins at its full weight. The row's own z
        // was taken before this; a factor common to all weights would cancel from its mean and
        // variance anyway.
        for (double& w : weights) w *= f;
        if (row.w > 0) {
            past.push_back(row.x);
            weights.push_back(row.w);
        } else {
            past.push_back(row.x);
            // A row of weight 0 still lets the others decay but adds nothing to the moments.
            weights.push_back(0.0);
        }
        if (!signal || !(row.w > 0)) continue;
        double sum = 0, sq = 0;
        for (double v : z) sum += v, sq += v * v;
        // The sum of the products z_j * z_k over the pairs, divided by the sum of squares. (sum² -
        // sq) / 2 gives the pairs without a double loop: z = (1, 1, 1) gives (9 - 3) / 6 = 1, and
        // z = (1, -1, 0) gives (0 - 2) / 4 = -0.5.
        signals.push_back((sum * sum - sq) / (2 * sq));
        if (signals.size() % 10 != 0) {
            for (double v : out) EXPECT_TRUE(std::isnan(v));
            continue;
        }
        ++reports;
        const std::vector<double> y(signals.end() - 10, signals.end());
        const double ybar = mean_of(y);
        std::vector<double> e;
        // bartlett() does not centre its input, so the span's mean is taken off here.
        for (double v : y) e.push_back(v - ybar);
        const double s2 = bartlett(e, 2.0);  // floor(ln 10) = 2
        double want = 0, run = 0;
        for (std::size_t k = 1; k <= 10; ++k) {
            run += y[k - 1];
            // The same scaling as in fluctuation(), with running means in place of running
            // correlations and n = 10.
            want = std::max(want, std::fabs(run / double(k) - ybar) * double(k) / std::sqrt(10.0) / std::sqrt(s2));
        }
        expect_same(out[0], want, 1e-10, "scalar stat");
        // No Bonferroni division for the one series.
        EXPECT_NEAR(out[1], 1.3580986393, 1e-9);
    }
    EXPECT_GE(reports, 4u);
}

TEST(CorrChange, WindowReportsDrawsAndReuses) {
    CorrChangeCfg cfg = corr_sample::window_cfg();
    cfg.span_rows = 10;
    cfg.perm_block = 10;  // two blocks: every draw is the window itself
    cfg.permute_every = 50;
    cfg.n_perm = 20;
    CorrChange m(cfg);
    Rows held;
    std::optional<double> drawn;
    std::size_t learned = 0, draws = 0;
    double last_draw_row = 0;
    for (const Row& row : corr_sample::make_rows(140, 23, 70)) {
        const auto out = values(learn(m, row));
        if (!(row.w > 0)) continue;
        held.push_back(row.x);
        // The window slides by one row and keeps the newest 20, twice span_rows.
        if (held.size() > 20) held.erase(held.begin());
        ++learned;
        const std::string at = "learned row " + std::to_string(learned);
        if (learned < 20) {
            for (double v : out) EXPECT_TRUE(std::isnan(v)) << at;
            continue;
        }
        expect_same(out[0], window_stat(held, 10, true), 1e-12, at + " stat");
        // The first report has no drawn value yet; its row draws one.
        if (learned == 20) {
            EXPECT_TRUE(std::isnan(out[1]));
            // Without a critical value there is nothing to exceed, so the flag is 0 and not NaN.
            EXPECT_EQ(out[2], 0.0);
        } else {
            EXPECT_EQ(out[1], *drawn) << at;
        }
        // since_perm is back at 0 just after a row that drew, which is how the test recognises
        // one.
        if (m.since_perm == 0) {
            ++draws;
            ASSERT_TRUE(m.perm_crit.has_value());
            // Two blocks, swapped or not, keep the statistic.
            EXPECT_NEAR(*m.perm_crit, window_stat(held, 10, true), 1e-12) << at;
            if (draws > 1) {
                // The count goes from 0 to permute_every = 50 between draws and the row after that
                // draws, so draws lie 51 rows apart: at learned rows 20, 71 and 122.
                EXPECT_EQ(double(learned) - last_draw_row, 51.0) << at;
            }
            last_draw_row = double(learned);
        }
        // Taken after the checks, so the next row's reported value is compared with the one held
        // before that row.
        drawn = m.perm_crit;
    }
    EXPECT_EQ(draws, 3u);
}

TEST(CorrChange, WindowNormsAgainstTheHalves) {
    for (const ChangeNorm norm : {ChangeNorm::L1, ChangeNorm::LInf}) {
        CorrChangeCfg cfg = corr_sample::window_cfg();
        cfg.norm = norm;
        cfg.crit = 0.4;
        CorrChange m(cfg);
        Rows held;
        std::size_t compared = 0;
        for (const Row& row : corr_sample::make_rows(60, 24, 30)) {
            const auto out = values(learn(m, row));
            if (!(row.w > 0)) continue;
            held.push_back(row.x);
            if (held.size() > 12) held.erase(held.begin());
            if (held.size() < 12) continue;
            const double want = window_stat(held, 6, norm == ChangeNorm::L1);
            expect_same(out[0], want, 1e-12, "stat");
            EXPECT_EQ(out[1], 0.4);
            EXPECT_EQ(out[2], want > 0.4 ? 1.0 : 0.0);
            ++compared;
        }
        EXPECT_GT(compared, 30u);
        EXPECT_FALSE(m.perm_crit.has_value());  // a given crit draws nothing
    }
}

TEST(CorrChange, FlagsCountAndReset) {
    CorrChangeCfg cfg = corr_sample::window_cfg();
    cfg.crit = 1e-9;  // every finite statistic flags
    CorrChange m(cfg);
    const auto rows = corr_sample::make_rows(30, 25);
    std::size_t learned = 0;
    for (const Row& row : rows) {
        const auto out = values(learn(m, row));
        if (!(row.w > 0)) continue;
        ++learned;
        if (learned < 12) {
            // Before any report the count equals the rows learned, as there has been no flag to
            // restart it.
            EXPECT_EQ(m.since_flag, std::optional<std::uint64_t>(learned));
        } else {
            EXPECT_EQ(out[2], 1.0);
            // The row after a flag reports 1, then flags again.
            EXPECT_EQ(out[3], learned == 12 ? 12.0 : 1.0);
            // The flagged row reports the count that includes itself, and only then is the stored
            // count set to zero.
            EXPECT_EQ(m.since_flag, std::optional<std::uint64_t>(0));
        }
    }
    // With reset, a flagged row empties the window: the next report is 12
    // learned rows later, and since_flag counts from the flag.
    cfg.reset = true;
    CorrChange r(cfg);
    learned = 0;
    std::vector<std::size_t> flagged;
    for (const Row& row : rows) {
        const auto out = values(learn(r, row));
        if (!(row.w > 0)) continue;
        ++learned;
        if (out[2] == 1.0) flagged.push_back(learned);
        if (learned == 13) {
            // The emptied window cannot report, so the output is NaN although the stored count
            // already stands at 1.
            EXPECT_TRUE(std::isnan(out[3]));
            EXPECT_EQ(r.since_flag, std::optional<std::uint64_t>(1));
        }
    }
    // 12 rows refill the window after the flag at 12. A third flag would need a 36th row, past the
    // 30 made here.
    EXPECT_EQ(flagged, (std::vector<std::size_t>{12, 24}));
}

TEST(CorrChange, DegenerateRowsAndWeights) {
    // Constant halves: correlations NaN, so the statistic is NaN and no flag.
    CorrChangeCfg cfg = corr_sample::window_cfg();
    cfg.crit = 0.1;
    CorrChange m(cfg);
    StepResult last{};
    // Columns 0 and 2 never change, and each of the three pairs contains at least one of them.
    // Twelve rows just fill the window of 2 * 6.
    for (int i = 0; i < 12; ++i) last = m.update(std::vector<double>{1.0, double(i), 2.0}, {}, 1.0, 1.0);
    const auto out = values(m.predict(std::vector<double>{1.0, 3.0, 2.0}, {}, 0));
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.1);
    EXPECT_EQ(out[2], 0.0);
    // Twelve learned rows plus the scored one: predict() counts the row it is given without
    // learning it.
    EXPECT_EQ(out[3], 13.0);
    // Weight 0 moves only the weight (decayed).
    CorrChangeCfg decayed = cfg;
    decayed.decay = Lam{0.5};
    CorrChange w(decayed);
    w.update(std::vector<double>{1, 2, 3}, {}, 1.0, 2.0);
    const CorrChangeState before = w.saved();
    w.update(std::vector<double>{4, 5, 6}, {}, 1.0, 0.0);
    // The weight 2 halves over one time unit at decay 0.5 and the new row adds 0, leaving 1.
    EXPECT_EQ(w.n_eff(), 1.0);
    EXPECT_EQ(w.ring.size(), before.ring.size());
    EXPECT_EQ(w.since_flag, before.since_flag);
    // A scalar monitor whose scaler has a zero variance gives no signal: the
    // ring and since_flag stay.
    CorrChangeCfg scalar = corr_sample::window_cfg();
    scalar.kind = CorrChangeKind::Monitor;
    scalar.span_rows = 8;
    scalar.scalar = true;
    CorrChange s(scalar);
    for (int i = 0; i < 5; ++i) s.update(std::vector<double>{1.0 + i, 7.0, double(i * i)}, {}, 1.0, 1.0);
    // Column 1 is a constant 7, so its variance stays zero and no row gives a signal. The weight
    // and the scaler still move on, as the two last checks show.
    EXPECT_TRUE(s.ring.empty());
    EXPECT_FALSE(s.since_flag.has_value());
    EXPECT_EQ(s.n_eff(), 5.0);
    EXPECT_EQ(s.diag.w_sum, 5.0);
}

TEST(CorrChange, SeedsFixTheDrawsAndARestoreGoesOn) {
    CorrChangeCfg cfg = corr_sample::window_cfg();
    cfg.perm_block = 1;
    cfg.permute_every = 2;
    const auto rows = corr_sample::make_rows(80, 26, 40);
    CorrChange a(cfg), b(cfg);
    std::vector<double> crit_a, crit_b;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        crit_a.push_back(values(learn(a, rows[t]))[1]);
        crit_b.push_back(values(learn(b, rows[t]))[1]);
        if (t == 37) {
            // Saved and restored halfway, it goes on with the same draws.
            b = CorrChange::restore(State<kind_detail::ProbeState<CorrChange>>{
                kStateSchemaCurrent, kind_detail::ProbeState<CorrChange>(
                                         std::in_place_index<static_cast<std::size_t>(CorrChange::kind)>, b.saved())});
        }
    }
    // Compared by bits because the early rows report NaN, which would never compare equal to
    // itself.
    EXPECT_TRUE(same_bits(crit_a, crit_b));
    std::size_t drawn = 0;
    for (double c : crit_a) drawn += std::isfinite(c);
    // Guards the comparison above from passing on NaNs alone. This counts rows that report a
    // finite critical value, not refreshes.
    EXPECT_GT(drawn, 40u);
    // Another seed draws other values.
    cfg.seed = 18;
    CorrChange c(cfg);
    std::vector<double> crit_c;
    for (const Row& row : rows) crit_c.push_back(values(learn(c, row))[1]);
    EXPECT_FALSE(same_bits(crit_a, crit_c));
}

TEST(CorrChange, ClearingTheRing) {
    CorrChange m = KindSample<CorrChange>::restorable()[corr_sample::kWindow];
    ASSERT_TRUE(m.perm_crit.has_value());
    const double weight = m.n_eff();
    const auto since = m.since_flag;
    m.on_break();
    // What depends on the stored rows goes: the ring, the drawn critical value and its age. The
    // weight and the count since the last flag describe the whole history and stay.
    EXPECT_TRUE(m.ring.empty());
    EXPECT_FALSE(m.perm_crit.has_value());
    EXPECT_EQ(m.since_perm, 0u);
    EXPECT_EQ(m.n_eff(), weight);
    EXPECT_EQ(m.since_flag, since);
    // The names stand in the order of the outputs that the tests above read as out[0] to out[3].
    EXPECT_EQ(kCorrChangeOutputNames, (std::array<std::string_view, 4>{"stat", "crit", "flag", "since_flag"}));
    EXPECT_EQ(m.row_width(), 4u);
}

// A saved count past its bound is refused with the rule it breaks, before
// the ring takes another row or a refresh draws.
TEST(CorrChange, RestoreHoldsTheSavedCountsToTheirBounds) {
    const std::vector<CorrChange> bases = KindSample<CorrChange>::restorable();
    const auto refusal = restore_error_of<CorrChange>;
    CorrChangeState s = bases[corr_sample::kWindow].saved();
    s.cfg.edit().n_perm = ~std::uint64_t{0};
    EXPECT_EQ(refusal(s),
              "invalid state: corrchange: n_perm must be <= 1048576 (got 18446744073709551615); the draws of "
              "one refresh, each a pass over the window, cannot be made in a row's time past that");
    // Each case starts again from a valid saved state, so that only one rule is broken at a time.
    s = bases[corr_sample::kWindow].saved();
    s.cfg.edit().span_rows = std::uint64_t{1} << 31;
    EXPECT_EQ(refusal(s),
              "invalid state: corrchange: span_rows must be <= 65536 (got 2147483648); a window of twice that "
              "many rows cannot be held in memory past that");
    // The monitor has the same bound as the window but gives another reason, the steps at a span's
    // end and not the memory.
    s = bases[corr_sample::kMonitor].saved();
    s.cfg.edit().span_rows = ~std::uint64_t{0};
    EXPECT_EQ(refusal(s),
              "invalid state: corrchange: span_rows must be <= 65536 (got 18446744073709551615); the statistic "
              "at a span's end takes span_rows² steps per pair of columns, which cannot be made in a row's time past "
              "that");
}

// The level rules (crit, the columns, alpha) are the first check() tests:
// check_level() gives exactly their message, and none for any other rule,
// so a reader that refuses a word behind them keeps the check's order.
TEST(CorrChange, LevelRulesComeFirst) {
    using S = KindSample<CorrChange>;
    std::size_t level = 0;
    for (const auto& tc : S::check_cases()) {
        CorrChangeCfg cfg = S::cfg();
        tc.edit(cfg);
        const std::string msg = tc.message;
        const bool of_level = msg.starts_with("corrchange: crit ") ||
                              msg.starts_with("corrchange: at least two columns") ||
                              msg.starts_with("corrchange: alpha ");
        level += of_level;
        EXPECT_EQ(cfg.check_level(), of_level ? std::optional<std::string>(msg) : std::nullopt) << tc.what;
    }
    // Holds the number of level cases, so a reworded message that no longer matches a prefix above
    // fails here and does not slip into the other group.
    EXPECT_EQ(level, 8u);
    EXPECT_EQ(S::cfg().check_level(), std::nullopt);
}

}  // namespace
}  // namespace tamsel::testing
