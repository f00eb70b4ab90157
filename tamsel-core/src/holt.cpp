#include "core/holt.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What remains of a weight after t clock units under half-life h.
double factor(double h, double t) { return std::isinf(h) ? 1.0 : std::exp2(-t / h); }

}  // namespace

std::optional<std::string> HoltCfg::check() const {
    if (n_targets == 0) return "holt: n_targets must be >= 1";
    if (!(level_halflife > 0)) return "holt: level_halflife must be > 0";
    if (!(trend_halflife > 0)) return "holt: trend_halflife must be > 0 (inf forgets no slope)";
    return std::nullopt;
}

Holt::Holt(HoltCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto n = static_cast<std::size_t>(cfg->n_targets);
    for (auto* list : {&level, &trend, &since, &w_level, &w_trend}) list->assign(n, 0.0);
    seen.assign(n, false);
    w_sum = 0.0;
    out_.assign(n, kNaN);
}

void Holt::forecast(double dt) const {
    std::fill(out_.begin(), out_.end(), kNaN);
    if (!(cfg->min_periods <= w_sum)) return;
    for (std::size_t i = 0; i < out_.size(); ++i) {
        if (!seen[i]) continue;
        // A trend carried over a gap long enough to pass the largest double
        // forecasts nothing.
        const double f = level[i] + trend[i] * add_clamped(since[i], dt);
        out_[i] = std::isfinite(f) ? f : kNaN;
    }
}

StepResult Holt::update(std::span<const double>, std::span<const TargetEntry> y, double dt, double w) {
    const double held = w_sum;
    forecast(dt);
    for (std::size_t i = 0; i < out_.size(); ++i) {
        const bool ok = i < y.size() && y[i].usable && std::isfinite(y[i].value) && w > 0;
        if (!seen[i]) {
            if (ok) {
                level[i] = y[i].value;
                w_level[i] = w;
                seen[i] = true;
            }
            continue;
        }
        // The gap grows until the target is observed, held at the largest
        // double so that the target is still learned after it.
        const double h = add_clamped(since[i], dt);
        if (!ok) {
            since[i] = h;
            continue;
        }
        const double f = level[i] + trend[i] * h;
        const double wl = factor(cfg->level_halflife, h) * w_level[i];
        const double l0 = level[i];
        const double l1 = (w * y[i].value + wl * f) / (w + wl);
        since[i] = 0.0;
        if (!std::isfinite(l1)) {
            // The trend carried over the gap passed the largest double: the
            // target starts again from this observation, as at its first.
            level[i] = y[i].value;
            w_level[i] = w;
            trend[i] = 0.0;
            w_trend[i] = 0.0;
            continue;
        }
        level[i] = l1;
        w_level[i] = w + wl;
        if (h > 0) {
            const double wt = factor(cfg->trend_halflife, h) * w_trend[i];
            const double t1 = (w * (level[i] - l0) / h + wt * trend[i]) / (w + wt);
            // A step so short that the slope passes the largest double
            // teaches no trend, as a step of 0 does.
            if (std::isfinite(t1)) {
                trend[i] = t1;
                w_trend[i] = w + wt;
            }
        }
    }
    w_sum = w + factor(cfg->level_halflife, dt) * w_sum;
    return {out_, std::nullopt, held};
}

StepResult Holt::predict(std::span<const double>, std::span<const TargetEntry>, double dt) const {
    forecast(dt);
    return {out_, std::nullopt, w_sum};
}

bool Holt::target_weights(std::vector<double>& out) const {
    out.clear();
    const std::size_t n = std::min(w_level.size(), since.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(w_level[i] * factor(cfg->level_halflife, since[i]));
    return true;
}

bool Holt::coef(CoefWriter& out) const {
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::span<double> row = out.add(2);
        row[0] = seen[i] ? level[i] : kNaN;
        row[1] = seen[i] ? trend[i] : kNaN;
    }
    return true;
}

Holt Holt::restore_record(HoltState saved) {
    const std::uint64_t n = saved.cfg->n_targets;
    for (std::size_t len : {saved.seen.size(), saved.level.size(), saved.trend.size(), saved.w_level.size(),
                            saved.w_trend.size()})
        if (len != n) throw StateError::invalid("holt: the state has the wrong shape");
    // An old state without pending gaps, or one whose gaps do not fit.
    if (saved.since.size() != n) saved.since.assign(static_cast<std::size_t>(n), 0.0);
    return Holt(std::move(saved));
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::HoltState>;
