#include "core/corrchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/float_text.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A correlation this close to ±1 leaves no variance to standardise by.
constexpr double kSingular = 1.4210854715202004e-14;  // 2^-46

[[noreturn]] void wrong_shape() { throw StateError::invalid("corrchange: the state has the wrong shape"); }

void drain(Ring<std::vector<double>>& ring) {
    while (!ring.empty()) ring.pop_front();
}

// The Kolmogorov distribution function: the law of the supremum of a
// Brownian bridge.
double kolmogorov_cdf(double x) {
    if (x <= 0) return 0.0;
    double s = 0.0;
    for (int k = 1; k <= 199; ++k) {
        const double term = std::exp(-2.0 * k * k * x * x);
        s += (k % 2 == 1) ? term : -term;
        if (term < 1e-18) break;
    }
    return std::clamp(1.0 - 2.0 * s, 0.0, 1.0);
}

// The columns a ring row holds: one with `scalar`, else the features.
std::size_t row_columns(const CorrChangeCfg& cfg) { return cfg.scalar ? 1 : static_cast<std::size_t>(cfg.n_features); }

// Rows of a span, or of half a window, at most: the monitor's statistic at a
// span's end is quadratic in them.
constexpr std::uint64_t kMaxSpanRows = std::uint64_t{1} << 16;
// Window rows one permutation refresh may shuffle and test, all draws told.
constexpr std::uint64_t kMaxRefreshRows = std::uint64_t{1} << 30;
// The work of one row, in units of the row's own loops, each measured here
// in steps of kMaxRowSteps: a draw of a refresh takes 64 per row of the
// window's half and pair of columns (the window's rows gathered in the
// draw's order and every column centred, which two columns' one pair does
// not amortise), the window's own statistic 8 (its columns read apart), the
// monitor's statistic at a span's end 8 per squared row and pair (the
// running correlations and the long-run variance), and the scalar monitor's
// long-run variance 2 per row and lag.
constexpr std::uint64_t kMaxDrawWork = kMaxRowSteps / 64;
constexpr std::uint64_t kMaxWindowWork = kMaxRowSteps / 8;
constexpr std::uint64_t kMaxSpanWork = kMaxRowSteps / 8;
constexpr std::uint64_t kMaxLagWork = kMaxRowSteps / 2;

// The first count of the configuration past what one model can hold or do
// in a row: the rows of its span or window, and the draws of a refresh;
// then the work of a row they make together with the pairs of columns.
std::optional<std::string> size_rule(const CorrChangeCfg& c) {
    const std::uint64_t cols = c.scalar ? 1 : c.n_features;
    const std::string columns = counted(cols, "column");
    const std::uint64_t pairs = Growth{0, 1, 0}.at(cols);
    if (c.kind == CorrChangeKind::Window) {
        const std::uint64_t per = saturating_product(2, cols);
        if (auto msg = count_refusal("corrchange: span_rows", c.span_rows, per, columns,
                                     "a window of twice that many rows cannot be held in memory past that",
                                     kMaxSpanRows))
            return msg;
        if (c.crit)
            return product_refusal("corrchange: span_rows × column pairs", {c.span_rows, pairs}, kMaxWindowWork,
                                   "every row's statistic, a pass over the window for each pair of columns, "
                                   "cannot be made in a row's time past that");
        if (auto msg = count_refusal("corrchange: n_perm", c.n_perm, 2 * c.span_rows,
                                     fmt::format("span_rows = {}", c.span_rows),
                                     "the draws of one refresh, each a pass over the window, cannot be made in a "
                                     "row's time past that",
                                     kMaxCount, kMaxRefreshRows))
            return msg;
        return product_refusal("corrchange: n_perm × span_rows × column pairs", {c.n_perm, c.span_rows, pairs},
                            kMaxDrawWork,
                            "the draws of one refresh, each a pass over the window for every pair of columns, "
                            "cannot be made in a row's time past that");
    }
    if (auto msg = count_refusal("corrchange: span_rows", c.span_rows, cols, columns,
                                 "the statistic at a span's end takes span_rows² steps per pair of columns, which "
                                 "cannot be made in a row's time past that",
                                 kMaxSpanRows))
        return msg;
    if (!c.scalar)
        return product_refusal("corrchange: span_rows × span_rows × column pairs", {c.span_rows, c.span_rows, pairs},
                            kMaxSpanWork,
                            "the statistic at a span's end takes span_rows² steps per pair of columns, which "
                            "cannot be made in a row's time past that");
    if (c.bandwidth)
        return product_refusal("corrchange: span_rows × bandwidth", {c.span_rows, *c.bandwidth}, kMaxLagWork,
                               "the long-run variance at a span's end takes span_rows steps per lag, which cannot "
                               "be made in a row's time past that");
    return std::nullopt;
}

}  // namespace

