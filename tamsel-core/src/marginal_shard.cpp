// The sharded path of the marginal model: a row's target side is learned at
// once and its feature side held; a flush folds the held rows into the pair
// moments, lag co-moments, runs and bins with one job per contiguous range of
// features, the jobs touching disjoint entries. Every pair sees the formulas
// of the plain update in the same order, so the results are the same bits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/marginal.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

bool all_finite(std::span<const double> x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// A batch holds as many rows as fit in 8 MiB of feature values, but at least 1 and at most 256.
// With 10000 features a row takes 80000 bytes and the limit is 104; with 1000 features it is 256.
std::size_t Marginal::held_limit(std::uint64_t n_features) {
    const std::uint64_t row_bytes = 8 * std::max<std::uint64_t>(n_features, 1);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(0x800000 / row_bytes, 1, 256));
}

// Estimates the work of one full batch and turns it into a job count, at most twice the threads.
// With 1000 features, 10 targets and no lags, bins or window, a batch of 256 rows gives
// floor(15.36) = 15, which 4 threads cap at 8. A single thread or an estimate below 2 gives 1.
std::uint64_t Marginal::auto_shards(const MarginalCfg& cfg, std::uint64_t threads) {
    auto rows = static_cast<double>(held_limit(cfg.n_features));
    if (cfg.window) rows = std::min(rows, static_cast<double>(cfg.window_every.value_or(1)));
    const auto lags = static_cast<double>(cfg.lags.size());
    const double cross = cfg.cross_lags ? static_cast<double>(cfg.cross_lags->size()) : lags;
    const double bins = cfg.bins ? 9.0 : 0.0;
    const double work = std::floor(static_cast<double>(cfg.n_features) * static_cast<double>(cfg.n_targets) * rows *
                                   (bins + (lags + 2 * cross) * 0.4 + 1) * 0.6 / 100000);
    const std::uint64_t estimate = saturate_unsigned<std::uint64_t>(work);
    const std::uint64_t cap = threads < 2 ? 1 : (threads > kTop / 2 ? kTop : 2 * threads);
    return estimate < 2 ? 1 : std::min(cap, estimate);
}

// Tells push_row, before window_step runs, whether this row is due a snapshot: there is none yet,
// the newest lies before the window that ends at this row, or the row completes the count. With
// every = 10 and since = 9 the row is due.
bool Marginal::snapshot_due(double dt) const {
    if (!win || win_account_->refused) return false;
    const auto& sn = win->snaps;
    const std::uint64_t since = sn.since == kTop ? kTop : sn.since + 1;
    return sn.ring.empty() || sn.ring.back().first < win->clock + dt - sn.window || since >= sn.every;
}

StepResult Marginal::push_row(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w,
                              const ShardRunner& runner) {
    if (runner.shards <= 1) {
        // The plain update works on the model's own sums, so rows still held are folded in first
        // and the batch is let go.
        if (held_count() > 0) flush_held(runner, false);
        return update(x, y, dt, w);
    }
    check_row(x, y);
    const double out = n_eff();
    const double c = decay_factor(cfg->decay, dt);
    const bool dwarfs = w > 0 && dwarfed(x, y);
    // A snapshot holds every row learned before it, and a younger total the
    // model may take at this row holds them too; the window is read with
    // every row folded in.
    if (snapshot_due(dt) || (win && win->restart)) {
        flush_held(runner, true);
        if (window_lost()) restart_window();
    }
    window_step(dt, c);
    const BinFeed feed = step_bins(x, y, c, w, runner);
    if (w < 0) return {{}, std::nullopt, out};
    // The younger total learns the row at once; the model's own holds it.
    window_learn(x, y, c, w, dwarfs);

    ensure_shapes();
    HeldBatch& hb = held_.get_or_make().batch;
    const std::size_t r = hb.count;
    // The rings stay untouched while rows are held, so a batch starts its list of past rows from
    // them. step_bins may just have flushed, which makes this row the first of a batch again.
    if (r == 0 && lag) refs_from_ring(hb);
    w_sum = w_sum * c + w;
    // The order matters: learn_targets reads the lag references and target values that hold_inputs
    // stores for row r, and ring_held_row comes last so that the row is not its own past.
    hold_inputs(hb, x, y);
    learn_targets(hb, r, y, c, w);
    hb.feeds.push_back(feed.feeds ? 1 : 0);
    hb.bin_w.push_back(feed.bin_w);
    hb.count += 1;
    // Rows that fail this test are still held and flushed, but no later row reads them as its
    // lagged row.
    if (lag && std::isfinite(w) && w > 0 && all_finite(x)) ring_held_row(hb, r);
    if (hb.count >= held_limit(cfg->n_features)) flush_held(runner, true);
    return {{}, std::nullopt, out};
}

