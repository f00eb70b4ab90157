#include "core/ewcov_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/float_text.hpp"
#include "core/solve.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool holds(std::span<const EwCovStat> stats, EwCovStat s) {
    return std::find(stats.begin(), stats.end(), s) != stats.end();
}

// n², or absent when it cannot be held.
std::optional<std::size_t> square(std::uint64_t n) {
    std::size_t sq = 0;
    if (__builtin_mul_overflow(n, n, &sq)) return std::nullopt;
    return sq;
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("ew_cov: the state has the wrong shape"); }


}  // namespace

// The storage a row's step and its readouts work in, one per thread: the
// models on a thread take it in turn and none holds it between calls, so a
// group keeps only what it saves. Vectors keep their capacity, so once a
// thread has met a model's shapes nothing here allocates.

struct EwCovModel::Scratch {
    EwCovScratch cov;
    EwLagCovScratch lag;
    EwCov view;                 // what a window holds of the moments
    std::vector<double> resid;  // the row less the means
    std::vector<double> sd;     // each column's standard deviation, when a statistic reads it
    std::vector<double> amat;   // the regularised co-moments
    std::vector<double> prec;   // their inverse
    solve::Workspace solve;
    double mahal = kNaN;        // the last scoring's Mahalanobis distance
    bool lost = false;          // the window's subtraction lost a column's spread to rounding
    std::vector<double> out;    // the row a step gives a view of, read before the thread steps again
};

EwCovModel::Scratch& EwCovModel::scratch() { return thread_scratch<Scratch>(); }

double ewcov_min_periods(double spec_min_periods) {
    if (std::isnan(spec_min_periods)) return 2.0;
    return std::fmax(spec_min_periods, 2.0);
}

std::optional<std::string> EwCovCfg::check() const {
    const std::uint64_t n = n_features;
    if (n == 0) return "ew_cov: at least one column is required";
    if (n == 1 && (holds(stats, EwCovStat::Cov) || holds(stats, EwCovStat::Corr) ||
                   holds(stats, EwCovStat::PartialCorr)))
        return "ew_cov: cov/corr/partial_corr need at least two columns";
    if (holds(stats, EwCovStat::PartialCorr) && !precision_prior)
        return "ew_cov: partial_corr needs `precision_prior` (it is computed from the regularized "
               "precision matrix)";
    if (holds(stats, EwCovStat::Mahal) && !precision_prior)
        return "ew_cov: mahal needs `precision_prior` (the co-moments are singular until k "
               "independent rows have been seen)";
    if (!mahal_quantiles.empty() && !holds(stats, EwCovStat::Mahal))
        return "ew_cov: mahal_quantiles needs \"mahal\" in `stats`";
    if (window) {
        if (!(std::isfinite(*window) && *window > 0))
            return fmt::format(
                "ew_cov: window must be finite and > 0 (got {}); it is clock units of history to "
                "keep, and `None` is the ordinary accumulator that keeps all of it",
                float_text(*window));
        if (window_every && *window_every == 0) return "ew_cov: window_every must be >= 1";
        if (!lags.empty())
            return "ew_cov: window and lags do not combine yet; the lagged co-moments are a second "
                   "accumulator with its own ring, and truncating one and not the other would "
                   "report a windowed corr beside an unwindowed lagcorr";
        if (!mahal_quantiles.empty())
            return "ew_cov: window and mahal_quantiles do not combine; the P^2 quantiles are "
                   "accumulated over every score the stream has produced, so thresholding a "
                   "windowed distance against them compares two different histories";
    } else if (window_every) {
        return "ew_cov: window_every needs `window`";
    }
    if (holds(stats, EwCovStat::LagCorr) && lags.empty())
        return "ew_cov: lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])";
    if (!lags.empty()) {
        try {
            (void)ewlagcov::check_lags(static_cast<std::size_t>(n), lags);
        } catch (const Refusal& e) {
            return fmt::format("ew_cov: {}", e.what());
        }
    }
    for (double p : mahal_quantiles)
        if (!(p > 0 && p < 1))
            return fmt::format("ew_cov: mahal_quantiles must be strictly between 0 and 1, got {}",
                               float_text(p));
    if (pca > n) return fmt::format("ew_cov: pca asks for {} components of {} columns", pca, n);
    if (pca > 0 && pca_every == 0) return "ew_cov: pca_every must be >= 1";
    return std::nullopt;
}