double corrchange::kolmogorov_quantile(double a) {
    double lo = 0.0;
    double hi = 10.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (kolmogorov_cdf(mid) < 1.0 - a)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

std::optional<std::string> CorrChangeCfg::check_level() const {
    if (crit && !(std::isfinite(*crit) && *crit > 0))
        return fmt::format(
            "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
            "(got {}); leave it out for the tabulated one",
            float_text(*crit));
    if (n_features < 2) return "corrchange: at least two columns are needed; a correlation is between two things";
    if (!(alpha > 0 && alpha < 1)) return "corrchange: alpha must be strictly between 0 and 1";
    return std::nullopt;
}

std::optional<std::string> CorrChangeCfg::check() const {
    if (auto msg = check_level()) return msg;
    if (kind == CorrChangeKind::Window) {
        if (span_rows < 3) return "corrchange: kind = \"window\" needs span_rows of at least 3";
        if (!crit && n_perm < 20) return "corrchange: a permutation critical value needs n_perm >= 20 draws";
        if (perm_block == 0 || perm_block > span_rows)
            return fmt::format("corrchange: perm_block must be 1..={} (span_rows)", span_rows);
        if (permute_every == 0) return "corrchange: permute_every must be >= 1";
        if (scalar)
            return "corrchange: scalar applies to kind = \"monitor\"; the window statistic is already one number";
    } else {
        if (span_rows < 8)
            return "corrchange: kind = \"monitor\" needs span_rows of at least 8; the statistic is a maximum over "
                   "the span";
        if (bandwidth && *bandwidth == 0) return "corrchange: bandwidth must be >= 1";
    }
    return size_rule(*this);
}

CorrChange::CorrChange(CorrChangeCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    diag = ewdiag::fresh(static_cast<std::size_t>(cfg->n_features));
    rng.value = cfg->seed;
    out_.assign(row_width(), kNaN);
}

void CorrChange::clear_ring() {
    drain(ring);
    perm_crit.reset();
    since_perm = 0;
}

// A row's signal and standardised values, the rows a statistic reads (ring
// positions; the ring's size stands for the signal), a pair's influence
// series or a statistic's deviations, the window's halves centred column by
// column and each half's column sums of squares, and a refresh's block order,
// window rows and finite statistics.
struct CorrChange::Scratch {
    std::vector<double> signal, z;
    std::vector<std::size_t> seq;
    std::vector<double> series, dev, squares;
    std::vector<std::size_t> blocks, held;
    std::vector<double> draws;
};

bool CorrChange::row_signal(Scratch& ws, std::span<const double> x) const {
    if (!cfg->scalar) {
        ws.signal.assign(x.begin(), x.end());
        return true;
    }
    ewdiag::standardize(diag, x, ws.z);
    double sum = 0.0;
    double sq = 0.0;
    for (const double z : ws.z) {
        if (!std::isfinite(z)) return false;  // a variance that is not > 0
        sum += z;
        sq += z * z;
    }
    if (!(sq > 0)) return false;
    const double s = (sum * sum - sq) / ((static_cast<double>(ws.z.size()) - 1) * sq);
    if (!std::isfinite(s)) return false;
    ws.signal.assign(1, s);
    return true;
}

std::span<const double> CorrChange::seq_row(const Scratch& ws, std::size_t i) const {
    const std::size_t at = ws.seq[i];
    if (at == ring.size()) return ws.signal;
    return ring[at];
}

void CorrChange::select_rows(Scratch& ws, std::size_t count) const {
    // `count` rows end with the signal, which stands at the ring's size.
    const std::size_t total = ring.size() + 1;
    ws.seq.clear();
    for (std::size_t p = total - std::min(count, total); p < total; ++p) ws.seq.push_back(p);
}

double CorrChange::pearson(const Scratch& ws, std::size_t start, std::size_t rows, std::size_t a, std::size_t b) const {
    if (rows <= 1) return kNaN;
    double ma = 0.0;
    double mb = 0.0;
    for (std::size_t t = start; t < start + rows; ++t) {
        const auto r = seq_row(ws, t);
        ma += r[a];
        mb += r[b];
    }
    ma /= static_cast<double>(rows);
    mb /= static_cast<double>(rows);
    double sab = 0.0;
    double saa = 0.0;
    double sbb = 0.0;
    for (std::size_t t = start; t < start + rows; ++t) {
        const auto r = seq_row(ws, t);
        const double da = r[a] - ma;
        const double db = r[b] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double prod = saa * sbb;
    if (!(prod > 0)) return kNaN;
    return sab / std::sqrt(prod);
}

std::size_t CorrChange::window_rows() const {
    const auto b = static_cast<std::size_t>(cfg->span_rows);
    return b > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * b;
}

// The older half's correlations against the newer half's, pair by pair.
// Each half's columns are centred once; a pair's correlation then takes the
// same sums, in the same order, as `pearson` over that half.
double CorrChange::window_stat(Scratch& ws) const {
    const auto b = static_cast<std::size_t>(cfg->span_rows);
    if (ws.seq.size() / 2 < b) return kNaN;
    const std::size_t d = row_columns(*cfg);
    if (b <= 1 || d < 2) return kNaN;
    ws.dev.resize(2 * b * d);
    ws.squares.resize(2 * d);
    for (std::size_t t = 0; t < 2 * b; ++t) {
        const auto row = seq_row(ws, t);
        std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(d), ws.dev.begin() + static_cast<std::ptrdiff_t>(t * d));
    }
    for (std::size_t h = 0; h < 2; ++h) {
        double* dev = ws.dev.data() + h * b * d;
        for (std::size_t j = 0; j < d; ++j) {
            double mean = 0.0;
            for (std::size_t t = 0; t < b; ++t) mean += dev[t * d + j];
            mean /= static_cast<double>(b);
            double sq = 0.0;
            for (std::size_t t = 0; t < b; ++t) {
                const double v = dev[t * d + j] - mean;
                dev[t * d + j] = v;
                sq += v * v;
            }
            ws.squares[h * d + j] = sq;
        }
    }
    const auto corr = [&](std::size_t h, std::size_t j, std::size_t k) {
        const double* dev = ws.dev.data() + h * b * d;
        double sjk = 0.0;
        for (std::size_t t = 0; t < b; ++t) sjk += dev[t * d + j] * dev[t * d + k];
        const double prod = ws.squares[h * d + j] * ws.squares[h * d + k];
        return prod > 0 ? sjk / std::sqrt(prod) : kNaN;
    };
    double stat = kNaN;
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = j + 1; k < d; ++k) {
            const double r1 = corr(0, j, k);
            const double r2 = corr(1, j, k);
            if (!std::isfinite(r1) || !std::isfinite(r2)) return kNaN;
            const double diff = std::fabs(r1 - r2);
            if (std::isnan(stat))
                stat = diff;
            else
                stat = cfg->norm == ChangeNorm::L1 ? stat + diff : std::fmax(stat, diff);
        }
    return stat;
}

