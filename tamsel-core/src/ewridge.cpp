/*
 * Fits ridge regressions to a stream of rows from exponentially decayed moments, optionally cut to
 * a window of recent history. A row is scored with the coefficients in force, then learned by the
 * accumulators, and a solve follows when the clock or the row count calls for one. A solve builds,
 * factors and records a system for each Gram block, feature set and ridge value, and then replaces
 * the coefficients. Lists with an entry per coefficient vector are indexed target * systems +
 * system. A saved state is upgraded and checked before its unsaved buffers and factors are made
 * again.
 */
#include "core/ewridge.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/acc_window.hpp"
#include "core/base/error.hpp"
#include "core/base/thread_scratch.hpp"
#include "core/codec/outlined.hpp"
#include "core/linear_score.hpp"
#include "core/num/float_text.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void wrong_shape() {
    throw StateError::invalid("ew_ridge: the accumulators have the wrong shape");
}

bool acc_fits(const Acc& a, std::size_t nt, std::size_t k, std::uint64_t block_rows) {
    return acc::fits(a, nt, k) && acc::pending_fits(a, k, block_rows);
}

}  // namespace

// Counts 8 bytes for each double in the two per-target lists, on top of what the accumulator
// snapshot holds.
std::uint64_t snapshot_bytes(const RidgeMoments& s) {
    return window::add_saturating(acc::heap_bytes(s.acc), 8 * (s.wsig.size() + s.sig2.size()));
}

struct EwRidge::Scratch {
    Normal ne;
    LiveAcc view;                               // what the window holds, at a solve
    bool lost = false;                          // the solve's view lost a column's spread to rounding
    std::vector<double> z;                      // the model row
    AccScratch acc;                             // the row updates of `acc` and `slow`
    std::vector<std::optional<double>> kish;    // the inflation readings' Kish sizes
    std::vector<double> u;                      // a row in a kept system's units
    std::vector<double> quad;                   // the solve behind its quadratic form
};

// The const readers use this storage too and it belongs to no single model, so nothing in it may
// be relied on from one call to the next; each user sets what it reads.
EwRidge::Scratch& EwRidge::scratch() { return thread_scratch<Scratch>(); }

// A half-life of 100 gives a solve every 2 clock units. An infinite half-life, or a decay given in
// another form, gives 0, which update takes as a solve on every row.
double ewridge_default_solve_every(const Decay& decay) {
    if (const auto* h = std::get_if<Halflife>(&decay))
        if (std::isfinite(h->value)) return h->value / 50;
    return 0.0;
}

