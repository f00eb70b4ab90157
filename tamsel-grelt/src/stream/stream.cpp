/*
 * Builds a spec's fresh stream and reads or updates a live one outside its row steps.
 * StreamFacts::for_spec derives what the spec's streams share, while Stream::create makes the
 * models and gives each instance trackers sized to its own row width. The other stream methods
 * work on that per-instance state, on the last learned row and on the waiting notices. Facts and
 * stream must come from the same spec, because support_summary reads the first decay against the
 * first instance's decay time.
 */
#include "grelt/stream/stream.hpp"

#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/clock_step.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "grelt/spec/derive.hpp"

namespace tamsel::grelt {

// The mean takes in x before x is measured against it, so a first observation adds only -delta.
// With the defaults, nine values of 1 bring cum and min_cum to -4.5; a tenth of 31 lifts the mean
// to 4 and cum to 22, and the rise of 26.5 passes 20 and fires.
bool PageHinkley::push(double x) noexcept {
    n += 1.0;
    mean += (x - mean) / n;
    // Held at minus the largest double: a sum gone to -inf would leave the
    // detector unable to fire again.
    cum = std::fmax(cum + ((x - mean) - delta), -std::numeric_limits<double>::max());
    min_cum = std::fmin(min_cum, cum);
    if (cum - min_cum > threshold) {
        // Zeroes the counts and sums but keeps delta and threshold, so the next observation starts
        // a new mean.
        restart();
        return true;
    }
    return false;
}

// The variant is built by index, so the alternative follows from which column is filled: 1 for the
// temporal clock, 0 for the numeric one.
std::optional<ClockValue> StreamInputs::clock_at(std::size_t i) const {
    if (!clock_ns.empty()) return ClockValue(std::in_place_index<1>, clock_ns[i]);
    if (!clock_f64.empty()) return ClockValue(std::in_place_index<0>, clock_f64[i]);
    return std::nullopt;
}

std::optional<std::int64_t> StreamInputs::session_at(std::size_t i) const {
    if (session.empty()) return std::nullopt;
    return session[i];
}

StreamFacts StreamFacts::for_spec(const Spec& spec) {
    StreamFacts f;
    f.rules = spec::check_clock(spec);
    if (spec.label_delay) f.label_delay = spec.label_delay->as_units();
    for (DecaySlot& slot : spec::decays(spec)) {
        // Decay and label are pushed together, so one index finds both for an instance.
        f.decays.push_back(slot.decay);
        f.labels.push_back(std::move(slot.label));
    }
    f.min_periods = spec::min_periods(spec);
    f.keeps = Keeps::for_spec(spec);
    return f;
}

Trackers fresh_trackers(const Spec& spec, std::size_t width) {
    Trackers t;
    t.size_resid(width);
    const Keeps keeps = Keeps::for_spec(spec);
    // Returning here leaves the box unmade, and kept_or_none then gives empty lists.
    if (!keeps.any()) return t;
    KeptTrackers& kept = t.kept.get_or_make();
    if (keeps.drift) {
        PageHinkley ph;
        ph.delta = spec.drift_delta.value_or(0.5);
        ph.threshold = spec.drift_threshold.value_or(20.0);
        kept.drift.assign(width, ph);
    }
    if (keeps.resid_q) {
        std::vector<P2Quantile> one;
        // One estimator per probability, in the spec's order; each slot gets its own copy of the
        // list.
        for (double p : *spec.resid_quantiles) one.push_back(P2Quantile::create(p));
        kept.resid_q.assign(width, one);
    }
    if (keeps.autocorr) kept.autocorr.assign(width, EwAutoCorr::create(spec.resid_autocorr_lag.value_or(1)));
    if (keeps.metrics) kept.metrics.assign(width, ewcov::new_pair());
    if (keeps.conformal)
        kept.conformal.assign(width, Conformal::check(*spec.conformal, spec.conformal_rate.value_or(0.05)));
    return t;
}

Stream Stream::create(const Spec& spec) {
    Stream s;
    std::vector<Model> models = kinds::build_instances(spec);
    // The residual windows' refusals come before the trackers'.
    const std::optional<ResidWindow> win = ResidWindow::for_spec(spec);
    s.instances.reserve(models.size());
    for (Model& model : models) {
        ModelInstance& m = s.instances.emplace_back(ModelInstance{std::move(model), {}});
        // Each instance gets its own copy of the window.
        if (win) m.st.resid_win = *win;
        m.st.tr = fresh_trackers(spec, kinds::row_width(m.model));
    }
    s.summary = DataSummary::for_spec(spec);
    return s;
}

std::size_t Stream::max_row_width() const {
    std::size_t w = 0;
    for (const ModelInstance& m : instances) w = std::max(w, kinds::row_width(m.model));
    return w;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Stream::window_of() const {
    for (const ModelInstance& m : instances)
        if (auto r = kinds::refused_window(m.model)) return r;
    // Starts only after every model was asked, so a later instance's model is reported before an
    // earlier instance's residual window.
    for (const ModelInstance& m : instances)
        if (const Boxed<ResidWindow>& w = m.st.resid_win; w && w->account.refused)
            return std::pair{*w->account.refused, w->snaps.every};
    return std::nullopt;
}

void Stream::keep_last_row(const RowOutputs& outputs, std::size_t from) {
    const RowBuffer<std::uint8_t>& valid = outputs.buffers().valid;
    // Walks back from the last row fed down to `from` itself. With nothing fed since `from`, or no
    // usable row among those fed, the held last row stays.
    for (std::size_t f = outputs.fed(); f-- > from;) {
        const std::size_t r = outputs.at(f);
        if (r < valid.size() && valid[r]) {
            last_row.from_batch(outputs, r);
            return;
        }
    }
}

SupportSummary Stream::support_summary(const Spec& spec, const StreamFacts& facts) const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    SupportSummary out;
    out.n_coef = spec.features.size() + (spec.add_intercept ? 1 : 0);
    out.settled_frac = kNaN;
    if (!facts.decays.empty()) {
        const double t = instances.empty() ? 0.0 : instances[0].st.decay_time;
        if (const auto* h = std::get_if<Halflife>(&facts.decays[0])) {
            // The share of the final weight reached: one half-life gives 0.5, two give 0.75. An
            // infinite half-life, like a factor of 1 below, never settles and leaves NaN.
            if (std::isfinite(h->value)) out.settled_frac = 1.0 - std::exp2(-t / h->value);
        } else if (const double lam = std::get<Lam>(facts.decays[0]).value; lam < 1.0) {
            out.settled_frac = 1.0 - std::pow(lam, t);
        }
    }
    out.error_inflation = kNaN;
    out.min_support_coef = kNaN;
    if (instances.empty()) return out;
    const Model& first = instances[0].model;
    std::vector<double> table;
    // The largest entry that is not NaN; a table of NaN alone leaves the figure NaN.
    if (kinds::inflation_table(first, table) && !table.empty()) {
        for (double v : table)
            if (!std::isnan(v)) out.error_inflation = std::isnan(out.error_inflation) ? v : std::fmax(out.error_inflation, v);
    }
    const std::span<const std::vector<double>> support = kinds::coef_support(first);
    // The smallest finite support in the IEEE total order (so -0 before +0),
    // the first one met on ties.
    std::optional<std::size_t> at;
    for (const auto& list : support)
        for (std::size_t k = 0; k < list.size(); ++k) {
            const double v = list[k];
            if (!std::isfinite(v)) continue;
            const double best = out.min_support_coef;
            // The `!at` test takes the first finite value, since any comparison with the starting
            // NaN is false.
            if (!at || v < best || (v == best && std::signbit(v) && !std::signbit(best))) {
                out.min_support_coef = v;
                at = k;
            }
        }
    if (!at || out.n_coef == 0) return out;
    const std::size_t c = spec.add_intercept ? 1 : 0;
    // The index within a list is folded onto one set of coefficients, the intercept first. With
    // three features and an intercept, index 6 gives position 2 and so the second feature, while
    // index 4 gives the intercept, which is left unnamed.
    const std::size_t pos = *at % out.n_coef;
    if (pos >= c && pos - c < spec.features.size()) out.min_support_coef_feature = spec.features[pos - c];
    return out;
}

// The texts are moved out in instance order. The support and unreachable flags stay as they are.
std::vector<std::string> Stream::take_notices() {
    std::vector<std::string> out;
    for (ModelInstance& m : instances) {
        if (!m.st.tr.notified.waiting()) continue;
        for (std::string& text : *m.st.tr.notified.notices) out.push_back(std::move(text));
        // Let go of the box too: every later chunk asks whether it holds
        // texts, and an empty box would cost it a read of another block.
        m.st.tr.notified.notices = std::nullopt;
    }
    return out;
}

bool Stream::has_notices() const {
    for (const ModelInstance& m : instances)
        if (m.st.tr.notified.waiting()) return true;
    return false;
}

}  // namespace tamsel::grelt