// The Bartlett long-run variance of v: lags 0 ... min(F + 1, n) − 1 with
// weights 1 − h / (F + 1), doubled past lag 0; F the bandwidth, or
// floor(ln n) and at least 1.
double CorrChange::long_run_variance(std::span<const double> v) const {
    const std::size_t n = v.size();
    const double f = cfg->bandwidth ? static_cast<double>(*cfg->bandwidth)
                                   : std::fmax(std::floor(std::log(static_cast<double>(n))), 1.0);
    const std::size_t lags = f + 1 >= static_cast<double>(n) ? n : static_cast<std::size_t>(f) + 1;
    double s2 = 0.0;
    for (std::size_t h = 0; h < lags; ++h) {
        double g = 0.0;
        for (std::size_t t = 0; t + h < n; ++t) g += v[t + h] * v[t];
        g /= static_cast<double>(n);
        s2 += (1.0 - static_cast<double>(h) / (f + 1)) * (h == 0 ? 1.0 : 2.0) * g;
    }
    return s2 > 0 ? s2 : kNaN;
}

double CorrChange::pair_stat(Scratch& ws, std::size_t a, std::size_t b) const {
    const std::size_t n = ws.seq.size();
    const double nn = static_cast<double>(n);
    double mi = 0.0;
    double mj = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        mi += seq_row(ws, t)[a];
        mj += seq_row(ws, t)[b];
    }
    mi /= nn;
    mj /= nn;
    // A second pass takes back what the first mean rounded away.
    double ci = 0.0;
    double cj = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        ci += seq_row(ws, t)[a] - mi;
        cj += seq_row(ws, t)[b] - mj;
    }
    mi += ci / nn;
    mj += cj / nn;
    double sii = 0.0;
    double sjj = 0.0;
    double sij = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double di = seq_row(ws, t)[a] - mi;
        const double dj = seq_row(ws, t)[b] - mj;
        sii += di * di;
        sjj += dj * dj;
        sij += di * dj;
    }
    const double vi = sii / nn;
    const double vj = sjj / nn;
    if (!(vi > 0) || !(vj > 0)) return kNaN;
    const double si = std::sqrt(vi);
    const double sj = std::sqrt(vj);
    const double rho = (sij / nn) / (si * sj);
    if (!(1 - rho * rho > kSingular)) return kNaN;
    ws.series.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double ui = (seq_row(ws, t)[a] - mi) / si;
        const double uj = (seq_row(ws, t)[b] - mj) / sj;
        ws.series[t] = ui * uj - rho * 0.5 * (ui * ui + uj * uj);
    }
    const double s2 = long_run_variance(ws.series);
    if (!(s2 > 0)) return kNaN;
    const double full = pearson(ws, 0, n, a, b);
    if (!std::isfinite(full)) return kNaN;
    const double scale = std::sqrt(s2);
    double best = kNaN;
    for (std::size_t m = 2; m <= n; ++m) {
        const double r = pearson(ws, 0, m, a, b);
        if (!std::isfinite(r)) continue;
        const double v = std::fabs(r - full) * (static_cast<double>(m) / std::sqrt(nn)) / scale;
        best = std::isnan(best) ? v : std::fmax(best, v);
    }
    return best;
}