Marginal::BinFeed Marginal::step_bins(std::span<const double> x, std::span<const TargetEntry> y, double c, double w,
                                      const ShardRunner& runner) {
    BinFeed feed;
    if (!bins) return feed;
    if (!bins->hist) {
        margbins::step(*bins, *cfg->bins, cfg->n_features, cfg->n_targets, x, y, c, w);
        return feed;
    }
    MarginalBins& h = *bins->hist;
    if (!h.empty && std::isfinite(c) && c >= 0) {
        // Held rows were weighed against the scale before a write-out.
        if (h.scale * c < margbins::kScaleFloor) flush_held(runner, true);
        margbins::decay(h, c);
    }
    feed.feeds = std::isfinite(w) && w > 0 &&
                 std::any_of(y.begin(), y.end(),
                             [](const TargetEntry& e) { return e.usable && std::isfinite(e.value); });
    // Divided by the scale after this row's decay, so the weight stays right although it is added
    // later: w = 1 at scale 0.5 is held as 2, and once the scale has decayed to 0.25 it counts
    // 0.5.
    feed.bin_w = w / h.scale;
    // Cleared now and not at the flush, because the next row decays the scale only when the
    // histogram is not empty.
    if (feed.feeds && h.empty && std::any_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
        h.empty = false;
    return feed;
}

void Marginal::refs_from_ring(HeldBatch& hb) const {
    hb.ring_refs.clear();
    for (std::size_t i = 0; i < lag->ring_x.size(); ++i) hb.ring_refs.push_back({RowRef::From::Ring, i});
}

void Marginal::hold_inputs(HeldBatch& hb, std::span<const double> x, std::span<const TargetEntry> y) const {
    hb.x.insert(hb.x.end(), x.begin(), x.end());
    for (const TargetEntry& e : y) hb.y.push_back(e.usable ? std::optional<double>(e.value) : std::nullopt);
    const std::size_t L = lag ? lag->lags.size() : 0;
    for (std::size_t j = 0; j < L; ++j) {
        const auto back = static_cast<std::size_t>(lag->lags[j]);
        const std::size_t n = hb.ring_refs.size();
        // Counts back from the newest past row: with 3 references, lag 2 reads index 1, while lag
        // 5 reaches before the first row and gets the empty reference.
        hb.lag_refs.push_back(n >= back ? hb.ring_refs[n - back] : RowRef{});
    }
}

// Runs for each row and not at the flush, because a target's mean must move before the next row is
// centred on it. The steps and lag terms appended here are what run_shard needs to replay the row
// for its features.
void Marginal::learn_targets(HeldBatch& hb, std::size_t r, std::span<const TargetEntry> y, double c, double w) {
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
    const std::size_t L = lag ? lag->lags.size() : 0;
    for (std::size_t t = 0; t < nt; ++t) {
        const TargetStep s = update_target(t, y[t], c, w);
        hb.steps.push_back(s);
        for (std::size_t j = 0; j < L; ++j) {
            LagTerm term;
            if (s.kind != TargetStep::Kind::Skipped) {
                const RowRef ref = hb.lag_refs[r * L + j];
                const std::optional<double>* yl = nullptr;
                if (ref.from == RowRef::From::Ring) yl = &lag->ring_y[ref.index][t];
                if (ref.from == RowRef::From::Held) yl = &hb.y[ref.index * nt + t];
                if (yl && *yl) term = {true, **yl - s.my - s.my_lo};
                marglag::fold_target(s.o, s.o * s.u, s.dy, term.present ? &term.dyl : nullptr, lag->cyy[j][t]);
            }
            // Pushed for skipped targets too, so that the entry of row r, target t and lag j stays
            // at (r * nt + t) * L + j; with 2 targets and 3 lags, row 1, target 1, lag 2 is entry
            // 11.
            hb.lag_terms.push_back(term);
        }
    }
}

void Marginal::ring_held_row(HeldBatch& hb, std::size_t r) const {
    hb.ring_refs.push_back({RowRef::From::Held, r});
    // The lags increase, so the last is the largest and no lag reaches a dropped reference. Only
    // the reference goes: earlier held rows may still read that ring row at the flush.
    if (hb.ring_refs.size() > lag->lags.back()) hb.ring_refs.pop_front();
}

void Marginal::flush_held(const ShardRunner& runner, bool keep) {
    if (!held_) return;
    HeldBatch& hb = held_->batch;
    FlushScratch& flush = held_->flush;
    if (hb.count > 0) {
        const auto nf = static_cast<std::size_t>(cfg->n_features);
        const std::size_t shards =
            runner.shards == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(runner.shards, std::max<std::size_t>(nf, 1)));
        // Job k takes the features from bounds[k] up to but not including bounds[k + 1]: 10
        // features in 3 jobs split at 0, 3, 6 and 10. The product k * nf is taken in 128 bits so
        // that it cannot overflow.
        flush.bounds.resize(shards + 1);
        for (std::size_t k = 0; k <= shards; ++k)
            flush.bounds[k] = static_cast<std::size_t>(static_cast<unsigned __int128>(k) * nf / shards);
        if (lag) marglag::cross_positions(*lag, flush.cross);
        if (std::any_of(hb.steps.begin(), hb.steps.end(), [](const TargetStep& s) { return s.kind == TargetStep::Kind::Runs; }))
            prepare_runs();
        if (bins && bins->hist && std::any_of(hb.feeds.begin(), hb.feeds.end(), [](std::uint8_t f) { return f != 0; })) {
            MarginalBins& h = *bins->hist;
            // Sized once before the jobs start, since they write through pointers into this vector
            // and a resize among them would pull the storage away.
            if (h.mean_lo.size() != h.w.size()) h.mean_lo.assign(h.w.size(), 0.0);
        }
        // The runner must not return until its jobs are done, because the code below changes the
        // rings that they read.
        runner(shards, [this](std::size_t k) { run_shard(k); });
        if (lag) {
            // The rings end as the plain update leaves them: the ring rows
            // still referenced, then the held rows referenced, in order.
            std::size_t kept = 0;
            // With a largest lag of 3, three ring rows and two held ones, the references end as
            // ring row 2, held row 0 and held row 1: one ring row is kept, two are popped and both
            // held rows are appended.
            for (const RowRef& ref : hb.ring_refs) kept += ref.from == RowRef::From::Ring ? 1 : 0;
            while (lag->ring_x.size() > kept) {
                lag->ring_x.pop_front();
                lag->ring_y.pop_front();
            }
            const auto nt = static_cast<std::size_t>(cfg->n_targets);
            for (const RowRef& ref : hb.ring_refs) {
                if (ref.from != RowRef::From::Held) continue;
                marglag::push_row(*lag, std::span<const double>(hb.x).subspan(ref.index * nf, nf),
                                  std::span<const std::optional<double>>(hb.y).subspan(ref.index * nt, nt));
            }
        }
    }
    if (!keep) {
        held_ = std::nullopt;
        return;
    }
    hb.count = 0;
    hb.x.clear();
    hb.y.clear();
    hb.steps.clear();
    hb.feeds.clear();
    hb.bin_w.clear();
    hb.lag_refs.clear();
    hb.lag_terms.clear();
    hb.ring_refs.clear();
}

