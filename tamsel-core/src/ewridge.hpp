#pragma once
// The `ew_ridge` model: exponentially weighted ridge regression of every
// target on the features, over a grid of systems (every ridge value crossed
// with every named feature set). Rows live only as decayed moments in a Gram
// accumulator; coefficients are solved from them on a cadence.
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
#include "core/decay.hpp"
#include "core/gaps.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/solve.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

namespace tamsel {

// A named subset of the features: (name, positions in the features); saved
// as a two-element list.
using FeatureSet = std::pair<std::string, std::vector<std::uint64_t>>;

struct EwRidgeCfg {
    static constexpr std::string_view codec_name = "EwRidgeCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    std::vector<double> ridge = {1e-6};
    std::vector<FeatureSet> feature_sets;
    bool standardize = false;
    bool ridge_decay = false;
    std::optional<std::vector<std::vector<double>>> coef_prior;  // per target, p values
    std::optional<double> session_shrink;
    std::optional<double> long_halflife;
    double min_periods = 0.0;
    double solve_every = 0.0;
    std::uint32_t max_rows_between_solves = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t gram_block_rows = 0;
    TargetGaps target_gaps = TargetGaps::OwnRows;
    std::optional<double> window;
    std::optional<std::uint64_t> window_every;

    bool operator==(const EwRidgeCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;

    // Length of the model row z and of every coefficient vector.
    std::size_t p() const { return n_features + (add_intercept ? 1 : 0); }
    std::size_t n_sets() const { return feature_sets.empty() ? 1 : feature_sets.size(); }
    // Systems per target: feature sets × ridge values, set-major.
    std::size_t systems() const { return n_sets() * ridge.size(); }
};

template <class V, codec::Self<EwRidgeCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, codec::derived_from("features"));
    v("n_targets", r.n_targets, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("ridge", r.ridge);
    v("feature_sets", r.feature_sets);
    v("standardize", r.standardize);
    v("ridge_decay", r.ridge_decay);
    v("coef_prior", r.coef_prior, defaulted);
    v("session_shrink", r.session_shrink, defaulted);
    v("long_halflife", r.long_halflife, defaulted);
    v("min_periods", r.min_periods);
    v("solve_every", r.solve_every);
    v("max_rows_between_solves", r.max_rows_between_solves);
    v("gram_block_rows", r.gram_block_rows, defaulted);
    v("target_gaps", r.target_gaps, defaulted);
    v("window", r.window, defaulted, omit_none);
    v("window_every", r.window_every, defaulted, omit_none);
}

// The `solve_every` a configuration gets when the option is absent.
double ewridge_default_solve_every(const Decay& decay);

// One solved system, kept for the row-level error inflation.
struct System {
    static constexpr std::string_view codec_name = "System";
    std::vector<double> a;          // the factored k × k matrix, row-major
    std::vector<std::uint64_t> z;   // positions in z of the k solved coefficients
    std::vector<double> s;          // scale each column was divided by
    std::vector<double> mean;       // mean each column was centred by
    bool centred = false;           // the intercept was handled by centring
    double scale = 1.0;             // brings quadratic forms in `a` to per-unit weight
    std::uint64_t gram = 0;         // the Gram block it was built from
};

// The normal equations are kept as the moments made them: under ridge_decay a
// weight times a second moment can overflow to inf, and a 1 × 1 system still
// factors. Only the row's error inflation reads them, through a factor made
// anew on restore, which such a matrix fails or reads as no inflation.
template <class V, codec::Self<System> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("a", r.a, made_in(made::any_number));
    v("z", r.z, codec::count);
    v("s", r.s, made_in(made::positive));
    v("mean", r.mean, made_in(made::finite));
    v("centred", r.centred);
    v("scale", r.scale, made_in(made::system_scale));
    v("gram", r.gram, codec::count);
}

inline constexpr std::uint64_t kNoSystem = std::numeric_limits<std::uint64_t>::max();

// Per-slot support figures of the last solves.
struct Readiness {
    static constexpr std::string_view codec_name = "Readiness";
    InlineList<double> edf;                      // per slot
    std::vector<std::vector<double>> support;    // per slot, p values
    std::vector<std::optional<System>> systems;  // per (block, system); empty unless kept
    InlineList<std::uint64_t> system_of;         // per slot, index into systems
};

