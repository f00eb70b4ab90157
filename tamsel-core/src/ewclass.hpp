#pragma once
// The `ew_class` model: an exponentially weighted Gaussian classifier. Per
// class it keeps a co-moment accumulator of the rows labelled with it, and
// scores a row by the posterior probability of every class: priors from the
// classes' held weights, Gaussian likelihoods from their means and their
// covariances (full per class, pooled, or diagonal), each regularised by a
// precision prior. Optionally over a time window.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/covariance.hpp"
#include "core/decay.hpp"
#include "core/ewcov.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/moments.hpp"
#include "core/solve.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

struct EwClassCfg {
    static constexpr std::string_view codec_name = "EwClassCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t n_classes = 0;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    double min_periods = 0.0;  // held weight before any row is scored
    Covariance covariance = Covariance::Full;
    double precision_prior = 0.0;  // ridge added to every class covariance
    std::optional<double> window;
    std::optional<std::uint64_t> window_every;

    // The first rule the configuration breaks, as its message; the window's
    // own rules come after the others.
    bool operator==(const EwClassCfg&) const = default;

    std::optional<std::string> check() const;
};

template <class V, codec::Self<EwClassCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, codec::derived_from("features"));
    v("n_classes", r.n_classes, codec::derived_from("classes"));
    v("decay", r.decay);
    v("min_periods", r.min_periods);
    v("covariance", r.covariance);
    v("precision_prior", r.precision_prior);
    v("window", r.window, defaulted, omit_none);
    v("window_every", r.window_every, defaulted, omit_none);
}

// What the window's snapshots are taken of: the held weight and the class
// accumulators.
struct ClassTotal {
    static constexpr std::string_view codec_name = "ClassTotal";
    double n_eff = 0.0;
    std::vector<EwCov> classes;
};

template <class V, codec::Self<ClassTotal> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_eff", r.n_eff, made_in(made::weight_of_rows));
    v("classes", r.classes, made_in(made::comoments_of_rows));
}

// The window's snapshot of this kind.
struct ClassMoments {
    static constexpr std::string_view codec_name = "ClassMoments";
    using total_type = ClassTotal;
    double n_eff = 0.0;
    std::vector<Moments> classes;
};

template <class V, codec::Self<ClassMoments> R>
void fields(V& v, R& r) {
    v("n_eff", r.n_eff, codec::made_in(made::weight_of_rows));
    v("classes", r.classes);
}

// Heap estimate of a snapshot, as the window's budget counts it.
std::uint64_t snapshot_bytes(const ClassMoments& s);

// What an ew_class model saves: exactly its persisted fields.
struct EwClassState {
    static constexpr std::string_view codec_name = "EwClass";
    Shared<EwClassCfg> cfg;
    std::vector<EwCov> classes;  // per class, the rows labelled with it
    double n_eff = 0.0;          // decayed weight of every usable row, labelled or not
    std::uint64_t solve_failures = 0;  // learned rows whose scoring met a failed factorisation
    Boxed<Windowed<ClassMoments>> win;  // boxed: most models keep no window
    // What the window subtracts its snapshots from once a row that dwarfed
    // the classes has left it: the rows since then. The classes go on
    // learning every row, as their means are the model's over all history.
    Boxed<ClassTotal> window_total;
};

template <class V, codec::Self<EwClassState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("classes", r.classes, made_in(made::comoments_of_rows));
    v("n_eff", r.n_eff, made_in(made::weight_of_rows));
    v("solve_failures", r.solve_failures);
    v("win", r.win, defaulted, omit_none, setting_presence);
    v("window_total", r.window_total, defaulted, omit_none);
}
// Its codec is compiled once, in ewclass.cpp.
void codec_outlined(std::type_identity<EwClassState>);

class EwClass : public EwClassState {
public:
    using Cfg = EwClassCfg;
    using SavedRecord = EwClassState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::EwClass;