double CorrChange::mean_change_stat(Scratch& ws) const {
    const std::size_t n = ws.seq.size();
    const double nn = static_cast<double>(n);
    double mean = 0.0;
    for (std::size_t t = 0; t < n; ++t) mean += seq_row(ws, t)[0];
    mean /= nn;
    ws.series.resize(n);
    for (std::size_t t = 0; t < n; ++t) ws.series[t] = seq_row(ws, t)[0] - mean;
    const double s2 = long_run_variance(ws.series);
    if (!(s2 > 0)) return kNaN;
    const double scale = std::sqrt(s2);
    double best = kNaN;
    double running = 0.0;
    for (std::size_t k = 1; k <= n; ++k) {
        running += seq_row(ws, k - 1)[0];
        const double kk = static_cast<double>(k);
        const double v = std::fabs(running / kk - mean) * (kk / std::sqrt(nn)) / scale;
        best = std::isnan(best) ? v : std::fmax(best, v);
    }
    return best;
}

double CorrChange::monitor_stat(Scratch& ws) const {
    if (ws.seq.size() <= 3) return kNaN;
    if (cfg->scalar) return mean_change_stat(ws);
    const std::size_t d = row_columns(*cfg);
    double best = kNaN;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j) {
            const double s = pair_stat(ws, i, j);
            if (std::isnan(s)) continue;
            best = std::isnan(best) ? s : std::fmax(best, s);
        }
    return best;
}

double CorrChange::tabulated_crit() const {
    double a = cfg->alpha;
    if (cfg->alpha_adjust != AlphaAdjust::None && !cfg->scalar) {
        const double d = static_cast<double>(cfg->n_features);
        a = cfg->alpha / (d * (d - 1) / 2);
    }
    if (!(a > 0 && a < 1)) return kNaN;
    return corrchange::kolmogorov_quantile(a);
}

StepResult CorrChange::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    Scratch& ws = thread_scratch<Scratch>();
    std::span<double> out(out_);
    std::fill(out.begin(), out.end(), kNaN);
    const StepResult result{out, std::nullopt, CorrChangeState::n_eff};
    if (!row_signal(ws, x)) return result;
    const double since = since_flag ? static_cast<double>(*since_flag) + 1 : 1.0;
    const auto b = static_cast<std::size_t>(cfg->span_rows);
    double stat = kNaN;
    double crit_value = kNaN;
    if (cfg->kind == CorrChangeKind::Window) {
        const std::size_t need = window_rows();
        if (ring.size() + 1 < need) return result;
        select_rows(ws, need);
        stat = window_stat(ws);
        crit_value = cfg->crit ? *cfg->crit : perm_crit ? *perm_crit : kNaN;
    } else {
        if (ring.size() + 1 < b) return result;
        select_rows(ws, ring.size() + 1);
        stat = monitor_stat(ws);
        crit_value = cfg->crit ? *cfg->crit : tabulated_crit();
    }
    out[0] = stat;
    out[1] = crit_value;
    out[2] = std::isfinite(stat) && std::isfinite(crit_value) && crit_value < stat ? 1.0 : 0.0;
    out[3] = since;
    return result;
}