// Replays the held rows in order for one range of features. Row order matters because each fold
// scales what the rows before it left, and the lag co-moments come before fold_pairs because they
// need the means from before the row.
void Marginal::run_shard(std::size_t k) {
    const HeldBatch& hb = held_->batch;
    const FlushScratch& flush = held_->flush;
    const std::size_t f0 = flush.bounds[k];
    const std::size_t f1 = flush.bounds[k + 1];
    const auto nf = static_cast<std::size_t>(cfg->n_features);
    const auto nt = static_cast<std::size_t>(cfg->n_targets);
    const std::size_t L = lag ? lag->lags.size() : 0;
    MarginalBins* hist = bins && bins->hist ? &*bins->hist : nullptr;
    const std::size_t block = hist ? static_cast<std::size_t>(hist->off.back()) : 0;
    for (std::size_t r = 0; r < hb.count; ++r) {
        const double* x = hb.x.data() + r * nf;
        const TargetStep* steps = hb.steps.data() + r * nt;
        // 1. The features' lag co-moments, centred at the means before the row.
        for (std::size_t t = 0; t < nt && L > 0; ++t) {
            const TargetStep& s = steps[t];
            if (s.kind == TargetStep::Kind::Skipped) continue;
            const double d = s.o * s.u;
            const std::size_t base = t * nf;
            for (std::size_t j = 0; j < L; ++j) {
                const std::optional<std::size_t> cross = flush.cross[j];
                double* cxx = lag->cxx[j].data() + base;
                double* cxy = cross ? lag->cxy[*cross].data() + base : nullptr;
                double* cyx = cross ? lag->cyx[*cross].data() + base : nullptr;
                const RowRef ref = hb.lag_refs[r * L + j];
                if (ref.from == RowRef::From::None) {
                    // Without a lagged row there is no product to add, yet the co-moments still
                    // shrink by the old weight's share, as in marglag::update_target.
                    for (std::size_t f = f0; f < f1; ++f) {
                        cxx[f] *= s.o;
                        if (cross) {
                            cxy[f] *= s.o;
                            cyx[f] *= s.o;
                        }
                    }
                    continue;
                }
                const double* xl = ref.from == RowRef::From::Ring ? lag->ring_x[ref.index].data()
                                                                   : hb.x.data() + ref.index * nf;
                const LagTerm& term = hb.lag_terms[(r * nt + t) * L + j];
                const double* dyl = term.present ? &term.dyl : nullptr;
                for (std::size_t f = f0; f < f1; ++f) {
                    const double dx = x[f] - mx[base + f] - mx_lo[base + f];
                    const double dxl = xl[f] - mx[base + f] - mx_lo[base + f];
                    marglag::fold_feature(s.o, d, dx, dxl, cxx[f]);
                    if (cross) marglag::fold_cross(s.o, d, dx, dxl, s.dy, dyl, cxy[f], cyx[f]);
                }
            }
        }
        // 2. The row's bins of these features, with its weight of when it was held.
        if (hist && hb.feeds[r]) {
            const std::optional<double>* ys = hb.y.data() + r * nt;
            for (std::size_t f = f0; f < f1; ++f) {
                const std::int64_t b = margbins::bin_of(*hist, f, x[f]);
                if (b < 0) continue;
                for (std::size_t t = 0; t < nt; ++t) {
                    if (!(ys[t] && std::isfinite(*ys[t]))) continue;
                    const std::size_t at = t * block;
                    margbins::add(b, hist->w.data() + at, hist->mean.data() + at, hist->m2.data() + at,
                                  hist->mean_lo.data() + at, hb.bin_w[r], *ys[t]);
                }
            }
        }
        // 3. Runs and pair moments.
        for (std::size_t t = 0; t < nt; ++t)
            if (steps[t].kind != TargetStep::Kind::Skipped) fold_pairs(t, steps[t], x, f0, f1);
    }
}

void Marginal::reset_lags() {
    // Held rows after this never read a row before it; the next flush drops
    // the ring's older rows.
    if (held_count() > 0) {
        // The ring itself must stay for now: rows already held refer to its rows by index and read
        // them at the flush.
        held_->batch.ring_refs.clear();
        return;
    }
    if (lag) {
        lag->ring_x.clear();
        lag->ring_y.clear();
    }
}

}  // namespace tamsel
