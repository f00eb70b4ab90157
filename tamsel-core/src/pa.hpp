#pragma once
// The `pa` model: passive-aggressive regression with the epsilon-insensitive
// loss, one linear model per target. A row predicted within `eps` of its
// target leaves the coefficients alone; otherwise they move along the row
// just far enough, within the mode's limit, to close the gap. The decay acts
// only on the held weight that gates the predictions.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/constraint.hpp"
#include "core/decay.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// Saved by name in this order; the option words are the saved names.
enum class PaMode : std::uint8_t {
    Pa,   // the full step
    Pa1,  // the step capped at c
    Pa2,  // the step softened by 1 / (2c)
};
constexpr codec::UnitEnum<3> codec_enum(PaMode) { return {"PaMode", wire::names::pa_mode}; }

struct PaCfg {
    static constexpr std::string_view codec_name = "PaCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    PaMode mode = PaMode::Pa1;
    double c = 1.0;
    double eps = 0.1;
    double min_periods = 0.0;
    Boxed<Constraint> constraint;  // boxed: most models bound no coefficient

    bool operator==(const PaCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;

    std::size_t d() const { return n_features + (add_intercept ? 1 : 0); }
};

template <class V, codec::Self<PaCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("n_targets", r.n_targets, count, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("mode", r.mode);
    v("c", r.c);
    v("eps", r.eps);
    v("min_periods", r.min_periods);
    v("constraint", r.constraint, defaulted, derived_from("coef_min, coef_max and coef_sum"));
}

// What a pa model saves: exactly its persisted fields.
struct PaState {
    static constexpr std::string_view codec_name = "Pa";
    Shared<PaCfg> cfg;
    std::vector<std::vector<double>> beta;  // per target, d values, intercept first
    double w_sum = 0.0;                     // decayed sum of the row weights
};

template <class V, codec::Self<PaState> R>
void fields(V& v, R& r) {
    v("cfg", r.cfg);
    v("beta", r.beta, codec::made_in(made::finite));
    v("w_sum", r.w_sum, codec::made_in(made::weight_of_rows));
}
// Its codec is compiled once, in pa.cpp.
void codec_outlined(std::type_identity<PaState>);

// The live model: its saved record, and beside it the working storage that
// is rebuilt after a restore.
class Pa : public PaState {
public:
    using Cfg = PaCfg;
    using SavedRecord = PaState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Pa;

    Pa() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Pa(PaCfg cfg);

    // Scores the row with the coefficients before it, then steps each target
    // whose prediction misses by more than `eps`.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores the row; nothing decays at scoring time.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    std::size_t row_width() const { return cfg->n_targets; }
    bool coef(CoefWriter& out) const { return out.add_rows(beta); }

    const PaState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static Pa restore_record(PaState saved);
    template <class ModelState>
    static Pa restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Pa(PaState saved) : PaState(std::move(saved)) {}

    void size_buffers();
    // The feature part of target k's coefficients onto the constraint.
    void project(std::size_t k);

    // Working storage, never saved: the row is the thread's (see the definition).
    struct Scratch;
    static Scratch& scratch();
    Boxed<ConstraintScratch> constraint_scratch_;  // made only with a constraint
    mutable InlineList<double> out_;
};

static_assert(LiveModel<Pa>);
static_assert(HasCoef<Pa>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Pa> {
    using type = Pa;
};

}  // namespace tamsel
