#pragma once
// The `rls` model: exponentially weighted recursive least squares with a
// ridge start and an optional coefficient prior. The information matrix is
// held in square-root form, an upper-triangular R with RᵀR the decayed,
// weighted information (the ridge start included) and one rotated
// right-hand side per target; each row is folded in by Givens rotations and
// the coefficients follow by back-substitution. Nothing is inverted.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace tamsel {

struct RlsCfg {
    static constexpr std::string_view codec_name = "RlsCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    double ridge = 1.0;  // the start's information is ridge × I
    std::optional<std::vector<std::vector<double>>> coef_prior;  // per target, k values
    double min_periods = 0.0;

    bool operator==(const RlsCfg&) const = default;

    std::optional<std::string> check() const;

    std::size_t k() const { return n_features + (add_intercept ? 1 : 0); }
};

template <class V, codec::Self<RlsCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("n_targets", r.n_targets, count, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("ridge", r.ridge);
    v("coef_prior", r.coef_prior);
    v("min_periods", r.min_periods);
}

// What an rls model saves: exactly its persisted fields.
struct RlsState {
    static constexpr std::string_view codec_name = "Rls";
    Shared<RlsCfg> cfg;
    std::vector<double> r;               // k × k, row-major, upper triangle
    std::vector<std::vector<double>> u;  // per target, k values
    std::vector<std::vector<double>> beta;
    double w_sum = 0.0;  // decayed sum of every row's weight
    bool seen = false;   // a row has been learned
};

template <class V, codec::Self<RlsState> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("cfg", r.cfg);
    v("r", r.r, made_in(made::finite));
    v("u", r.u, made_in(made::finite));
    v("beta", r.beta, made_in(made::finite));
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
    v("seen", r.seen);
}
// Its codec is compiled once, in rls.cpp.
void codec_outlined(std::type_identity<RlsState>);

class Rls : public RlsState {
public:
    using Cfg = RlsCfg;
    using SavedRecord = RlsState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Rls;

    Rls() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Rls(RlsCfg cfg);

    // Scores x, then decays and, for a row of positive weight with every
    // target present, learns it.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                      double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    bool coef(CoefWriter& out) const { return out.add_rows(beta); }
    std::size_t row_width() const { return cfg->n_targets; }

    const RlsState& saved() const noexcept { return *this; }
    static Rls restore_record(RlsState saved);
    template <class ModelState>
    static Rls restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Rls(RlsState saved) : RlsState(std::move(saved)) {}

    void fit_scratch();

    // Working storage, never saved: a step's rotated rows are the thread's
    // (see the definition).
    struct Scratch;
    static Scratch& scratch();
    mutable InlineList<double> out_;
};

static_assert(LiveModel<Rls>);
static_assert(HasCoef<Rls>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Rls> {
    using type = Rls;
};

}  // namespace tamsel
