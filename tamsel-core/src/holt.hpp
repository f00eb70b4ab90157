#pragma once
// The `holt` model: Holt's linear smoothing of every target on its own, a
// level plus a trend per clock unit, with irregular time steps. Each
// observation pulls the level toward itself and the trend toward the slope
// the level change implies; two half-lives set the forgetting. A forecast is
// the last level carried along the trend over the time since the target was
// last observed. The model reads no features.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"

namespace tamsel {

struct HoltCfg {
    static constexpr std::string_view codec_name = "HoltCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_targets = 0;
    double level_halflife = std::numeric_limits<double>::infinity();  // +inf never forgets
    double trend_halflife = std::numeric_limits<double>::infinity();  // +inf forgets no slope
    double min_periods = 0.0;

    bool operator==(const HoltCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
};

template <class V, codec::Self<HoltCfg> R>
void fields(V& v, R& r) {
    v("n_targets", r.n_targets, codec::derived_from("targets"));
    v("level_halflife", r.level_halflife, codec::tagged);
    v("trend_halflife", r.trend_halflife, codec::tagged);
    v("min_periods", r.min_periods);
}

// What a holt model saves, and all it holds; every list has one entry per
// target.
struct HoltState {
    static constexpr std::string_view codec_name = "Holt";
    Shared<HoltCfg> cfg;
    InlineList<double> level;   // at the target's last observation
    InlineList<double> trend;   // per clock unit
    std::vector<bool> seen;     // observed with positive weight at least once
    double w_sum = 0.0;         // decayed total row weight
    InlineList<double> since;   // clock time since the target's last learned observation
    InlineList<double> w_level;
    InlineList<double> w_trend;
};

template <class V, codec::Self<HoltState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("level", r.level, made_in(made::finite));
    v("trend", r.trend, made_in(made::finite));
    v("seen", r.seen);
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
    v("since", r.since, defaulted, made_in(made::clock_of_rows));
    v("w_level", r.w_level, defaulted, made_in(made::weight_of_rows));
    v("w_trend", r.w_trend, defaulted, made_in(made::weight_of_rows));
}
// Its codec is compiled once, in holt.cpp.
void codec_outlined(std::type_identity<HoltState>);

class Holt : public HoltState {
public:
    using Cfg = HoltCfg;
    using SavedRecord = HoltState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Holt;

    Holt() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Holt(HoltCfg cfg);

    // Forecasts every target dt after the last row, then learns the row's
    // observations; the features play no part.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    std::size_t row_width() const { return cfg->n_targets; }
    // Per target, the level's weight decayed to the present.
    bool target_weights(std::vector<double>& out) const;
    // Per target [level, trend]; NaN for a target never seen.
    bool coef(CoefWriter& out) const;

    const HoltState& saved() const noexcept { return *this; }
    // The model a saved record stands for: an absent or mislaid `since` list
    // is no pending gap; every other list must hold one entry per target.
    static Holt restore_record(HoltState saved);
    template <class ModelState>
    static Holt restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Holt(HoltState saved) : HoltState(std::move(saved)) { out_.resize(cfg->n_targets); }

    // The forecasts over dt of the model as it stands, into out_.
    void forecast(double dt) const;

    mutable InlineList<double> out_;
};

static_assert(LiveModel<Holt>);
static_assert(HasCoef<Holt> && HasTargetWeights<Holt>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Holt> {
    using type = Holt;
};

}  // namespace tamsel