// A slot's figures are NaN until its first solve, and the intercept's support
// NaN for good.
template <class V, codec::Self<Readiness> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("edf", r.edf, tagged, defaulted, made_in(made::dof_or_nan));
    v("support", r.support, tagged, defaulted, made_in(made::support_or_nan));
    v("systems", r.systems);
    v("system_of", r.system_of);
}

// The window's snapshot of this kind.
struct RidgeMoments {
    static constexpr std::string_view codec_name = "RidgeMoments";
    using total_type = Acc;  // what `acc` is a snapshot of
    AccSnap acc;
    std::vector<double> wsig;
    std::vector<double> sig2;
};

template <class V, codec::Self<RidgeMoments> R>
void fields(V& v, R& r) {
    v("acc", r.acc);
    v("wsig", r.wsig, codec::made_in(made::weight_of_rows));
    v("sig2", r.sig2, codec::made_in(made::squares));
}

// Heap estimate of a snapshot, as the window's budget counts it.
std::uint64_t snapshot_bytes(const RidgeMoments& s);

// What an ew_ridge model saves: exactly its persisted fields.
struct EwRidgeState {
    static constexpr std::string_view codec_name = "EwRidge";
    Shared<EwRidgeCfg> cfg;
    Acc acc;
    InlineList<double> wsig;
    InlineList<double> sig2;
    std::optional<std::vector<std::vector<double>>> beta;  // per slot, p values
    Boxed<Acc> slow;  // the slow twin, only with session_shrink
    double clock_since_solve = 0.0;
    std::uint32_t rows_since_solve = 0;
    std::uint64_t solve_failures = 0;
    Readiness ready;
    bool keep_factor = false;
    Boxed<Windowed<RidgeMoments>> win;  // boxed: most models keep no window
};

template <class V, codec::Self<EwRidgeState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    // A Gram block weighs what its rows weigh.
    v("acc", r.acc, made_in([&r](const Acc& a) {
          return made::gram_weights_apart(a, r.cfg->target_gaps == TargetGaps::Pairwise);
      }));
    v("wsig", r.wsig, made_in(made::weight_of_rows));
    v("sig2", r.sig2, made_in(made::squares));
    // A solve's coefficients as the moments gave them: NaN where a window
    // holds no weight for a target, and what extreme moments solve to. Only
    // scoring reads them, and the next solve writes them anew.
    v("beta", r.beta, made_in(made::any_number));
    v("slow", r.slow, defaulted, setting_presence, made_in([&r](const Boxed<Acc>& a) {
          return a ? made::gram_weights_apart(*a, r.cfg->target_gaps == TargetGaps::Pairwise) : std::nullopt;
      }));
    v("clock_since_solve", r.clock_since_solve, made_in(made::clock_of_rows));
    v("rows_since_solve", r.rows_since_solve);
    v("solve_failures", r.solve_failures);
    v("ready", r.ready, defaulted);
    v("keep_factor", r.keep_factor, defaulted, spec_option("emit_error_inflation"));
    v("win", r.win, defaulted, omit_none, setting_presence);
}
// Its codec is compiled once, in ewridge.cpp.
void codec_outlined(std::type_identity<EwRidgeState>);

// The live model: its saved record, and beside it the working storage that
// is rebuilt after a restore.
class EwRidge : public EwRidgeState {
public:
    using Cfg = EwRidgeCfg;
    using SavedRecord = EwRidgeState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::EwRidge;

    EwRidge() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit EwRidge(EwRidgeCfg cfg);

    // Scores x with the coefficients of the last solve, then learns the row.
    // y holds one entry per target; an unusable entry is a missing value.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                      double w);
    // Scores x; the targets and the elapsed time play no part.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;
    // Solves every system of every Gram block from the current moments.
    void learn();
    // At a new session: blends the accumulator toward the slow twin by
    // `session_shrink`, then solves again when coefficients exist.
    void session_blend();