    EwClass() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit EwClass(EwClassCfg cfg);

    // Scores x, then learns it into the class its label names (the first
    // target entry: the class index), every other class only decaying.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt,
                      double w);
    // Scores x: the most probable class, then each class's probability.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    // The live weight: the held weight, less the window's oldest snapshot
    // decayed (the saved record's `n_eff` is reached as EwClassState::n_eff).
    double n_eff() const;
    // Per class, its means, or NaN for a class that holds no weight.
    bool coef(CoefWriter& out) const;
    std::size_t row_width() const { return cfg->n_classes + 1; }
    void enforce_window_budget(const WindowBudget& budget);
    const WindowAccount& window_account() const noexcept {
        return win_account_ ? *win_account_ : kNoWindowAccount;
    }

    const EwClassState& saved() const noexcept { return *this; }
    static EwClass restore_record(EwClassState saved);
    template <class ModelState>
    static EwClass restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit EwClass(EwClassState saved) : EwClassState(std::move(saved)) {}

    // A class's factor as the full structure caches it between rows.
    struct CachedFactor {
        enum class Held : std::uint8_t { Empty, Failed, Factor };
        Held held = Held::Empty;
        solve::CholFactor factor;
        double logdet = 0.0;
    };

    void size_buffers();
    void empty_cache();
    // A row's step's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();
    // The scores of x into the scratch's; true when a factorisation failed. The cache
    // is used and filled when given.
    bool score(Scratch& ws, std::span<const double> x, std::vector<CachedFactor>* cache) const;
    // Each class's log score into the scratch's `logp`: under its own covariance,
    // its variances alone, or the classes' pooled covariance. False when a
    // factorisation failed.
    bool full_scores(Scratch& ws, std::span<const double> x, const std::vector<EwCov>& live, double total,
                     std::vector<CachedFactor>* cache) const;
    void diagonal_scores(Scratch& ws, std::span<const double> x, const std::vector<EwCov>& live,
                         double total) const;
    bool shared_scores(Scratch& ws, std::span<const double> x, const std::vector<EwCov>& live,
                       double total) const;
    // The held weight and the classes the window subtracts its snapshots
    // from: its own total once it has one, else the model's.
    double window_n_eff() const noexcept { return window_total ? window_total->n_eff : EwClassState::n_eff; }
    const std::vector<EwCov>& window_classes() const noexcept {
        return window_total ? window_total->classes : classes;
    }
    // The accumulators the scores read: the classes, or what the window
    // holds of them (in `ws`); none when the row is not to be scored.
    const std::vector<EwCov>* live_classes(Scratch& ws) const;
    // The row learned into one total: the labelled class (none: classes.size())
    // takes it, every other class decays.
    static void learn(std::vector<EwCov>& into, double& n_eff, std::size_t label, std::span<const double> x, double a,
                      double w, bool weighted, Scratch& ws, std::vector<CachedFactor>* cache);
    // A younger total for the window, from the next row learned on; once
    // the window holds only its rows it becomes the window's own.
    void restart_window();
    void adopt(ClassTotal&& younger);
    // The prior's scales follow the rows' weights and decays over the whole
    // history, which the classes hold: the window's totals take theirs, so
    // that its classes are regularised as the classes are.
    void take_prior_scales(std::vector<EwCov>& into) const;
    // Factors Σ into f; false when it cannot be factored.
    bool factor(const std::vector<double>& sigma, CachedFactor& f) const;

    // Working storage, never saved, that a group keeps: its classes'
    // factors from one row to the next.
    std::vector<CachedFactor> cache_;
    Boxed<WindowAccount> win_account_;  // made only with a window
};

static_assert(LiveModel<EwClass>);
static_assert(HasCoef<EwClass> && HasWindow<EwClass> && CountsSolveFailures<EwClass>);

template <>
struct kinds::ModelOf<kinds::SavedKind::EwClass> {
    using type = EwClass;
};

}  // namespace tamsel
