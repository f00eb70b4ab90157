#pragma once
// The `corrchange` model: correlation-change detection between the feature
// series. The monitor runs a fluctuation test of correlation constancy over
// consecutive spans; the window compares the correlations of the older and
// the newer half of a sliding window against a given or permutation-drawn
// critical value. Each row gives the statistic, the critical value, the flag
// and the rows since the last flag.
#include <array>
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
#include "core/decay.hpp"
#include "core/ewdiag.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/num/ring.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// The test; saved by name, index in this order.
enum class CorrChangeKind : std::uint8_t {
    Monitor,  // fluctuation test over consecutive spans
    Window,   // two-sample comparison over a sliding window
};
constexpr codec::UnitEnum<2> codec_enum(CorrChangeKind) {
    return {"CorrChangeKind", wire::names::corr_change_kind};
}

// How the window test aggregates the correlation differences; saved by name,
// index in this order.
enum class ChangeNorm : std::uint8_t { L1, LInf };
constexpr codec::UnitEnum<2> codec_enum(ChangeNorm) { return {"ChangeNorm", wire::names::change_norm}; }

// How the tabulated critical value's level is adjusted for the comparisons
// over the column pairs; saved by name, index in this order.
enum class AlphaAdjust : std::uint8_t {
    Bonferroni,  // the level divided among the pairs (with `scalar`, one comparison)
    None,        // the level as given
};
constexpr codec::UnitEnum<2> codec_enum(AlphaAdjust) { return {"AlphaAdjust", wire::names::alpha_adjust}; }

struct CorrChangeCfg {
    static constexpr std::string_view codec_name = "CorrChangeCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    CorrChangeKind kind = CorrChangeKind::Monitor;
    std::uint64_t span_rows = 0;
    double alpha = 0.05;
    AlphaAdjust alpha_adjust = AlphaAdjust::Bonferroni;
    std::optional<std::uint64_t> bandwidth;
    bool scalar = false;
    Decay decay = Lam{1.0};
    std::optional<double> crit;
    std::uint64_t n_perm = 200;
    std::uint64_t permute_every = 50;
    std::uint64_t perm_block = 1;
    ChangeNorm norm = ChangeNorm::L1;
    std::uint64_t seed = 0;
    bool reset = false;

    bool operator==(const CorrChangeCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
    // The first of the rules check() tests before all others (the critical
    // value, the columns, the level): an adjustment word that names none,
    // which the spec's reader refuses, is refused after these.
    std::optional<std::string> check_level() const;
};

template <class V, codec::Self<CorrChangeCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("kind", r.kind);
    v("span_rows", r.span_rows, count);
    v("alpha", r.alpha);
    v("alpha_adjust", r.alpha_adjust);
    v("bandwidth", r.bandwidth, count);
    v("scalar", r.scalar);
    v("decay", r.decay);
    v("crit", r.crit);
    v("n_perm", r.n_perm, count);
    v("permute_every", r.permute_every, count);
    v("perm_block", r.perm_block, count);
    v("norm", r.norm);
    v("seed", r.seed);
    v("reset", r.reset);
}

// The four values of a row, in order.
inline constexpr std::array<std::string_view, 4> kCorrChangeOutputNames{"stat", "crit", "flag",
                                                                         "since_flag"};

// The SplitMix64 generator of the permutation draws: its state is one word,
// saved bare.
struct SplitMix64 {
    static constexpr std::string_view codec_newtype_name = "SplitMix64";
    std::uint64_t value = 0;

    // Advances the state and gives the next output.
    std::uint64_t next() noexcept {
        value += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = value;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// What a corrchange model saves: exactly its persisted fields.
struct CorrChangeState {
    static constexpr std::string_view codec_name = "CorrChange";
    Shared<CorrChangeCfg> cfg;
    Ring<std::vector<double>> ring;  // the span's or window's rows (one value each with `scalar`)
    EwDiag diag;                     // the standardiser of `scalar`; empty otherwise
    double n_eff = 0.0;
    std::optional<std::uint64_t> since_flag;
    std::optional<double> perm_crit;
    std::uint64_t since_perm = 0;
    SplitMix64 rng;
};

template <class V, codec::Self<CorrChangeState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    // Rows as handed on, or with `scalar` each row's finite equicorrelation.
    v("ring", r.ring, made_in(made::finite));
    v("diag", r.diag);
    v("n_eff", r.n_eff, made_in(made::weight_of_rows));
    v("since_flag", r.since_flag);
    // A drawn statistic: a sum or maximum of absolute differences.
    v("perm_crit", r.perm_crit, made_in(made::magnitudes));
    v("since_perm", r.since_perm);
    v("rng", r.rng);
}
// Its codec is compiled once, in corrchange.cpp.
void codec_outlined(std::type_identity<CorrChangeState>);

namespace corrchange {

// The (1 - a) quantile of the Kolmogorov distribution, by bisection.
double kolmogorov_quantile(double a);

}  // namespace corrchange

class CorrChange : public CorrChangeState {
public:
    using Cfg = CorrChangeCfg;
    using SavedRecord = CorrChangeState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::CorrChange;

    CorrChange() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit CorrChange(CorrChangeCfg cfg);

    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return CorrChangeState::n_eff; }
    std::size_t row_width() const { return kCorrChangeOutputNames.size(); }

    // A session change or a capped gap: the ring starts empty and the drawn
    // critical value is dropped.
    void clear_ring();
    void on_break() { clear_ring(); }

    const CorrChangeState& saved() const noexcept { return *this; }
    static CorrChange restore_record(CorrChangeState saved);
    template <class ModelState>
    static CorrChange restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit CorrChange(CorrChangeState saved) : CorrChangeState(std::move(saved)) {}

    // A step's working lists, the thread's (thread_scratch): a group keeps none.
    struct Scratch;

    // The row as the ring keeps it, into the scratch's signal; false when there is none.
    bool row_signal(Scratch& ws, std::span<const double> x) const;
    // Row i of the current sequence: a ring row, then the signal.
    std::span<const double> seq_row(const Scratch& ws, std::size_t i) const;
    // Fills the scratch's sequence with the positions of the rows to test: the
    // last `count` of the ring followed by the signal.
    void select_rows(Scratch& ws, std::size_t count) const;
    // The rows of a full window, 2 × span_rows (saturating).
    std::size_t window_rows() const;
    double window_stat(Scratch& ws) const;
    double monitor_stat(Scratch& ws) const;
    double pair_stat(Scratch& ws, std::size_t a, std::size_t b) const;
    double mean_change_stat(Scratch& ws) const;
    // The correlation of columns a and b over `rows` rows of the sequence from `start`.
    double pearson(const Scratch& ws, std::size_t start, std::size_t rows, std::size_t a, std::size_t b) const;
    double long_run_variance(std::span<const double> v) const;
    double tabulated_crit() const;
    void draw_perm_crit(Scratch& ws);

    mutable InlineList<double> out_;
};

static_assert(LiveModel<CorrChange>);
static_assert(ForgetsOnBreak<CorrChange>);

template <>
struct kinds::ModelOf<kinds::SavedKind::CorrChange> {
    using type = CorrChange;
};

}  // namespace tamsel