    double n_eff() const;
    bool target_weights(std::vector<double>& out) const;
    bool coef(CoefWriter& out) const { return out.add_rows(beta); }
    std::size_t row_width() const { return cfg->n_targets * cfg->systems(); }
    // The Gram readout blocks, with the target moments when not windowed.
    using GramReadout = AccGram;
    GramReadout gram() const;
    bool inflation_table(std::vector<double>& out) const;
    bool error_inflation(std::span<const double> x, std::vector<double>& out) const;
    // The support figures of the last solves, one list per slot; empty until
    // every slot has one.
    std::span<const std::vector<double>> coef_support() const {
        if (ready.support.size() != row_width()) return {};
        return ready.support;
    }
    std::vector<std::optional<double>> block_kish() const;
    std::optional<LiveAcc> window_view() const;
    void rebuild_factors();
    void enforce_window_budget(const WindowBudget& budget);
    const WindowAccount& window_account() const noexcept {
        return win_account_ ? *win_account_ : kNoWindowAccount;
    }

    const EwRidgeState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static EwRidge restore_record(EwRidgeState saved, std::uint32_t schema_version);
    template <class ModelState>
    static EwRidge restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state), state.schema_version);
    }

private:
    explicit EwRidge(EwRidgeState saved) : EwRidgeState(std::move(saved)) {}

    // Held weight W and the per-target weights: the window's live weights
    // when it gives them, else the accumulator's.
    std::span<const double> held(double& total) const;
    void size_buffers();
    void block_kish_into(std::vector<std::optional<double>>& out) const;

    // One system's normal equations as a solve builds them, reused.
    struct Normal {
        std::vector<std::uint64_t> positions;  // the system's positions in z
        std::vector<std::uint64_t> z;          // the retained ones
        std::vector<double> s;                 // their scales
        std::vector<double> mean;              // their centring means
        std::vector<double> a;                 // k × k
        std::vector<double> rhs;               // one k-vector per target of the block
        std::vector<double> support;           // p figures of one slot
        std::vector<std::uint64_t> targets;    // the block's targets
        std::vector<std::vector<double>> raw;  // their raw cross moments; only ever grows
        solve::CholFactor factor;              // of a
        std::vector<double> inv;               // the diagonal of a's inverse
        std::vector<double> scratch;           // the inverse being formed
        // The coefficients being solved, which the model takes over; its old
        // ones after, as the next solve's storage. The thread's, not each
        // group's: a group keeps one set.
        std::vector<std::vector<double>> next;
        bool centred = false;
        double scale = 1.0;
        double rho = 0.0;                      // the effective ridge
    };

    // A row's step's, a solve's and a reading's working lists: the thread's
    // (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();

    // The steps of a solve: fresh coefficient and readiness lists; one
    // system's normal equations; their factorisation and solution; the
    // solution written into its slots; the lists taken over.
    void learn(Scratch& w);
    // The window's younger total becomes the accumulator.
    void adopt(Acc&& younger);
    void start_solve(Normal& ne);
    void build_system(Normal& ne, const EwCov& g, const Cross& cross, double lambda) const;
    static bool solve_system(Normal& ne);
    void record_system(Normal& ne, std::size_t block, std::size_t system, const EwCov& g,
                       const Cross& cross);
    void finish_solve(Normal& ne, const LiveAcc* view, std::uint64_t failures);

    // Working storage, never saved: the model's own here; a step's, a solve's
    // and a reading's are the thread's `Scratch`. Vectors keep their capacity, so
    // once a thread has met a model's shapes nothing of it allocates.
    std::vector<std::optional<solve::CholFactor>> factors_;  // the kept systems' factors
    Boxed<WindowAccount> win_account_;  // made only with a window
    mutable InlineList<double> out_;
    mutable LiveWeights live_;
};

static_assert(LiveModel<EwRidge>);
static_assert(HasCoef<EwRidge> && HasTargetWeights<EwRidge> && HasGram<EwRidge> && HasWindow<EwRidge> &&
              BlendsSessions<EwRidge> && HasErrorInflation<EwRidge> && HasCoefSupport<EwRidge> &&
              CountsSolveFailures<EwRidge>);

template <>
struct kinds::ModelOf<kinds::SavedKind::EwRidge> {
    using type = EwRidge;
};

}  // namespace tamsel
