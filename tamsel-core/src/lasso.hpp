#pragma once
// The `lasso` model: exponentially weighted elastic-net regression of every
// target on the features, solved by coordinate descent along a whole path of
// penalties at once, with a per-target choice of the penalty that has
// predicted best out of sample so far. Rows live only as decayed moments in
// the Gram accumulator shared with `ew_ridge`.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

namespace tamsel {

struct LassoCfg {
    static constexpr std::string_view codec_name = "LassoCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_targets = 0;
    bool add_intercept = false;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    std::vector<double> lasso_path;  // the penalties, largest first
    double l1_ratio = 1.0;           // share of the penalty that is L1
    std::optional<double> select_halflife;
    double min_periods = 0.0;
    double solve_every = 0.0;
    std::uint32_t max_rows_between_solves = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max_cd_iters = 100;
    double cd_tol = 1e-10;
    TargetGaps target_gaps = TargetGaps::OwnRows;
    std::optional<double> window;
    std::optional<std::uint64_t> window_every;

    // The first rule the configuration breaks, as its message; the window's
    // own rules come after the others.
    bool operator==(const LassoCfg&) const = default;

    std::optional<std::string> check() const;
    // The rule on the sweeps a solve may run for each target.
    std::optional<std::string> check_sweeps() const;

    // Length of the model row and of every coefficient vector.
    std::size_t k() const { return n_features + (add_intercept ? 1 : 0); }
    std::size_t penalties() const { return lasso_path.size(); }
};

template <class V, codec::Self<LassoCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, codec::derived_from("features"));
    v("n_targets", r.n_targets, codec::derived_from("targets"));
    v("add_intercept", r.add_intercept);
    v("decay", r.decay);
    v("lasso_path", r.lasso_path);
    v("l1_ratio", r.l1_ratio);
    v("select_halflife", r.select_halflife);
    v("min_periods", r.min_periods);
    v("solve_every", r.solve_every);
    v("max_rows_between_solves", r.max_rows_between_solves);
    v("max_cd_iters", r.max_cd_iters);
    v("cd_tol", r.cd_tol);
    v("target_gaps", r.target_gaps, defaulted);
    v("window", r.window, defaulted, omit_none);
    v("window_every", r.window_every, defaulted, omit_none);
}

// What the window's snapshots are taken of: the accumulator and the
// selection statistics.
struct LassoTotal {
    static constexpr std::string_view codec_name = "LassoTotal";
    Acc acc;
    std::vector<double> sel_w;                 // per target
    std::vector<std::vector<double>> sel_err;  // per target, per penalty
};

template <class V, codec::Self<LassoTotal> R>
void fields(V& v, R& r) {
    v("acc", r.acc);
    v("sel_w", r.sel_w, codec::made_in(made::weight_of_rows));
    v("sel_err", r.sel_err, codec::made_in(made::squares));
}

// The window's snapshot of this kind.
struct LassoMoments {
    static constexpr std::string_view codec_name = "LassoMoments";
    using total_type = LassoTotal;
    AccSnap acc;
    std::vector<double> sel_w;                 // decayed to the snapshot's row
    std::vector<std::vector<double>> sel_err;  // per target, one per penalty
};

template <class V, codec::Self<LassoMoments> R>
void fields(V& v, R& r) {
    v("acc", r.acc);
    v("sel_w", r.sel_w, codec::made_in(made::weight_of_rows));
    v("sel_err", r.sel_err, codec::made_in(made::squares));
}

// Heap estimate of a snapshot, as the window's budget counts it.
std::uint64_t snapshot_bytes(const LassoMoments& s);

// What a lasso model saves: exactly its persisted fields.
struct LassoState {
    static constexpr std::string_view codec_name = "Lasso";
    Shared<LassoCfg> cfg;
    Acc acc;
    // beta[t][p]: target t at penalty lasso_path[p], the intercept first.
    std::optional<std::vector<std::vector<std::vector<double>>>> beta;
    std::vector<std::vector<double>> sel_err;  // per target, per penalty
    InlineList<double> sel_w;                  // per target
    InlineList<std::uint64_t> sel_idx;         // per target, the selected penalty
    double clock_since_solve = 0.0;
    std::uint32_t rows_since_solve = 0;
    std::uint64_t solve_failures = 0;  // descent runs that did not converge
    Boxed<Windowed<LassoMoments>> win;  // boxed: most models keep no window
};