namespace {

using Rule = std::optional<std::string>;

// A window keeps raw history; what decays or holds rows apart from it cannot.
Rule window_rules(const EwRidgeCfg& c) {
    // The negated test also refuses NaN, which would pass a plain "<= 0".
    if (!(std::isfinite(*c.window) && *c.window > 0))
        return fmt::format("ewridge: window must be finite and > 0 (got {}); it is clock units of history to keep",
                           float_text(*c.window));
    if (c.window_every && *c.window_every == 0) return "ewridge: window_every must be >= 1";
    if (c.ridge_decay)
        return "ewridge: window and ridge_decay do not combine; the decaying prior's scale is the "
               "product of every decay factor the stream has applied, which a window truncates "
               "the data of but not the prior";
    if (c.session_shrink)
        return "ewridge: window and session_shrink do not combine; the slow twin is a second "
               "accumulator under a longer halflife, and truncating one and not the other would "
               "blend two different histories";
    if (c.gram_block_rows > 0)
        return "ewridge: gram_block_rows and window do not combine; the window snapshots the Gram "
               "on every row, so there would be nothing to hold back";
    return std::nullopt;
}

// Without a window: held-back Gram rows need solves far enough apart and
// must fit the memory budget.
Rule block_rules(const EwRidgeCfg& c, std::uint64_t width) {
    if (c.window_every) return "ewridge: window_every needs `window`";
    if (c.gram_block_rows > 0 && (c.solve_every <= 0 || c.max_rows_between_solves < 2))
        return fmt::format(
            "ewridge: gram_block_rows needs a solve cadence; the Gram is brought up to date "
            "before every solve, and with solve_every = {} and max_rows_between_solves = {} that "
            "is every row, so a block would never hold more than one. Set solve_every > 0 (the "
            "default is halflife / 50, or 0 for `lam` and an infinite halflife) and "
            "max_rows_between_solves > 1",
            float_text(c.solve_every), c.max_rows_between_solves);
    if (c.gram_block_rows > 0) {
        constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
        // Pins a product that overflows to the largest value, so a huge request cannot wrap round
        // to a small one and pass the budget test below.
        const auto mul = [](std::uint64_t a, std::uint64_t b) {
            std::uint64_t r = 0;
            return __builtin_mul_overflow(a, b, &r) ? top : r;
        };
        const std::uint64_t held = mul(mul(c.gram_block_rows, width), c.session_shrink ? 2 : 1);
        // 2^25 doubles of 8 bytes are the 256 MiB in the message. A block of 1000000 rows of width
        // 40 holds 40000000 values, more than 33554432, and is refused.
        if (held > (std::uint64_t{1} << 25)) {
            // From 2^61 values on, the multiplication by 8 would wrap, so the byte count in the
            // message is pinned as well.
            const std::uint64_t bytes = held >= (std::uint64_t{1} << 61) ? top : held * 8;
            return fmt::format(
                "ewridge: gram_block_rows = {} would hold {:.1f} GiB of rows ({} × {} "
                "features{}), over the {} MiB budget; reduce it, or narrow the features",
                c.gram_block_rows, static_cast<double>(bytes) / 1073741824.0, c.gram_block_rows, width,
                c.session_shrink ? ", twice for the slow twin" : "", 256);
        }
    }
    return std::nullopt;
}

// The decaying prior and the slow twin's decay.
Rule decay_rules(const EwRidgeCfg& c) {
    // The number of systems solved per Gram block; the decaying prior is accepted for one
    // unstandardised system.
    const std::size_t grid = c.ridge.size() * c.n_sets();
    if (c.ridge_decay && (c.standardize || grid >= 2)) return "ridge_decay is incompatible with standardize and grids";
    if (c.session_shrink) {
        // NaN fails both comparisons and is refused with the values outside the range.
        if (!(*c.session_shrink >= 0 && *c.session_shrink <= 1)) return "session_shrink must be in [0, 1]";
        if (!c.long_halflife) return "session_shrink needs long_halflife (the slow twin's decay)";
        if (!(*c.long_halflife > 0)) return "long_halflife must be > 0";
    } else if (c.long_halflife) {
        return "long_halflife has no effect without session_shrink";
    }
    return std::nullopt;
}

// Each target's vector has the width of the model row, so with an intercept its first entry
// belongs to the intercept. A centred solve leaves the intercept out of its positions and does not
// read that entry.
Rule coef_prior_rules(const EwRidgeCfg& c, std::uint64_t width) {
    if (!c.coef_prior) return std::nullopt;
    bool fits = c.coef_prior->size() == c.n_targets;
    for (const auto& v : *c.coef_prior) fits = fits && v.size() == width;
    if (!fits)
        return fmt::format("coef_prior must be {} vector{} of length {}", c.n_targets, c.n_targets == 1 ? "" : "s",
                           width);
    for (const auto& v : *c.coef_prior)
        for (double x : v)
            if (!std::isfinite(x)) return "coef_prior values must be finite";
    return std::nullopt;
}

// Indices count features without the intercept; learn shifts them by one when there is an
// intercept. An empty set would be a system with no columns of its own.
Rule feature_set_rules(const EwRidgeCfg& c) {
    for (const auto& [name, indices] : c.feature_sets) {
        if (indices.empty()) return fmt::format("feature set {} is empty", name);
        for (auto i : indices)
            if (i >= c.n_features) return fmt::format("feature set {} has out-of-range indices", name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> EwRidgeCfg::check() const {
    if (n_features == 0 || n_targets == 0) return "n_features and n_targets must be >= 1";
    if (ridge.empty()) return "ridge grid must have at least one value";
    // The width of the model row: the intercept, when there is one, takes position 0 and the
    // features follow.
    const std::uint64_t width = n_features + (add_intercept ? 1 : 0);
    // The first rule broken is the message, so the groups run in this order.
    if (auto msg = window ? window_rules(*this) : block_rules(*this, width)) return msg;
    if (auto msg = decay_rules(*this)) return msg;
    if (auto msg = coef_prior_rules(*this, width)) return msg;
    return feature_set_rules(*this);
}

// The configuration is checked before anything is sized from it, since the widths, the target
// count and the window length below are used as they stand.
EwRidge::EwRidge(EwRidgeCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const std::size_t p = cfg->p();
    const bool windowed = cfg->window.has_value();
    // The slow twin is made with the same arguments as the main accumulator, so that session_blend
    // can combine two of the same shape.
    if (cfg->session_shrink) slow = acc::make(cfg->n_targets, p, cfg->gram_block_rows, windowed);
    acc = acc::make(cfg->n_targets, p, cfg->gram_block_rows, windowed);
    if (windowed) win = window::make<RidgeMoments>(*cfg->window, cfg->window_every.value_or(1));
    // The residual variance starts at 0 with weight 0, so the first usable error sets it whole.
    wsig.assign(cfg->n_targets, 0.0);
    sig2.assign(cfg->n_targets, 0.0);
    size_buffers();
}

// Makes the members that the saved record does not bring back. The constructor and restore_record
// both call it, and update relies on it because it dereferences win_account_ whenever there is a
// window.
void EwRidge::size_buffers() {
    if (win && !win_account_) win_account_.emplace();
    out_.assign(row_width(), kNaN);
    // Live weights are only ever read through a window.
    if (win) live_.per_target.reserve(cfg->n_targets);
}

std::span<const double> EwRidge::held(double& total) const {
    return acc::held_weights(acc, win, cfg->decay, live_, total);
}

double EwRidge::n_eff() const { return acc::held_total(acc, win, cfg->decay, live_); }

bool EwRidge::target_weights(std::vector<double>& out) const {
    acc::held_per_target(acc, win, cfg->decay, live_, out);
    return true;
}

// The targets and the weight are unnamed and have no effect on the score. Whether coefficients
// exist is passed along with the lookup, because the lookup dereferences beta.
StepResult EwRidge::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    double total = 0.0;
    const auto tw = held(total);
    const std::size_t S = cfg->systems();
    score_targets(out_, *cfg, beta.has_value(), S, x, tw, total,
                  [&](std::size_t t, std::size_t s) -> std::span<const double> { return (*beta)[t * S + s]; });
    return {out_, std::nullopt, total};
}

// The order matters: score the row, snapshot the window, update the residual scale, push the row
// into the accumulators, then solve if due. The returned result is the score made before the row
// was learned.
StepResult EwRidge::update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                           double w) {
    const double f = decay_factor(cfg->decay, dt);
    Scratch& ws = scratch();
    auto& z = ws.z;
    model_row(x, cfg->add_intercept, cfg->p(), z);
    // Scored before any part of the row is learned, so the errors taken from it further down are
    // out of sample.
    const StepResult out = predict(x, y, dt);
    const bool pairwise = cfg->target_gaps == TargetGaps::Pairwise;
    // The twin learns the same row with the same weight but under its own half-life, so its decay
    // factor is worked out from dt separately.
    if (slow && cfg->long_halflife)
        acc::push(*slow, z, y, pairwise, decay_factor(Halflife{*cfg->long_halflife}, dt), w,
                  ws.acc);
    // A row that dwarfs the total the window's newest snapshots are taken
    // of starts a younger total after this row.
    const bool dwarfs = win && w > 0 && acc::dwarfed(win->restart ? win->restart->total : acc, z, y, pairwise);
    if (win) {
        window::advance(
            *win, *win_account_, dt,
            [&](RidgeMoments& s) {
                // Taken before the push below, so the snapshot holds what came before this row,
                // already decayed by f to the row's time. Once a younger total exists it is the
                // source, since that is what later replaces acc.
                acc::snapshot_into(win->restart ? win->restart->total : acc, f, s.acc);
                s.wsig.resize(wsig.size());
                for (std::size_t t = 0; t < wsig.size(); ++t) s.wsig[t] = wsig[t] * f;
                // Copied without the factor f: decay shrinks the weight behind a mean square, not
                // the mean square itself.
                s.sig2.assign(sig2.begin(), sig2.end());
            },
            SnapshotBytes{}, [&](Acc&& younger) { adopt(std::move(younger)); });
    }
    const std::size_t S = cfg->systems();
    for (std::size_t t = 0; t < cfg->n_targets; ++t) {
        // The weight decays on each row, also when the target is missing or there is no prediction
        // yet; the mean square then stays as it was and simply counts for less against the next
        // error.
        const double q = wsig[t] * f;
        // The scale follows the target's first system alone, which is the first feature set with
        // the first ridge value.
        const double pred = out.pred[t * S];
        wsig[t] = q;
        if (w > 0 && y[t].usable && std::isfinite(pred)) {
            // The squared error enters as a weighted mean: with w = 1, an error of 2, an old
            // weight of 3 and an old mean square of 1 the new one is (4 + 3) / 4 = 1.75.
            const double e = y[t].value - pred;
            // A mean square held near the largest double comes down again
            // (the weights' shares where the plain form would overflow); an
            // error whose square overflows is left out, as robust and kalman
            // leave it: the scale stays a number.
            const double v = weighted_mean(w, e * e, q, sig2[t]);
            if (std::isfinite(v)) {
                sig2[t] = v;
                wsig[t] = add_clamped(w, q);
            }
        }
    }
    acc::push(acc, z, y, pairwise, f, w, ws.acc);
    // The younger total must see each row that acc sees from its start on, or it would lack rows
    // when adopt puts it in place of acc.
    if (win && win->restart) acc::push(win->restart->total, z, y, pairwise, f, w, ws.acc);
    clock_since_solve = add_clamped(clock_since_solve, dt);
    rows_since_solve += 1;
    // Cleared on each row because the storage is shared and learn may not run this time; a flag
    // left from an earlier solve would start a younger total for no reason.
    ws.lost = false;
    // A cadence of 0 or less solves on every row. With solve_every = 2 and dt = 0.5 the fourth row
    // after a solve brings the next one, unless the row limit comes first.
    if (cfg->solve_every <= 0 || clock_since_solve >= cfg->solve_every ||
        rows_since_solve >= cfg->max_rows_between_solves) {
        learn(ws);
    } else if (!beta) {
        // Before the first solve the cadence is not waited out: the first coefficients come as
        // soon as the held weight reaches min_periods.
        double total = 0.0;
        held(total);
        if (total >= cfg->min_periods) learn(ws);
    }
    // A solve whose view lost a column's spread to rows before the window
    // starts a younger total too.
    if (win && (dwarfs || (ws.lost && !win->restart)))
        window::restart(*win, *win_account_, SnapshotBytes{}, [&](Acc& t) { acc::emptied_into(acc, t); });
    return out;
}

// Passed to the window code as the callback that puts the younger total in place of acc. The
// coefficients stay until the next solve reads the new accumulator.
void EwRidge::adopt(Acc&& younger) { acc = std::move(younger); }

// An empty result means there is no view to read, and the callers then use the accumulator itself.
std::optional<LiveAcc> EwRidge::window_view() const {
    LiveAcc view;
    if (!acc::live_view(acc, win, cfg->decay, view)) return std::nullopt;
    return view;
}

void EwRidge::learn() { learn(scratch()); }

// Solves every system from the moments held now. It neither checks min_periods nor the cadence;
// that is the caller's part.
void EwRidge::learn(Scratch& w) {
    // Rows held back in blocks are not yet in the Gram matrices, so they are brought in before
    // anything below reads a moment.
    for (auto& g : acc.grams.grams) ewcov::flush(g, w.acc.blocks);
    start_solve(w.ne);
    const std::size_t nt = cfg->n_targets, S = cfg->systems(), p = cfg->p();
    // The pointer leads into the scratch storage and serves for this solve only. Null means the
    // moments come straight from acc.
    const LiveAcc* view = acc::live_view(acc, win, cfg->decay, w.view, &w.lost) ? &w.view : nullptr;
    if (view && view->cross.w <= 0) {
        // The window holds no weight: no coefficient can be told.
        if (!beta) beta.emplace();
        beta->resize(nt * S);
        for (auto& v : *beta) v.assign(p, kNaN);
        // Both counters restart here too, so a window that has run empty is tried again after a
        // full cadence. What was recorded about the earlier systems stays in ready.
        clock_since_solve = 0;
        rows_since_solve = 0;
        return;
    }
    const std::vector<EwCov>& grams = view ? view->grams : acc.grams.grams;
    const Cross& cross = view ? view->cross : acc.cross;
    // Systems are kept only for the row-level inflation reading.
    if (keep_factor) {
        // One place per block and system. Resizing keeps the existing entries, so a system that
        // fails to solve this time still has its last matrix and factor.
        ready.systems.resize(grams.size() * S);
        factors_.resize(grams.size() * S);
    }

    const std::size_t n_ridge = cfg->ridge.size();
    const std::size_t off = cfg->add_intercept ? 1 : 0;
    // Centred systems solve for the slopes alone on covariances, and record_system works the
    // intercept out afterwards. With ridge_decay the raw moments are used and the intercept is
    // solved as position 0.
    const bool centred = cfg->add_intercept && !cfg->ridge_decay;
    std::uint64_t failures = 0;
    Normal& ne = w.ne;
    for (std::size_t b = 0; b < grams.size(); ++b) {
        const EwCov& g = grams[b];
        // Targets that share a Gram block share the matrix, so each system is factored once and
        // solved for all of them together.
        acc::targets_of_into(acc.grams.of, b, ne.targets);
        // Grown but not shrunk, so the vectors inside keep their storage from block to block.
        if (ne.raw.size() < ne.targets.size()) ne.raw.resize(ne.targets.size());
        if (!centred)
            for (std::size_t i = 0; i < ne.targets.size(); ++i)
                acc::raw_moments_into(cross, ne.targets[i], ne.raw[i]);
        for (std::size_t set = 0; set < cfg->n_sets(); ++set) {
            // The system's feature positions in z, the intercept first where solved.
            ne.positions.clear();
            if (!centred && off) ne.positions.push_back(0);
            if (cfg->feature_sets.empty()) {
                for (std::size_t j = 0; j < cfg->n_features; ++j) ne.positions.push_back(j + off);
            } else {
                for (auto j : cfg->feature_sets[set].second) ne.positions.push_back(j + off);
            }
            for (std::size_t r = 0; r < n_ridge; ++r) {
                // Ridge values run fastest: with 3 of them, set 1 and ridge 2 give system 5.
                const std::size_t s = set * n_ridge + r;
                const double lambda = cfg->ridge[r];
                // No ridge over a block without weight: nothing to solve.
                if (lambda == 0 && g.w_sum <= 0) continue;
                build_system(ne, g, cross, lambda);
                if (!solve_system(ne)) {
                    // The slots keep their last coefficients and readiness.
                    ++failures;
                    // The failed slot's last coefficients are copied into the new list, since the
                    // whole list replaces beta at the end. Before the first solve there are none,
                    // and the slot keeps its zeros.
                    if (beta)
                        for (auto t : ne.targets) ne.next[t * S + s] = (*beta)[t * S + s];
                    continue;
                }
                // The factor's attempt number is counted as well, so the failure count can grow
                // for a system that was solved in the end.
                failures += ne.factor.attempt;
                record_system(ne, b, s, g, cross);
            }
        }
    }
    finish_solve(ne, view, failures);
}

// Prepares the lists a solve fills. New coefficients start at 0, which is what a dropped column,
// or a slot skipped for want of weight, ends up with. The readiness lists are only resized, so
// entries of slots that are not recorded this time survive.
void EwRidge::start_solve(Normal& ne) {
    const std::size_t nt = cfg->n_targets, S = cfg->systems(), p = cfg->p();
    ne.next.resize(nt * S);
    for (auto& v : ne.next) v.assign(p, 0.0);
    ready.edf.resize(nt * S, kNaN);
    // Tested first because the fill vector in the call would otherwise be built on each solve.
    if (ready.support.size() != nt * S) ready.support.resize(nt * S, std::vector<double>(p, kNaN));
    ready.system_of.resize(nt * S, kNoSystem);
}

// Sets up the matrix, the right-hand sides and the units of one system. It writes to ne alone, so
// nothing in the model changes if the factoring then fails.
void EwRidge::build_system(Normal& ne, const EwCov& g, const Cross& cross, double lambda) const {
    const std::size_t p = cfg->p();
    const std::size_t off = cfg->add_intercept ? 1 : 0;
    const bool centred = cfg->add_intercept && !cfg->ridge_decay;
    // Second moments over the positions: centred covariances, or raw
    // moments with the intercept's mean 1 and no variance.
    const std::span<const double> gm(g.m), gc(g.c);
    const auto mean_at = [&](std::uint64_t q) { return off && q == 0 ? 1.0 : gm[q]; };
    // The raw moment of two columns is the product of their means plus their covariance: means 2
    // and 3 with covariance 1 give 7.
    const auto moment = [&](std::uint64_t qi, std::uint64_t qj) {
        const double cov = (off && (qi == 0 || qj == 0)) ? 0.0 : gc[qi * p + qj];
        return centred ? cov : mean_at(qi) * mean_at(qj) + cov;
    };
    ne.z.clear();
    ne.s.clear();
    for (auto q : ne.positions) {
        const double d = moment(q, q);
        if (cfg->standardize) {
            // A column without spread would be divided by 0, so it is left out of the system. The
            // centred test also drops NaN and infinite variances. The position stays in
            // ne.positions, which is how record_system tells a dropped column from one outside the
            // set.
            const bool keep = centred ? (d > 0 && d < HUGE_VAL) : std::sqrt(std::fmax(d, 0.0)) > 0;
            if (!keep) continue;
            // The standard deviation when centred, the root mean square when not, because d is the
            // matching moment.
            ne.s.push_back(std::sqrt(std::fmax(d, 0.0)));
        } else {
            ne.s.push_back(1.0);
        }
        ne.z.push_back(q);
    }
    const std::size_t k = ne.z.size();
    ne.centred = centred;
    ne.scale = 1.0;
    ne.rho = lambda;
    double data = 1.0;      // multiplies the moments
    double prior = lambda;  // multiplies the prior
    // The moments are averages, so they are multiplied back to sums while the prior carries its
    // own decay. With w_sum = 10, prior_scale = 0.5 and lambda = 2 the moments are taken 10 times
    // and the ridge is 1. The weight is kept in ne.scale so that error_inflation can undo it.
    if (cfg->ridge_decay) {
        data = g.w_sum;
        ne.rho = g.prior_scale * lambda;
        prior = ne.rho;
        ne.scale = g.w_sum;
    }
    // Unstandardised, every scale is 1 and dividing by it changes nothing, so
    // the divisions are left out. Centred, the positions hold no intercept
    // and the data's multiplier is 1, so an entry is the covariance itself.
    const bool scaled = cfg->standardize;
    ne.a.resize(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        double* row = ne.a.data() + i * k;
        const auto qi = ne.z[i];
        if (centred && !scaled) {
            const double* c = g.c.data() + qi * p;
            for (std::size_t j = 0; j < k; ++j) row[j] = c[ne.z[j]];
        } else if (scaled) {
            for (std::size_t j = 0; j < k; ++j) row[j] = data * moment(qi, ne.z[j]) / (ne.s[i] * ne.s[j]);
        } else {
            for (std::size_t j = 0; j < k; ++j) row[j] = data * moment(qi, ne.z[j]);
        }
        // Added after the scaling, so with standardize the ridge acts on columns of unit spread.
        // It goes on each solved position, the intercept included when that is one of them.
        row[i] += ne.rho;
    }
    // One run of k values per target, target after target, as solve_system and record_system
    // expect.
    ne.rhs.resize(k * ne.targets.size());
    for (std::size_t ti = 0; ti < ne.targets.size(); ++ti) {
        const auto t = ne.targets[ti];
        for (std::size_t i = 0; i < k; ++i) {
            const auto q = ne.z[i];
            double v = centred ? cross.c[t][q] : ne.raw[ti][q];
            v = scaled ? data * v / ne.s[i] : data * v;
            // The unknowns are coefficients times their column scale, so the prior is multiplied
            // by the scale too. Without data the system reduces to ridge * u = ridge * prior * s,
            // and dividing by s gives the prior back.
            if (cfg->coef_prior) v += prior * (*cfg->coef_prior)[t][q] * ne.s[i];
            ne.rhs[ti * k + i] = v;
        }
    }
    // Left at 0 for raw moments, so the subtraction in error_inflation then changes nothing.
    ne.mean.assign(k, 0.0);
    if (centred)
        for (std::size_t i = 0; i < k; ++i) ne.mean[i] = gm[ne.z[i]];
}

// Replaces the right-hand sides by the solutions and fills the diagonal of the inverse, which
// record_system needs for the degrees of freedom. On false neither has been computed and the
// caller must not record the system.
bool EwRidge::solve_system(Normal& ne) {
    const std::size_t k = ne.z.size();
    if (!solve::cholesky_factor(ne.a, k, ne.factor)) return false;
    solve::solve_in_place(ne.factor, ne.rhs, ne.targets.size());
    ne.inv.resize(k);
    solve::inverse_diagonal(ne.factor, ne.scratch, ne.inv);
    return true;
}

// Turns a solved system into coefficients in the columns' own units and stores what the inflation
// readings need. The degrees of freedom and the support are properties of the matrix, so they are
// worked out once and copied to each target of the block.
void EwRidge::record_system(Normal& ne, std::size_t block, std::size_t system, const EwCov& g,
                            const Cross& cross) {
    const std::size_t S = cfg->systems(), p = cfg->p();
    const std::size_t off = cfg->add_intercept ? 1 : 0;
    const bool own_rows = cfg->target_gaps == TargetGaps::OwnRows;
    const std::size_t k = ne.z.size();
    // Support: the share of each solved coefficient that the data determine.
    auto& support = ne.support;
    // Three outcomes per column: NaN outside the feature set, 0 in the set but dropped from the
    // system, and the computed share where solved.
    support.assign(p, kNaN);
    for (auto q : ne.positions)
        if (!(off && q == 0)) support[q] = 0.0;
    // A centred system has no position for its intercept, so its one degree of freedom is counted
    // here.
    double edf = ne.centred ? 1.0 : 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        // The share is 1 minus the inverse's diagonal times the ridge in effect, including any
        // jitter. One column of variance 3 under ridge 1 has the inverse 1/4 and the share 0.75.
        // Rounding can push the value slightly outside the range, hence the clamp to 0 and 1.
        const double sj = std::fmin(1.0, std::fmax(0.0, 1.0 - ne.inv[i] * (ne.rho + ne.factor.jitter)));
        edf += sj;
        if (!(off && ne.z[i] == 0)) support[ne.z[i]] = sj;
    }
    for (std::size_t ti = 0; ti < ne.targets.size(); ++ti) {
        const auto t = ne.targets[ti];
        const std::size_t slot = t * S + system;
        auto& coef = ne.next[slot];
        for (std::size_t i = 0; i < k; ++i) coef[ne.z[i]] = ne.rhs[ti * k + i] / ne.s[i];
        if (ne.centred) {
            // Needs the coefficients written just above. A target mean of 10, a column mean of 2
            // and a coefficient of 3 give the intercept 4.
            double icpt = cross.my[t];
            for (std::size_t i = 0; i < k; ++i) {
                const auto q = ne.z[i];
                // With own rows per target the Gram's means already belong to this target;
                // otherwise the column means kept for the target in the cross moments are used.
                icpt -= (own_rows ? g.m[q] : cross.mj[t][q]) * coef[q];
            }
            coef[0] = icpt;
        }
        ready.edf[slot] = edf;
        ready.support[slot] = support;
        ready.system_of[slot] = block * S + system;
    }
    if (keep_factor) {
        // Assigned member by member so the kept vectors reuse their storage.
        auto& kept = ready.systems[block * S + system];
        System& sys = kept ? *kept : kept.emplace();
        // The matrix is kept with its ridge on the diagonal, ready for rebuild_factors to factor
        // again after a restore.
        sys.a = ne.a;
        sys.z = ne.z;
        sys.s = ne.s;
        sys.mean = ne.mean;
        sys.centred = ne.centred;
        sys.scale = ne.scale;
        sys.gram = block;
        factors_[block * S + system] = ne.factor;
    }
}

// The last step of a solve. Until take_over runs, beta still holds the former coefficients, which
// learn reads for the slots that failed.
void EwRidge::finish_solve(Normal& ne, const LiveAcc* view, std::uint64_t failures) {
    const std::size_t nt = cfg->n_targets, S = cfg->systems(), p = cfg->p();
    // A target without weight in the window has no coefficients.
    if (view)
        for (std::size_t t = 0; t < nt; ++t)
            if (view->wj[t] <= 0)
                for (std::size_t s = 0; s < S; ++s) ne.next[t * S + s].assign(p, kNaN);
    // Without the keep request any systems from an earlier setting are dropped, so error_inflation
    // finds none rather than stale ones.
    if (!keep_factor) {
        ready.systems.clear();
        factors_.clear();
    }
    solve_failures += failures;
    take_over(beta, ne.next);
    // Reset even when some systems failed, so they are tried again at the next due solve and not
    // on the next row.
    clock_since_solve = 0;
    rows_since_solve = 0;
}

// Solves again after a blend, because the coefficients no longer match the accumulator. A model
// that has no coefficients yet is left to update, which waits for min_periods.
void EwRidge::session_blend() {
    if (!cfg->session_shrink || !slow) return;
    Scratch& w = scratch();
    if (acc::session_blend(acc, *slow, *cfg->session_shrink, w.acc.blocks) && beta) learn(w);
}

// Reads the window's view when there is one and the whole accumulator otherwise; only the latter
// comes with acc.tm.
EwRidge::GramReadout EwRidge::gram() const {
    const bool pairwise = cfg->target_gaps == TargetGaps::Pairwise;
    if (auto view = window_view())
        return {acc::blocks(view->grams, acc.grams.of, view->cross, view->wj, pairwise), std::nullopt};
    return {acc::blocks(acc.grams.grams, acc.grams.of, acc.cross, acc.wj, pairwise), acc.tm};
}

std::vector<std::optional<double>> EwRidge::block_kish() const {
    std::vector<std::optional<double>> out;
    block_kish_into(out);
    return out;
}

// Kish's effective size per Gram block, the squared sum of weights over the sum of squared
// weights: four rows of weight 1 give 16 / 4 = 4. A block whose size cannot be told stays empty.
void EwRidge::block_kish_into(std::vector<std::optional<double>>& out) const {
    const auto& grams = acc.grams.grams;
    out.assign(grams.size(), std::nullopt);
    // Without a window, without snapshots, or with an oldest snapshot of weight 0 there is nothing
    // to take off, and the accumulator's own sums are the answer.
    const bool plain = !win || win->snaps.ring.empty() ||
                       win->snaps.ring.front().second.acc.cross.w == 0;
    if (plain) {
        for (std::size_t g = 0; g < grams.size(); ++g)
            if (grams[g].q_sum && *grams[g].q_sum > 0)
                out[g] = grams[g].w_sum * grams[g].w_sum / *grams[g].q_sum;
        return;
    }
    const auto& [t0, moments] = win->snaps.ring.front();
    const AccSnap& snap = moments.acc;
    // Brings the oldest snapshot from its own time to the present, so that it can be subtracted
    // from sums that have decayed since.
    const double d = decay_factor(cfg->decay, win->clock - t0);
    const auto& of = acc.grams.of;
    for (std::size_t g = 0; g < grams.size(); ++g) {
        // A snapshot may number its blocks differently, so the block is matched through the first
        // target that uses it.
        const auto first = std::find(of.begin(), of.end(), g);
        if (first == of.end()) continue;
        const auto t = static_cast<std::size_t>(first - of.begin());
        if (t >= snap.grams.of.size() || snap.grams.of[t] >= snap.grams.grams.size()) continue;
        const Moments& h = snap.grams.grams[snap.grams.of[t]];
        if (!grams[g].q_sum || !h.q) continue;
        const double wg = grams[g].w_sum;
        const double e = wg - d * h.w;
        // When almost all the weight lies before the window, the difference is mostly rounding and
        // no size is given. The test refuses NaN and infinity too.
        if (!(std::isfinite(e) && e > wg * 1e-12)) continue;
        // Squared weights decay by the factor squared. With a weight of 10, squares of 10, a
        // snapshot of 8 and 8 and d = 0.5, the window holds 6 and 10 - 2 = 8, so the size is 36 /
        // 8 = 4.5.
        const double q = *grams[g].q_sum - d * d * *h.q;
        if (q > 0) out[g] = e * e / q;
    }
}

// The average inflation of the prediction error per slot, the root of 1 + edf / size: 3 degrees of
// freedom over a size of 12 give about 1.118. Slots that cannot be judged stay infinite.
bool EwRidge::inflation_table(std::vector<double>& out) const {
    const std::size_t nt = cfg->n_targets, S = cfg->systems();
    out.assign(nt * S, HUGE_VAL);
    // The negated comparison treats a NaN weight as too little.
    if (!beta || ready.edf.size() != nt * S || !(n_eff() >= cfg->min_periods)) return true;
    auto& kish = scratch().kish;
    block_kish_into(kish);
    for (std::size_t t = 0; t < nt; ++t) {
        const auto& k = kish[acc.grams.of[t]];
        if (!k || !(*k > 0)) continue;
        for (std::size_t s = 0; s < S; ++s) {
            const double e = ready.edf[t * S + s];
            if (std::isfinite(e)) out[t * S + s] = std::sqrt(e / *k + 1);
        }
    }
    return true;
}

// The same reading for one row: the row's quadratic form in the inverse system takes the place of
// the average degrees of freedom, so a row far from the data gets a larger factor.
bool EwRidge::error_inflation(std::span<const double> x, std::vector<double>& out) const {
    const std::size_t nt = cfg->n_targets, S = cfg->systems();
    out.assign(nt * S, HUGE_VAL);
    if (!beta || ready.system_of.size() != nt * S || !(n_eff() >= cfg->min_periods)) return true;
    Scratch& w = scratch();
    auto& kish = w.kish;
    block_kish_into(kish);
    auto& u = w.u;
    for (std::size_t t = 0; t < nt; ++t) {
        const auto& k = kish[acc.grams.of[t]];
        if (!k || !(*k > 0)) continue;
        for (std::size_t s = 0; s < S; ++s) {
            const std::size_t i = t * S + s;
            const auto j = ready.system_of[i];
            // When systems are not kept both lists are empty, and each slot stops here with its
            // infinite value.
            if (j >= ready.systems.size() || j >= factors_.size()) continue;
            const auto& sys = ready.systems[j];
            const auto& factor = factors_[j];
            if (!sys || !factor) continue;
            const std::size_t n = std::min({sys->z.size(), sys->s.size(), sys->mean.size()});
            u.resize(n);
            for (std::size_t m = 0; m < n; ++m) {
                const auto q = sys->z[m];
                // x comes without the intercept, so with one the position q reads x[q - 1] and
                // position 0 reads 1.
                const double v = cfg->add_intercept ? (q == 0 ? 1.0 : x[q - 1]) : x[q];
                // The row has to be in the units the system was solved in, so it uses the stored
                // means and scales and not the accumulator's present ones.
                u[m] = (v - sys->mean[m]) / sys->s[m];
            }
            double o = 0.0;
            if (!sys->z.empty()) {
                solve::row_quadratic_forms(*factor, u, n, 1, w.quad, {&o, 1});
                // A system built on sums has an inverse smaller by the weight; multiplying by the
                // scale brings it back to averages. The scale is 1 for the other systems.
                o = o * sys->scale;
            }
            // The centred intercept adds 1, as it does in the degrees of freedom. A form of 1.2
            // and a size of 5 give sqrt(2.2 / 5 + 1) = 1.2.
            out[i] = std::sqrt((o + (sys->centred ? 1.0 : 0.0)) / *k + 1);
        }
    }
    return true;
}

// Factors the kept matrices again after a restore. An entry that is empty, has a matrix of the
// wrong size or does not factor is left without a factor, and error_inflation then reports
// infinity for its slots.
void EwRidge::rebuild_factors() {
    factors_.assign(ready.systems.size(), std::nullopt);
    for (std::size_t i = 0; i < ready.systems.size(); ++i) {
        const auto& sys = ready.systems[i];
        if (!sys) continue;
        const std::size_t k = sys->z.size();
        std::size_t kk = 0;
        if (__builtin_mul_overflow(k, k, &kk) || sys->a.size() != kk) continue;
        factors_[i].emplace();
        if (!solve::cholesky_factor(sys->a, k, *factors_[i])) factors_[i].reset();
    }
}

// Does nothing without a window. Meeting the budget can put the younger total in place of acc,
// through the same callback update uses.
void EwRidge::enforce_window_budget(const WindowBudget& budget) {
    if (win)
        window::enforce_budget(*win, *win_account_, budget, SnapshotBytes{},
                               [&](Acc&& younger) { adopt(std::move(younger)); });
}

namespace {

// Records before schema 17 kept the cross moments in the old deviation form.
void upgrade_old_record(EwRidgeState& m, std::uint32_t schema_version) {
    if (schema_version > 16) return;
    acc::upgrade_deviation(m.acc.cross);
    if (m.slow) acc::upgrade_deviation(m.slow->cross);
    if (m.win) {
        // The snapshots and the younger total are upgraded with the main accumulator, because they
        // are subtracted from it or replace it and must be in the same form.
        for (auto& [t, s] : m.win->snaps.ring) {
            acc::upgrade_deviation(s.acc.cross);
            s.acc.cross.mj_lo.clear();
        }
        if (m.win->restart) acc::upgrade_deviation(m.win->restart->total.cross);
    }
}

// The row width and the slot count every list below is sized by.
struct RestoreShape {
    std::size_t p = 0;
    std::size_t slots = 0;
};

// n_features and n_targets index every list below; a size that cannot be
// formed cannot match them.
RestoreShape restore_shape(const EwRidgeCfg& cfg) {
    std::size_t p = 0, S = 0, slots = 0;
    // The products are formed in order and the first overflow refuses the record; a wrapped slot
    // count could otherwise happen to match a short list.
    if (__builtin_add_overflow(cfg.n_features, cfg.add_intercept ? 1 : 0, &p) ||
        __builtin_mul_overflow(cfg.n_sets(), cfg.ridge.size(), &S) ||
        __builtin_mul_overflow(static_cast<std::size_t>(cfg.n_targets), S, &slots))
        wrong_shape();
    return {p, slots};
}

// Refuses a record whose accumulators or per-target lists do not have the sizes that update and
// learn index without further checks.
void check_accumulators(const EwRidgeState& m, const EwRidgeCfg& cfg, std::size_t p) {
    const std::size_t nt = cfg.n_targets;
    const std::uint64_t block = cfg.gram_block_rows;
    if ((m.slow && !acc_fits(*m.slow, nt, p, block)) || !acc_fits(m.acc, nt, p, block)) wrong_shape();
    // Held-back rows are bounded by the rules on the block size (no window,
    // a solve cadence, the memory budget), which only the check applies.
    if (block > 0 && cfg.check()) wrong_shape();
    if (m.wsig.size() != nt || m.sig2.size() != nt) wrong_shape();
    // Every row adds its elapsed time and solves once the sum reaches
    // solve_every: a sum below zero, or not a number, would keep the last
    // solve's coefficients for good.
    if (!(m.clock_since_solve >= 0)) wrong_shape();
    // The per-row code tests win while other code goes by the configuration, so the two have to
    // agree.
    if (m.win.has_value() != cfg.window.has_value()) wrong_shape();
}

// What the configuration check guaranteed at build and learning indexes;
// every row reads each target's first system.
void check_cfg_indexes(const EwRidgeCfg& cfg, std::size_t p) {
    // With no ridge value there would be no systems, yet update reads the first prediction of each
    // target.
    if (cfg.ridge.empty()) wrong_shape();
    for (const auto& [name, indices] : cfg.feature_sets)
        for (auto j : indices)
            if (j >= cfg.n_features) wrong_shape();
    if (cfg.coef_prior) {
        if (cfg.coef_prior->size() != cfg.n_targets) wrong_shape();
        for (const auto& v : *cfg.coef_prior)
            if (v.size() != p) wrong_shape();
    }
}

// Checks what the last solve left behind. No coefficients at all is a valid state, the one before
// the first solve.
void check_solved(const EwRidgeState& m, RestoreShape shape) {
    const std::size_t p = shape.p, slots = shape.slots;
    if (m.beta) {
        if (m.beta->size() != slots) wrong_shape();
        for (const auto& b : *m.beta)
            if (b.size() != p) wrong_shape();
    }
    // The per-slot readiness lists are empty before the first solve and one
    // entry per slot after it; their readers index them by slot and position.
    const auto& rd = m.ready;
    if (rd.edf.size() != rd.support.size() || rd.edf.size() != rd.system_of.size() ||
        (!rd.edf.empty() && rd.edf.size() != slots))
        wrong_shape();
    for (const auto& v : rd.support)
        if (v.size() != p) wrong_shape();
    // A kept system's row reading takes one scale and one mean per solved
    // position into a quadratic form of the factor's order.
    for (const auto& sys : m.ready.systems)
        if (sys) {
            if (sys->s.size() != sys->z.size() || sys->mean.size() != sys->z.size()) wrong_shape();
            // Positions index the model row; with an intercept the largest allowed one, p - 1,
            // reads the last feature.
            for (auto q : sys->z)
                if (q >= p) wrong_shape();
        }
}

// A windowed state keeps its runs; a decaying one drops them.
void check_runs(EwRidgeState& m, const EwRidgeCfg& cfg) {
    // The check and the change are both made per Gram block, and the slow twin is treated as the
    // main accumulator is.
    if (cfg.window) {
        for (const auto& g : m.acc.grams.grams)
            if (g.runs.off) throw StateError::invalid("ew_ridge: a windowed state whose runs are off");
    } else {
        ewcov::runs_off(m.acc.grams.grams);
        if (m.slow) ewcov::runs_off(m.slow->grams.grams);
    }
}

}  // namespace

// Upgrades first, so that the checks see the present form, and builds the live model only after
// all of them pass. The buffers and factors come last, as they are sized and computed from the
// checked state.
EwRidge EwRidge::restore_record(EwRidgeState m, std::uint32_t schema_version) {
    // Refers into the configuration held by m, so it is not to be read once m has been moved into
    // the live model.
    const auto& cfg = *m.cfg;
    upgrade_old_record(m, schema_version);
    const RestoreShape shape = restore_shape(cfg);
    check_accumulators(m, cfg, shape.p);
    check_cfg_indexes(cfg, shape.p);
    check_solved(m, shape);
    if (m.win) {
        // Each snapshot must fit the same targets and width as the accumulator, since readings
        // combine the two entry by entry.
        for (const auto& [t, s] : m.win->snaps.ring)
            if (!acc::snapshot_fits(s.acc, cfg.n_targets, shape.p)) wrong_shape();
        // A younger total is made as the accumulator it will replace.
        if (!window::restart_fits(*m.win) ||
            (m.win->restart && (!acc_fits(m.win->restart->total, cfg.n_targets, shape.p, 0) ||
                                !acc::made_alike(m.win->restart->total, m.acc) ||
                                made::gram_weights_apart(m.win->restart->total,
                                                         cfg.target_gaps == TargetGaps::Pairwise))))
            wrong_shape();
    }
    check_runs(m, cfg);
    EwRidge live(std::move(m));
    live.size_buffers();
    live.rebuild_factors();
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers; the
// co-moment accumulators it holds call their own, compiled in ewcov.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::EwRidgeState>;