EwCovModel::EwCovModel(EwCovCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto n = static_cast<std::size_t>(cfg->n_features);
    if (cfg->precision_prior) {
        cov = ewcov::with_precision_prior(n, *cfg->precision_prior);
        // The prior's constructor switches runs off; a window needs them.
        cov.runs = runs::fresh(n);
    } else {
        cov = ewcov::fresh(n);
    }
    if (!cfg->window) ewcov::runs_off(cov);
    for (double p : cfg->mahal_quantiles) mahal_q.push_back(P2Quantile::create(p));
    if (!cfg->lags.empty()) lag = ewlagcov::check_lags(n, cfg->lags);
    if (cfg->window) win = window::make<Moments>(*cfg->window, cfg->window_every.value_or(1));
    size_buffers();
}

// The width is counted by the walk when the model is made or restored; it is
// asked for every work item, so it is kept.
std::size_t EwCovModel::row_width() const { return width_; }

std::size_t EwCovModel::walk_width() const {
    std::size_t width = 0;
    for_each_ewcov_value(static_cast<std::size_t>(cfg->n_features), cfg->stats, cfg->lags.size(),
                         cfg->mahal_quantiles.size(), static_cast<std::size_t>(cfg->pca),
                         [&](const EwCovValue&) { ++width; });
    return width;
}

void EwCovModel::size_buffers() {
    if (win && !win_account_) win_account_.emplace();
    width_ = walk_width();
    reads_sd_ = holds(cfg->stats, EwCovStat::Std) || holds(cfg->stats, EwCovStat::Corr) ||
                holds(cfg->stats, EwCovStat::LagCorr);
    partial_ = holds(cfg->stats, EwCovStat::PartialCorr);
    if (cfg->pca > 0)
        comp::reserve(pca_ ? *pca_ : pca_.emplace(), static_cast<std::size_t>(cfg->n_features),
                      static_cast<std::size_t>(cfg->pca));
}

double EwCovModel::n_eff() const {
    const double total = cov.w_sum;
    if (!win || win->snaps.ring.empty()) return total;
    const auto& [t0, oldest] = win->snaps.ring.front();
    if (oldest.w == 0) return total;
    const double held = total - oldest.w * decay_factor(cfg->decay, win->clock - t0);
    if (!std::isfinite(held) || held <= 1e-12 * total) return 0.0;
    return held;
}

const EwCov& EwCovModel::window_moments(Scratch& w) const {
    if (!win || win->snaps.ring.empty()) return cov;
    const auto& [t0, oldest] = win->snaps.ring.front();
    if (oldest.w == 0) return cov;
    EwCov& view = w.view;
    if (!window::subtract_snapshot_into(cov, oldest, decay_factor(cfg->decay, win->clock - t0), view, &w.lost))
        window::emptied_into(cov, view);
    return view;
}

StepResult EwCovModel::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    return predict(x, scratch());
}

// A row being written, run by run: what its statistics read, formed once a
// row, and where its next value goes. Each run is one rule, written in a
// tight loop.
struct EwCovModel::Row {
    std::span<const double> x;
    const EwCov& e;
    std::span<const double> m, c;  // e's means (high parts) and co-moments
    std::size_t n;
    Scratch& w;
    bool prec;  // the precision was formed (partial correlations)
    std::span<double> out;
    std::size_t at = 0;

    template <class Values, class Value>
    void put(Values&& values, Value&& value) {
        values([&](std::size_t i, std::size_t j) { out[at++] = value(i, j); });
    }
    template <class Values>
    void skip(Values&& values) {
        values([&](std::size_t, std::size_t) { ++at; });
    }

    double sd(std::size_t i) const { return w.sd[i]; }
    double corr(std::size_t i, std::size_t j) const {
        const double d = sd(i) * sd(j);
        return d > 0 ? std::clamp(c[i * n + j] / d, -1.0, 1.0) : kNaN;
    }
    double partial_corr(std::size_t i, std::size_t j) const {
        double r = kNaN;
        if (prec) {
            const auto& p = w.prec;
            const double d = std::sqrt(p[j * n + j]) * std::sqrt(p[i * n + i]);
            if (d > 0) r = std::clamp(-p[i * n + j] / d, -1.0, 1.0);
        }
        return r;
    }
    double lag_corr(const Boxed<EwLagCov>& lag, std::size_t base, std::size_t i, std::size_t j) const {
        const double d = sd(i) * sd(j);
        return lag && d > 0 ? lag->c[base + i * n + j] / d : kNaN;
    }
};

namespace {

// Each column's standard deviation, once a row, for the statistics that read it.
void column_sds(std::span<const double> c, std::size_t n, std::vector<double>& sd) {
    sd.resize(n);
    for (std::size_t i = 0; i < n; ++i) sd[i] = std::sqrt(std::fmax(c[i * n + i], 0.0));
}

// The precision the partial correlations read; false when it cannot be formed.
bool formed_precision(const EwCov& e, std::size_t n, std::vector<double>& prec, solve::Workspace& ws) {
    prec.resize(n * n);
    return ewcov::precision(e, ws, prec);
}

}  // namespace

