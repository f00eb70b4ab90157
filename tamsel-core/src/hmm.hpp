#pragma once
// The `hmm` model: a hidden Markov chain of k states with Gaussian emissions,
// filtered row by row and, unless told not to, learning its emissions and
// transitions as it goes (a decayed, weighted forward filter with soft
// assignments). Transitions are decayed expected counts, or a softmax of an
// exogenous value read from the row.
#include <cstddef>
#include <cstdint>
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
#include "core/decay.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/seed.hpp"
#include "core/solve.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"

namespace tamsel {

struct HmmCfg {
    static constexpr std::string_view codec_name = "HmmCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;
    std::uint64_t n_features = 0;
    std::uint64_t k = 0;
    Decay decay = Lam{1.0};
    Covariance covariance = Covariance::Full;
    double precision_prior = 0.0;
    double min_periods = 0.0;
    bool learn = true;
    double transition_prior = 1.0;
    std::optional<std::vector<double>> transition;  // k x k, row-major
    std::optional<std::vector<double>> means;       // k x n_features, row-major
    std::optional<std::vector<double>> covs;        // k matrices of n x n
    std::uint64_t warm_rows = 50;
    SeedRule seed_rule = SeedRule::Lloyd;
    std::uint64_t seed = 0;
    // Time-varying transition coefficients (A, B), each k x k row-major;
    // boxed, as most models keep a fixed transition.
    Boxed<std::pair<std::vector<double>, std::vector<double>>> tvtp;

    bool operator==(const HmmCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
    // The most states these features can hold.
    std::uint64_t most_states() const;
};

template <class V, codec::Self<HmmCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("k", r.k, count);
    v("decay", r.decay);
    v("covariance", r.covariance);
    v("precision_prior", r.precision_prior);
    v("min_periods", r.min_periods);
    v("learn", r.learn);
    v("transition_prior", r.transition_prior);
    v("transition", r.transition);
    v("means", r.means);
    v("covs", r.covs);
    v("warm_rows", r.warm_rows, count);
    v("seed_rule", r.seed_rule);
    v("seed", r.seed);
    v("tvtp", r.tvtp, codec::derived_from("tvtp_coef"));
}

// A warm-up row held until the states are seeded, with its decayed weight.
using WarmRow = std::pair<std::vector<double>, double>;

// What an hmm model saves: exactly its persisted fields.
struct HmmState {
    static constexpr std::string_view codec_name = "Hmm";
    Shared<HmmCfg> cfg;
    std::vector<EwCov> states;      // one accumulator of n columns per state
    InlineList<double> p;           // filtered state probabilities, k
    std::vector<double> a;          // decayed expected transition counts, k x k
    double n_eff = 0.0;             // decayed sum of the weights taken
    std::vector<WarmRow> buffer;    // warm-up rows until seeding
    bool seeded = false;
    std::uint64_t solve_failures = 0;
};

template <class V, codec::Self<HmmState> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("cfg", r.cfg);
    // The states keep no runs: the kind has no window. Each state's weight
    // and variances hold together (made::hmm_state).
    v("states", r.states, codec::fixed_setting("window"),
      made_in([&r](const EwCov& s) { return made::hmm_state(s, *r.cfg); }));
    v("p", r.p, made_in(made::factor));
    v("a", r.a, made_in(made::weight_of_rows));
    v("n_eff", r.n_eff, made_in(made::weight_of_rows));
    v("buffer", r.buffer,
      made_in([](const WarmRow& row, const Seen& seen) { return made::warm_row(row.first, row.second, seen); }));
    // Given means seed the states at once; otherwise the data seeds them.
    v("seeded", r.seeded, codec::derived_from("means"), codec::setting_when([&r] { return r.cfg->means.has_value(); }));
    v("solve_failures", r.solve_failures);
}
// Its codec is compiled once, in hmm.cpp.
void codec_outlined(std::type_identity<HmmState>);

// The live model: its saved record, and beside it the covariance factors it
// caches between rows; a step's working lists are the thread's.
class Hmm : public HmmState {
public:
    using Cfg = HmmCfg;
    using SavedRecord = HmmState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Hmm;

    Hmm() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Hmm(HmmCfg cfg);

    // Filters x with the probabilities held before the row, then learns it.
    // The first target is the exogenous value of time-varying transitions.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return HmmState::n_eff; }
    std::size_t row_width() const { return 2 * static_cast<std::size_t>(cfg->k) + 2; }
    // One row per state: its mean.
    bool coef(CoefWriter& out) const;

    // The transition matrix of the counts (k x k, row-major), used without
    // time-varying transitions.
    void transition_matrix(std::vector<double>& out) const;
    // State i's emission covariance: its co-moments with the prior ridge on
    // the diagonal (n x n, row-major).
    void state_cov(std::size_t i, std::vector<double>& out) const;

    // "p_{}" for each state, "p1_{}" for each state, "state", "loglik".
    static std::vector<std::string> output_names(std::uint64_t k);

    const HmmState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks every later row
    // relies on; refuses with StateError. The factor cache starts empty.
    static Hmm restore_record(HmmState saved);
    template <class ModelState>
    static Hmm restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Hmm(HmmState saved) : HmmState(std::move(saved)) {}

    // A row's step's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();

    void size_buffers();
    // The forward step: outputs into the scratch's, each state's log-density into
    // the scratch's `ll`; true with the posterior in its `gamma` when it can be
    // formed.
    bool filter(Scratch& ws, std::span<const double> x, std::optional<double> z) const;
    // Each state's emission log-density of x into the scratch's `ll`.
    void emissions(Scratch& ws, std::span<const double> x) const;
    // Each state's log-density from the scratch's deviations, c0 its constant:
    // under its own covariance (the held factors side by side when all are
    // held), the states' pooled covariance, or its variances alone.
    void full_emissions(Scratch& ws, double c0) const;
    void held_emissions(Scratch& ws, double c0) const;
    void shared_emissions(Scratch& ws, double c0) const;
    void diagonal_emissions(Scratch& ws, double c0) const;
    void tvtp_matrix(double z, std::vector<double>& out) const;
    std::optional<double> exogenous(std::span<const TargetEntry> y) const;
    // Decays what learning would have changed: counts and accumulators.
    void decay_only(std::span<const double> x, double f);
    // Brings back every state that had no density for the row just
    // filtered, from its deviations in the scratch.
    void bring_back_states(const Scratch& ws);
    // A state the model has forgotten (its weight below 2^-26 of the
    // heaviest's) or a clone of another (means and covariances alike to
    // within 1/64, which the online EM never moves apart), as (the state,
    // the one to split), where there is one.
    std::optional<std::pair<std::size_t, std::size_t>> state_to_split(const Scratch& ws) const;
    // Splits that state's partner in two halves across the row's direction,
    // the state taking one: as k-means splits its heaviest cluster, so that
    // k states stay in use. The two share their weight, transition counts
    // and probability.
    void split_state(Scratch& ws, std::span<const double> x);
    void seed_states();
    // Back to the states of a new model, to be seeded again.
    void unseed();
    void drop_factors() const;

    // Per state, the factor of its covariance and its log-determinant, kept
    // between rows (full covariance only) until the states change.
    struct Factor {
        solve::CholFactor chol;
        double logdet = 0.0;
        bool held = false;
    };
    mutable std::vector<Factor> factors_;
};

static_assert(LiveModel<Hmm>);
static_assert(HasCoef<Hmm> && NamesOwnOutputs<Hmm> && CountsSolveFailures<Hmm>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Hmm> {
    using type = Hmm;
};

}  // namespace tamsel
