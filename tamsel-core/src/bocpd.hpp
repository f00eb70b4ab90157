#pragma once
// The `bocpd` model: Bayesian change-point detection over run lengths. A
// posterior over the rows since the last change point, one conjugate Normal
// model per run-length hypothesis; each row is predicted by every hypothesis
// (a Student-t density), the hypotheses grow or collapse into a new run with
// the hazard probability, and improbable or old ones are pruned.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// The per-run model; saved by index in this order.
enum class BocpdEmission : std::uint8_t {
    Gaussian,  // one full covariance per run
    Diag,      // independent features
    Robust,    // independent features, surprising rows tempered
};
constexpr codec::UnitEnum<3> codec_enum(BocpdEmission) {
    return {"BocpdEmission", wire::names::bocpd_emission};
}

struct BocpdCfg {
    static constexpr std::string_view codec_name = "BocpdCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;
    std::uint64_t n_features = 0;
    double hazard = 250.0;  // expected rows between change points
    bool hazard_from_row = false;
    BocpdEmission emission = BocpdEmission::Diag;
    std::optional<std::vector<double>> prior_mean;   // d values; absent: zeros
    double prior_kappa = 1.0;
    std::optional<double> prior_nu;                  // absent: d + 2
    std::optional<std::vector<double>> prior_scale;  // 1 or d × d values; absent: identity
    double robust_beta = 0.0;
    double prune_below = 1e-6;
    std::uint64_t max_run = 10000;
    double min_periods = 1.0;

    bool operator==(const BocpdCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
    // ν0: prior_nu, or d + 2.
    double nu0() const { return prior_nu ? *prior_nu : static_cast<double>(n_features) + 2.0; }
};

template <class V, codec::Self<BocpdCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, codec::derived_from("features"));
    v("hazard", r.hazard);
    v("hazard_from_row", r.hazard_from_row, defaulted, derived_from("hazard_col"));
    v("emission", r.emission);
    v("prior_mean", r.prior_mean);
    v("prior_kappa", r.prior_kappa);
    v("prior_nu", r.prior_nu);
    v("prior_scale", r.prior_scale);
    v("robust_beta", r.robust_beta);
    v("prune_below", r.prune_below);
    v("max_run", r.max_run);
    v("min_periods", r.min_periods);
}

// One run-length hypothesis and the rows it has absorbed.
struct Run {
    static constexpr std::string_view codec_name = "Run";
    double len = 0.0;              // rows since the hypothesis's change point
    double n = 0.0;                // learning weight absorbed
    InlineList<double> mean;       // d, high parts
    InlineList<double> m2;         // centred co-moments: d × d (gaussian) or d
    InlineList<double> mean_lo;    // d, low parts: mean j is mean[j] + mean_lo[j]
};

template <class V, codec::Self<Run> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("len", r.len, made_in(made::rows_counted));
    v("n", r.n, made_in(made::weight_of_rows));
    v("mean", r.mean, made_in(made::mean_of_usable));
    v("m2", r.m2,
      made_in([&r](const InlineList<double>& m2) { return made::run_comoments(m2, r.mean.size(), r.n); }));
    v("mean_lo", r.mean_lo, defaulted,
      made_in([&r](const InlineList<double>& lo) { return made::low_parts(lo, r.mean); }));
}

// What a bocpd model saves: exactly its persisted fields. A model that never
// failed a row leaves its failure count out.
struct BocpdState {
    static constexpr std::string_view codec_name = "Bocpd";
    Shared<BocpdCfg> cfg;
    std::vector<Run> runs;          // youngest first; never empty
    std::vector<double> logjoint;   // per run: log joint of its length and the rows seen
    double n_eff = 0.0;             // weight of the rows learned, undecayed
    std::uint64_t solve_failures = 0;
};

template <class V, codec::Self<BocpdState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("runs", r.runs);
    v("logjoint", r.logjoint, made_in([&r](const std::vector<double>& lj, const Seen& seen) {
          return made::log_joints(lj, *r.cfg, seen);
      }));
    v("n_eff", r.n_eff, made_in(made::weight_of_rows));
    v("solve_failures", r.solve_failures, defaulted, omit_if([](std::uint64_t f) { return f == 0; }));
}
// Its codec is compiled once, in bocpd.cpp.
void codec_outlined(std::type_identity<BocpdState>);

namespace bocpd {

// ln Γ(x) by the Lanczos approximation (g = 7, nine coefficients), with the
// reflection below 0.5.
double lgamma(double x);

// M + ln Σ exp(v − M), M the largest entry passed NaN over; M itself when it
// is not finite (every entry −inf, or none).
double log_sum_exp(std::span<const double> v);

}  // namespace bocpd

// The live model: its saved record, and beside it the prior as the
// configuration gives it and retired runs kept for their storage; a step's
// working lists are the thread's.
class Bocpd : public BocpdState {
public:
    using Cfg = BocpdCfg;
    using SavedRecord = BocpdState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Bocpd;

    Bocpd() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Bocpd(BocpdCfg cfg);

    // Scores x with the posterior before the row, then learns it. The first
    // target is the row's hazard when the model reads it from the row.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return BocpdState::n_eff; }
    std::size_t row_width() const { return static_cast<std::size_t>(cfg->n_features) + 4; }

    // "p_change", "run_mode", "run_mean", "pred_{}" for each feature, "logscore".
    static std::vector<std::string> output_names(std::span<const std::string> features);

    const BocpdState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks every later row
    // relies on; refuses with StateError.
    static Bocpd restore_record(BocpdState saved);
    template <class ModelState>
    static Bocpd restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Bocpd(BocpdState saved) : BocpdState(std::move(saved)) {}

    void size_buffers();
    // A row's step's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();

    // The row's outputs into the scratch's; true when the update can be formed, its
    // new log joint then in the scratch's `next` and the runs' learning weights
    // in its `weight`.
    bool step(Scratch& ws, std::span<const double> x, double h) const;
    // The predictive of run r at x into (c, ℓ); false when it has none.
    bool predictive(Scratch& ws, const Run& run, std::span<const double> x, double& c, double& l) const;
    double row_hazard(std::span<const TargetEntry> y) const;
    void learn(Scratch& ws, std::span<const double> x, double w);
    Run fresh_run();
    void retire(Run&& run);

    // Working storage, never saved.
    InlineList<double> mu0_;                  // prior location, d
    InlineList<double> psi0_;                 // prior scale, d × d (gaussian only)
    InlineList<double> psi0_diag_;            // its diagonal, d
    std::vector<Run> spare_;                  // retired runs whose storage a new run reuses
};

static_assert(LiveModel<Bocpd>);
static_assert(NamesOwnOutputs<Bocpd> && CountsSolveFailures<Bocpd>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Bocpd> {
    using type = Bocpd;
};

}  // namespace tamsel