double EwCovModel::mahalanobis(std::span<const double> x, const EwCov& e, std::size_t n, Scratch& w) {
    if (!(e.precision_prior > 0)) return kNaN;
    const std::size_t len = std::min(n, x.size());
    w.resid.assign(n, 0.0);
    for (std::size_t i = 0; i < len; ++i) w.resid[i] = ewcov::deviation(e, i, x[i]);
    auto& a = w.amat;
    a.resize(e.c.size());
    ewcov::regularised(e, e.precision_prior, n, a);
    const auto r = std::span<const double>(w.resid).first(n);
    if (!solve::solve_spd(a, r, n, 1, w.solve)) return kNaN;
    double q = 0.0;
    for (std::size_t i = 0; i < len; ++i) q += r[i] * w.solve.x[i];
    return std::isfinite(q) ? std::sqrt(std::fmax(q, 0.0)) : kNaN;
}

template <class Values>
void EwCovModel::write_stat(Row& row, const EwCovValue& run, Values&& values) const {
    const std::size_t n = row.n;
    const std::span<const double> em = row.m, ec = row.c;
    switch (run.stat) {
        case EwCovStat::Mean: row.put(values, [&](std::size_t i, std::size_t) { return em[i]; }); break;
        case EwCovStat::Var:
            row.put(values, [&](std::size_t i, std::size_t) { return std::fmax(ec[i * n + i], 0.0); });
            break;
        case EwCovStat::Std: row.put(values, [&](std::size_t i, std::size_t) { return row.sd(i); }); break;
        case EwCovStat::Cov: row.put(values, [&](std::size_t i, std::size_t j) { return ec[i * n + j]; }); break;
        case EwCovStat::Corr: row.put(values, [&](std::size_t i, std::size_t j) { return row.corr(i, j); }); break;
        case EwCovStat::PartialCorr:
            row.put(values, [&](std::size_t i, std::size_t j) { return row.partial_corr(i, j); });
            break;
        case EwCovStat::Mahal:
            // Kept for the quantiles the row's update feeds.
            row.put(values,
                    [&](std::size_t, std::size_t) { return row.w.mahal = mahalanobis(row.x, row.e, n, row.w); });
            break;
        case EwCovStat::LagCorr: {
            const std::size_t base = run.index * n * n;
            row.put(values, [&](std::size_t i, std::size_t j) { return row.lag_corr(lag, base, i, j); });
            break;
        }
    }
}

template <class Values>
void EwCovModel::write_run(Row& row, const EwCovValue& run, Values&& values) const {
    using Part = EwCovValue::Part;
    switch (run.part) {
        case Part::Stat: write_stat(row, run, values); break;
        case Part::MahalQuantile:
            row.put(values, [&](std::size_t, std::size_t) { return mahal_q[run.index].estimate(); });
            break;
        case Part::PcVar: {
            // The components are written as one block at their first value.
            const auto b = static_cast<std::size_t>(cfg->pca);
            if (run.index == 0)
                comp::outputs(pca, b, row.n, row.x, row.e.m, row.e.m_lo, row.out.subspan(row.at, b * (row.n + 3)));
            row.skip(values);
            break;
        }
        case Part::PcShare:
        case Part::PcLoading:
        case Part::PcScore: row.skip(values); break;
    }
}

void EwCovModel::write_row(std::span<const double> x, const EwCov& e, Scratch& w, std::span<double> out) const {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    if (reads_sd_) column_sds(e.c, n, w.sd);
    const bool prec = partial_ && formed_precision(e, n, w.prec, w.solve);
    Row row{x, e, std::span<const double>(e.m), std::span<const double>(e.c), n, w, prec, out};
    for_each_ewcov_run(n, cfg->stats, cfg->lags.size(), mahal_q.size(), static_cast<std::size_t>(cfg->pca),
                       [&](const EwCovValue& run, auto&& values) { write_run(row, run, values); });
}

StepResult EwCovModel::predict(std::span<const double> x, Scratch& w) const {
    const double weight = n_eff();
    // Every value of the row is written below (the components as one block at
    // their first value), so the thread's row needs no filling first.
    w.out.resize(width_);
    std::span<double> out(w.out);
    w.mahal = kNaN;
    w.lost = false;
    if (out.empty()) return {out, std::nullopt, weight};
    if (!(weight >= cfg->min_periods)) {
        std::fill(out.begin(), out.end(), kNaN);
        return {out, std::nullopt, weight};
    }
    write_row(x, window_moments(w), w, out);
    return {out, std::nullopt, weight};
}