template <class V, codec::Self<LassoState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    // A Gram block weighs what its rows weigh.
    v("acc", r.acc, made_in([&r](const Acc& a) {
          return made::gram_weights_apart(a, r.cfg->target_gaps == TargetGaps::Pairwise);
      }));
    // A solve's coefficients as the moments gave them: NaN where a window
    // holds no weight for a target, and what extreme moments descend to.
    // Scoring reads them, and the next solve starts only from finite ones.
    v("beta", r.beta, made_in(made::any_number));
    v("sel_err", r.sel_err, made_in(made::squares));
    v("sel_w", r.sel_w, made_in(made::weight_of_rows));
    v("sel_idx", r.sel_idx);
    v("clock_since_solve", r.clock_since_solve, made_in(made::clock_of_rows));
    v("rows_since_solve", r.rows_since_solve);
    v("solve_failures", r.solve_failures);
    v("win", r.win, defaulted, omit_none, setting_presence);
}
// Its codec is compiled once, in lasso.cpp.
void codec_outlined(std::type_identity<LassoState>);

// The live model: its saved record, and beside it the working storage that
// is rebuilt after a restore.
class Lasso : public LassoState {
public:
    using Cfg = LassoCfg;
    using SavedRecord = LassoState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Lasso;

    Lasso() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Lasso(LassoCfg cfg);

    // Scores x with the coefficients of the last solve, updates the
    // selection, learns the row and solves when the cadence says so.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                      double w);
    // Scores x; the targets and the elapsed time play no part.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;
    // Every coefficient of every target and penalty from the current moments.
    void solve();

    double n_eff() const;
    bool target_weights(std::vector<double>& out) const;
    // One vector per (target, penalty), target-major.
    bool coef(CoefWriter& out) const;
    std::size_t row_width() const { return cfg->n_targets * cfg->penalties(); }
    AccGram gram() const;
    void enforce_window_budget(const WindowBudget& budget);
    const WindowAccount& window_account() const noexcept {
        return win_account_ ? *win_account_ : kNoWindowAccount;
    }

    const LassoState& saved() const noexcept { return *this; }
    static Lasso restore_record(LassoState saved, std::uint32_t schema_version);
    template <class ModelState>
    static Lasso restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state), state.schema_version);
    }

private:
    explicit Lasso(LassoState saved) : LassoState(std::move(saved)) {}

    // A solve's standardised problem.
    struct Standardised {
        std::vector<double> s;    // per feature, its scale
        std::vector<double> r;    // n × n, the standardised Gram
        std::vector<double> q;    // per feature, a target's standardised cross-moments
        std::vector<double> mu;   // per feature, a target's means for the intercept
        std::vector<double> g;    // per feature, the standardised coefficients
        std::vector<std::uint64_t> targets;
    };

    // A row's step's and a solve's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();

    void size_buffers();
    void solve(Scratch& ws);
    // Held weight W and the per-target weights: the window's live weights
    // when it gives them, else the accumulator's.
    std::span<const double> held(double& total) const;
    // The factor that decays the selection statistics over dt.
    double selection_factor(double dt) const;
    void select(Scratch& ws, std::size_t t);
    // The row's squared errors at each penalty, `pred` the row's scores,
    // learned into one total's selection statistics; `s` their decay. True,
    // where `asked`, if a squared error dwarfs the mean the total held.
    bool learn_errors(std::span<double> w_sel, std::vector<std::vector<double>>& err, std::span<const TargetEntry> y,
                      double w, double s, std::size_t t, bool asked) const;
    // The window's younger total becomes the model's.
    void adopt(LassoTotal&& younger);
    // The descent of one target along the path from its warm start, on the
    // block's standardised Gram and the target's cross vector; the slopes
    // go into `out`, one vector per penalty. Gives the runs that did not
    // converge.
    std::uint64_t descend(Standardised& sd, std::size_t t, std::vector<std::vector<double>>& out);

    // The rest of the working storage, never saved.
    Boxed<LiveAcc> view_;  // what the window holds; made only with a window
    Boxed<WindowAccount> win_account_;  // made only with a window
    mutable InlineList<double> out_;
    mutable InlineList<double> lam_;
    mutable LiveWeights live_;
};

static_assert(LiveModel<Lasso>);
static_assert(HasCoef<Lasso> && HasTargetWeights<Lasso> && HasGram<Lasso> && HasWindow<Lasso> &&
              CountsSolveFailures<Lasso>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Lasso> {
    using type = Lasso;
};

}  // namespace tamsel