void CorrChange::draw_perm_crit(Scratch& ws) {
    const auto b = static_cast<std::size_t>(cfg->span_rows);
    const std::size_t rows = 2 * b;
    const std::size_t g = std::max<std::size_t>(static_cast<std::size_t>(cfg->perm_block), 1);
    const std::size_t nb = (rows + g - 1) / g;
    ws.blocks.resize(nb);
    for (std::size_t i = 0; i < nb; ++i) ws.blocks[i] = i;
    // The window's rows, oldest first; the signal is already in the ring.
    ws.held.resize(rows);
    const std::size_t first = ring.size() - rows;
    for (std::size_t i = 0; i < rows; ++i) ws.held[i] = first + i;
    ws.draws.clear();
    for (std::uint64_t draw = 0; draw < cfg->n_perm; ++draw) {
        // Fisher–Yates from the end, continuing from the last order.
        for (std::size_t i = nb; i-- > 1;) {
            const std::uint64_t z = rng.next();
            std::swap(ws.blocks[i], ws.blocks[static_cast<std::size_t>(z % (i + 1))]);
        }
        ws.seq.clear();
        for (const std::size_t block : ws.blocks)
            for (std::size_t r = block * g; r < std::min(rows, (block + 1) * g); ++r) ws.seq.push_back(ws.held[r]);
        const double s = window_stat(ws);
        if (std::isfinite(s)) ws.draws.push_back(s);
    }
    if (ws.draws.empty()) {
        perm_crit.reset();
        return;
    }
    std::sort(ws.draws.begin(), ws.draws.end());
    const auto k = static_cast<double>(ws.draws.size());
    const double at = std::fmin(k, std::ceil(k * (1 - cfg->alpha)));
    const std::size_t pos = at >= 1 ? static_cast<std::size_t>(at) : 1;
    perm_crit = ws.draws[pos - 1];
}

StepResult CorrChange::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    const StepResult result = predict(x, y, dt);
    Scratch& ws = thread_scratch<Scratch>();
    const double factor = decay_factor(cfg->decay, dt);
    if (!(w > 0)) {
        CorrChangeState::n_eff = factor * CorrChangeState::n_eff;
        if (cfg->scalar) ewdiag::push(diag, x, factor, 0.0);
        return result;
    }
    const bool signal = row_signal(ws, x);
    if (cfg->scalar) ewdiag::push(diag, x, factor, w);
    CorrChangeState::n_eff = w + factor * CorrChangeState::n_eff;
    if (!signal) return result;
    const bool flagged = result.pred[2] == 1.0;
    since_flag = since_flag ? (*since_flag == std::numeric_limits<std::uint64_t>::max() ? *since_flag : *since_flag + 1)
                            : 1;
    ring.push_slot().assign(ws.signal.begin(), ws.signal.end());
    if (flagged) since_flag = 0;
    if (cfg->kind == CorrChangeKind::Window) {
        while (ring.size() > window_rows()) ring.pop_front();
        if (flagged && cfg->reset) {
            clear_ring();
        } else if (ring.size() == window_rows() && !cfg->crit) {
            if (perm_crit && since_perm < cfg->permute_every) {
                ++since_perm;
            } else {
                draw_perm_crit(ws);
                since_perm = 0;
            }
        }
    } else if (ring.size() >= cfg->span_rows) {
        drain(ring);
    }
    return result;
}

CorrChange CorrChange::restore_record(CorrChangeState s) {
    const std::uint64_t d = s.cfg->n_features;
    if (s.diag.k != d || s.diag.m.size() != d || s.diag.c.size() != d) wrong_shape();
    const std::size_t width = s.cfg->scalar ? 1 : static_cast<std::size_t>(d);
    for (const auto& row : s.ring)
        if (row.size() != width) wrong_shape();
    // The ring never holds more than a row trims it to: a window of 2b, a
    // span of fewer than b.
    const std::uint64_t b = s.cfg->span_rows;
    const std::size_t held = s.ring.size();
    const bool too_long = s.cfg->kind == CorrChangeKind::Window ? held > 0 && (held - 1) / 2 >= b
                                                               : held > 0 && held >= b;
    if (too_long) wrong_shape();
    // A saved configuration is held to the sizes a built one is, before its
    // ring takes another row or a refresh draws.
    if (auto msg = size_rule(*s.cfg)) throw StateError::invalid(*msg);
    CorrChange live(std::move(s));
    live.out_.assign(live.row_width(), kNaN);
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::CorrChangeState>;