StepResult EwCovModel::update(std::span<const double> x, std::span<const TargetEntry>, double dt,
                              double w) {
    Scratch& ws = scratch();
    const StepResult out = predict(x, ws);
    if (!mahal_q.empty()) {
        const double dist = ws.mahal;
        if (w > 0 && std::isfinite(dist))
            for (auto& q : mahal_q) q.push(dist);
    }
    const double f = decay_factor(cfg->decay, dt);
    if (lag) ewlagcov::push(*lag, x, cov.m, cov.m_lo, cov.w_sum, f, w, ws.lag);
    // A window that lost a column's spread to rows before it starts a
    // younger total with this row; a row that dwarfs the total the window's
    // newest snapshots are taken of, after it.
    if (win && ws.lost && !win->restart) restart_window();
    const bool restart = win && w > 0 && window::dwarfed(win->restart ? win->restart->total : cov, x);
    if (win)
        window::advance(
            *win, *win_account_, dt,
            [&](Moments& s) { ewcov::snapshot_into(win->restart ? win->restart->total : cov, f, s); },
            SnapshotBytes{}, [&](EwCov&& younger) { adopt(std::move(younger)); });
    ewcov::push(cov, x, f, w, ws.cov);
    if (win && win->restart) ewcov::push(win->restart->total, x, f, w, ws.cov);
    if (restart) restart_window();
    if (cfg->pca > 0 &&
        comp::count_row_and_due(since_pca, cfg->pca_every, pca.has_value(), n_eff(), cfg->min_periods))
        comp::recompute(pca, since_pca, window_moments(ws).c,
                        static_cast<std::size_t>(cfg->n_features),
                        static_cast<std::size_t>(cfg->pca), *pca_);
    return out;
}

void EwCovModel::restart_window() {
    window::restart(*win, *win_account_, SnapshotBytes{}, [&](EwCov& t) { window::emptied_into(cov, t); });
}

void EwCovModel::adopt(EwCov&& younger) {
    // The scales of the prior follow the rows' weights and decays alone,
    // which the whole history holds as well as the younger total.
    younger.prior_scale = cov.prior_scale;
    younger.precision_scale = cov.precision_scale;
    cov = std::move(younger);
}

void EwCovModel::enforce_window_budget(const WindowBudget& budget) {
    if (win)
        window::enforce_budget(*win, *win_account_, budget, SnapshotBytes{},
                               [&](EwCov&& younger) { adopt(std::move(younger)); });
}

EwCovGram EwCovModel::gram() const {
    EwCov e = window_moments(scratch());
    EwCovScratch scratch;
    ewcov::flush(e, scratch);
    EwCovGram g;
    g.k = cfg->n_features;
    g.n_eff = e.w_sum;
    if (e.q_sum && *e.q_sum > 0) g.n_kish = e.w_sum * e.w_sum / *e.q_sum;
    g.means.assign(e.m.begin(), e.m.end());
    g.comoments.assign(e.c.begin(), e.c.end());
    if (lag) {
        g.lags = lag->lags;
        g.lag_comoments = lag->c;
    }
    return g;
}

