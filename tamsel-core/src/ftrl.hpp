#pragma once
// The `ftrl` model: per-coordinate follow-the-regularised-leader
// (FTRL-Proximal), one linear model per target under a logistic or squared
// loss. Three accumulators per target and coefficient (the gradient-sum
// state z, the squared-gradient sum n and the proximal step sum) give the
// coefficients on demand, with an L1 threshold that sets small ones exactly
// to zero and an L2 term. All three decay; under decay the proximal sum
// replaces sqrt(n) in the step scale.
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
#include "core/decay.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// Saved by name in this order; the option words are the saved names.
enum class FtrlLoss : std::uint8_t { Logistic, Squared };
constexpr codec::UnitEnum<2> codec_enum(FtrlLoss) { return {"FtrlLoss", wire::names::ftrl_loss}; }

struct FtrlCfg {
    static constexpr std::string_view codec_name = "FtrlCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    double alpha = 0.1;
    double beta = 1.0;
    double l1 = 0.0;
    double l2 = 1.0;
    double min_periods = 0.0;
    bool strict_binary = false;  // logistic only: learn only from targets exactly 0 or 1
    FtrlLoss loss = FtrlLoss::Logistic;

    bool operator==(const FtrlCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;

    std::size_t d() const { return n_features + (add_intercept ? 1 : 0); }
};

template <class V, codec::Self<FtrlCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("n_targets", r.n_targets, count, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("alpha", r.alpha);
    v("beta", r.beta);
    v("l1", r.l1);
    v("l2", r.l2);
    v("min_periods", r.min_periods);
    v("strict_binary", r.strict_binary);
    v("loss", r.loss, defaulted);
}

// What an ftrl model saves: exactly its persisted fields.
struct FtrlState {
    static constexpr std::string_view codec_name = "Ftrl";
    Shared<FtrlCfg> cfg;
    std::vector<std::vector<double>> n;     // per target, d decayed sums of squared gradients
    std::vector<std::vector<double>> zz;    // per target, d values of the state z
    std::vector<std::vector<double>> prox;  // per target, d decayed sums of the proximal terms
    double w_sum = 0.0;                     // decayed sum of the row weights
};

template <class V, codec::Self<FtrlState> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("cfg", r.cfg);
    v("n", r.n, made_in(made::squares));
    v("zz", r.zz, made_in(made::finite));
    v("prox", r.prox, codec::defaulted, made_in(made::inverse_rates));
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
}
// Its codec is compiled once, in ftrl.cpp.
void codec_outlined(std::type_identity<FtrlState>);

// The live model: its saved record, and beside it the working storage that
// is rebuilt after a restore.
class Ftrl : public FtrlState {
public:
    using Cfg = FtrlCfg;
    using SavedRecord = FtrlState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Ftrl;

    Ftrl() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Ftrl(FtrlCfg cfg);

    // Scores the row with the coefficients before it, then takes one FTRL
    // step per target whose value it learns from.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores the row with the accumulators decayed to it, changing nothing.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    std::size_t row_width() const { return cfg->n_targets; }
    // The coefficients of the stored accumulators, intercept first.
    bool coef(CoefWriter& out) const;

    const FtrlState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static Ftrl restore_record(FtrlState saved);
    template <class ModelState>
    static Ftrl restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Ftrl(FtrlState saved) : FtrlState(std::move(saved)) {}

    void size_buffers();
    // Whether the accumulators shrink with elapsed time.
    bool decays() const;
    // The coefficient of one coordinate from its accumulators; `decaying`
    // is decays(), read once per row.
    double weight(double z, double n_sum, double prox_sum, bool decaying) const;
    // The prediction for the linear score s.
    double link(double s) const;

    // Working storage, never saved: a step's rows are the thread's (see the
    // definition).
    struct Scratch;
    static Scratch& scratch();
    mutable InlineList<double> out_;
};

static_assert(LiveModel<Ftrl>);
static_assert(HasCoef<Ftrl>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Ftrl> {
    using type = Ftrl;
};

}  // namespace tamsel
