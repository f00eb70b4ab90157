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
#include <vector>

#include "core/decay.hpp"
#include "core/gaps.hpp"
#include "core/handover.hpp"
#include "core/solve.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

namespace tamsel {

// A named subset of the features; indices are positions in the features.
struct FeatureSet {
    std::string name;
    std::vector<std::uint64_t> indices;
};

struct EwRidgeCfg {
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

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;

    // Length of the model row z and of every coefficient vector.
    std::size_t p() const { return n_features + (add_intercept ? 1 : 0); }
    std::size_t n_sets() const { return feature_sets.empty() ? 1 : feature_sets.size(); }
    // Systems per target: feature sets × ridge values, set-major.
    std::size_t systems() const { return n_sets() * ridge.size(); }
};

// The `solve_every` a configuration gets when the option is absent.
double ewridge_default_solve_every(const Decay& decay);

// One solved system, kept for the row-level error inflation.
struct System {
    std::vector<double> a;          // the factored k × k matrix, row-major
    std::vector<std::uint64_t> z;   // positions in z of the k solved coefficients
    std::vector<double> s;          // scale each column was divided by
    std::vector<double> mean;       // mean each column was centred by
    bool centred = false;           // the intercept was handled by centring
    double scale = 1.0;             // brings quadratic forms in `a` to per-unit weight
    std::uint64_t gram = 0;         // the Gram block it was built from
};

inline constexpr std::uint64_t kNoSystem = std::numeric_limits<std::uint64_t>::max();

// Per-slot support figures of the last solves.
struct Readiness {
    std::vector<double> edf;                     // per slot
    std::vector<std::vector<double>> support;    // per slot, p values
    std::vector<std::optional<System>> systems;  // per (block, system); empty unless kept
    std::vector<std::uint64_t> system_of;        // per slot, index into systems
};

// The window's snapshot of this kind.
struct RidgeMoments {
    AccSnap acc;
    std::vector<double> wsig;
    std::vector<double> sig2;
};

struct EwRidge {
    EwRidgeCfg cfg;
    Acc acc;
    std::vector<double> wsig;
    std::vector<double> sig2;
    std::optional<std::vector<std::vector<double>>> beta;  // per slot, p values
    std::optional<Acc> slow;
    double clock_since_solve = 0.0;
    std::uint32_t rows_since_solve = 0;
    std::uint64_t solve_failures = 0;
    Readiness ready;
    bool keep_factor = false;
    std::optional<Windowed<RidgeMoments>> win;

    EwRidge() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit EwRidge(EwRidgeCfg cfg);

    // Scores x with the coefficients of the last solve, then learns the row.
    // y holds one entry per target; an unusable entry is a missing value.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                      double w);
    StepResult predict(std::span<const double> x) const;
    // Solves every system of every Gram block from the current moments.
    void learn();
    // At a new session: blends the accumulator toward the slow twin by
    // `session_shrink`, then solves again when coefficients exist.
    void session_blend();

    double n_eff() const;
    bool target_weights(std::vector<double>& out) const;
    std::optional<std::vector<std::vector<double>>> coef() const { return beta; }
    std::size_t row_width() const { return cfg.n_targets * cfg.systems(); }
    // The Gram readout blocks, with the target moments when not windowed.
    struct GramReadout {
        std::vector<GramBlock> blocks;
        std::optional<TargetMoments> target_moments;
    };
    GramReadout gram() const;
    bool inflation_table(std::vector<double>& out) const;
    bool error_inflation(std::span<const double> x, std::vector<double>& out) const;
    std::vector<std::optional<double>> block_kish() const;
    std::optional<LiveAcc> window_view() const;
    void rebuild_factors();
    void enforce_window_budget(const WindowBudget& budget);

    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static EwRidge restore_record(EwRidge saved, std::uint32_t schema_version);
    template <class ModelState>
    static EwRidge restore(const State<ModelState>& state) {
        return restore_record(saved_record<SavedKind::EwRidge>(state), state.schema_version);
    }

private:
    // Held weight W and the per-target weights: the window's live weights
    // when it gives them, else the accumulator's.
    std::span<const double> held(double& total) const;
    void size_buffers();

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
        bool centred = false;
        double scale = 1.0;
        double rho = 0.0;                      // the effective ridge
    };

    // Working storage, never saved.
    Normal ne_;
    std::vector<std::vector<double>> next_;  // coefficients being solved; the old ones after
    LiveAcc view_;                           // what the window holds, at a solve
    std::vector<double> z_;
    std::vector<std::optional<solve::CholFactor>> factors_;
    mutable std::vector<double> out_;
    mutable LiveWeights live_;
};

}  // namespace tamsel