EwCovModel EwCovModel::restore_record(EwCovModelState m) {
    const std::uint64_t n = m.cfg->n_features;
    // The saved lags are held to the sizes a built model's are, before a
    // record is made for them or its ring takes another row.
    const auto bounded = [&] {
        if (auto msg = ewlagcov::size_rule(static_cast<std::size_t>(n), m.cfg->lags))
            throw StateError::invalid(fmt::format("ew_cov: {}", *msg));
    };
    if (!m.lag && !m.cfg->lags.empty()) {
        const auto fresh = [&](std::size_t k) {
            try {
                return ewlagcov::check_lags(k, m.cfg->lags);
            } catch (const Refusal& e) {
                throw StateError::invalid(e.what());
            }
        };
        // The list's own rules first: the fresh record is sized by n, taken
        // only once the saved means show it is real.
        if (auto msg = ewlagcov::list_rule(m.cfg->lags)) throw StateError::invalid(*msg);
        if (m.cov.m.size() != n) wrong_shape();
        bounded();
        m.lag = fresh(static_cast<std::size_t>(n));
    }
    const auto nn = square(n);
    if (!nn) wrong_shape();
    // Every length a later row or readout indexes by the configuration. This
    // model folds every row in at once: a block size would hold rows back
    // that no read folds in, and keep every later row besides.
    if (!ewcov::fits_unblocked(m.cov, n)) wrong_shape();
    if (m.lag) {
        const auto& l = *m.lag;
        // A row reads the ring at each lag back from its end and keeps as
        // many rows as the last lag: the lags are >= 1 and strictly
        // increasing (a lag of 0, or none, would read past the ring).
        const bool lags_hold =
            !l.lags.empty() && l.lags.front() > 0 &&
            std::adjacent_find(l.lags.begin(), l.lags.end(),
                               [](std::uint64_t a, std::uint64_t b) { return !(b > a); }) ==
                l.lags.end();
        std::size_t lag_values = 0;
        if (!lags_hold || l.k != n || l.lags != m.cfg->lags ||
            __builtin_mul_overflow(*nn, l.lags.size(), &lag_values) || l.c.size() != lag_values ||
            l.ring.size() > l.lags.back())
            wrong_shape();
        for (const auto& row : l.ring)
            if (row.size() != n) wrong_shape();
        bounded();
    } else if (!m.cfg->lags.empty()) {
        wrong_shape();
    }
    // Components beyond the columns would widen every row past any computed set.
    if (m.cfg->pca > n) wrong_shape();
    if (m.pca) {
        std::size_t loadings = 0;
        if (m.pca->eig.size() > m.cfg->pca ||
            __builtin_mul_overflow(m.pca->eig.size(), static_cast<std::size_t>(n), &loadings) ||
            m.pca->loadings.size() != loadings)
            wrong_shape();
    }
    if (m.mahal_q.size() != m.cfg->mahal_quantiles.size()) wrong_shape();
    if (m.win.has_value() != m.cfg->window.has_value()) wrong_shape();
    if (m.win)
        for (const auto& [t, s] : m.win->snaps.ring)
            if (s.m.size() != n || s.c.size() != *nn) wrong_shape();
    // A younger total is made as the accumulator it will replace.
    if (m.win && (!window::restart_fits(*m.win) ||
                  (m.win->restart && (!ewcov::fits_unblocked(m.win->restart->total, n) ||
                                      !ewcov::made_alike(m.win->restart->total, m.cov)))))
        wrong_shape();
    if (!m.cfg->window) {
        ewcov::runs_off(m.cov);
    } else if (m.cov.runs.off) {
        throw StateError::invalid("ew_cov: a windowed state whose runs are off");
    }
    EwCovModel live(std::move(m));
    live.size_buffers();
    return live;
}

std::string EwCovModel::output_name(const EwCovValue& v, std::span<const std::string> features,
                                    std::span<const double> mahal_quantiles,
                                    std::span<const std::uint64_t> lags) {
    using Part = EwCovValue::Part;
    const auto one = [&](const char* stem) { return fmt::format("{}_{}", stem, features[v.i]); };
    const auto pair = [&](const char* stem) {
        return fmt::format("{}_{}_{}", stem, features[v.i], features[v.j]);
    };
    switch (v.part) {
        case Part::Stat:
            switch (v.stat) {
                case EwCovStat::Mean: return one("mean");
                case EwCovStat::Var: return one("var");
                case EwCovStat::Std: return one("std");
                case EwCovStat::Cov: return pair("cov");
                case EwCovStat::Corr: return pair("corr");
                case EwCovStat::PartialCorr: return pair("pcorr");
                case EwCovStat::Mahal: return "mahal";
                case EwCovStat::LagCorr:
                    return fmt::format("lagcorr_{}_{}_l{}", features[v.i], features[v.j], lags[v.index]);
            }
            break;
        case Part::MahalQuantile: return "mahal_q" + float_text(mahal_quantiles[v.index]);
        case Part::PcVar: return fmt::format("pc{}_var", v.index);
        case Part::PcShare: return fmt::format("pc{}_share", v.index);
        case Part::PcLoading: return fmt::format("pc{}_{}", v.index, features[v.i]);
        case Part::PcScore: return fmt::format("pc{}_score", v.index);
    }
    throw Internal("ew_cov: a value of no known part");
}

std::vector<std::string> EwCovModel::output_names(std::span<const std::string> features,
                                                  std::span<const EwCovStat> stats,
                                                  std::span<const double> mahal_quantiles,
                                                  std::uint64_t pca,
                                                  std::span<const std::uint64_t> lags) {
    std::vector<std::string> names;
    for_each_ewcov_value(features.size(), stats, lags.size(), mahal_quantiles.size(),
                         static_cast<std::size_t>(pca), [&](const EwCovValue& v) {
                             names.push_back(output_name(v, features, mahal_quantiles, lags));
                         });
    return names;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers; the
// co-moment accumulators it holds call their own, compiled in ewcov.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::EwCovModelState>;
