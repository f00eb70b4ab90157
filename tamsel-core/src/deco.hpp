#pragma once
// The `deco` model: dynamic block equicorrelation. The features are
// standardised column by column and grouped in blocks; one correlation is
// shared by every pair of columns inside a block and one by every pair across
// two blocks. Each row gives its own observed equicorrelations; the model's
// correlations follow them as a decayed average or through a linear recursion
// toward that average, and each row is scored by its Gaussian log-likelihood
// under the block-equicorrelation correlation matrix.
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
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// How the correlations follow the rows' observed equicorrelations; saved by
// name, index in this order.
enum class DecoDynamics : std::uint8_t {
    Ew,      // the exponentially weighted average itself
    Linear,  // a linear recursion toward that average
};
constexpr codec::UnitEnum<2> codec_enum(DecoDynamics) { return {"DecoDynamics", wire::names::deco_dynamics}; }

// A block's columns as feature positions.
using DecoBlocks = std::vector<std::vector<std::uint64_t>>;

struct DecoCfg {
    static constexpr std::string_view codec_name = "DecoCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    Decay decay = Lam{1.0};
    DecoDynamics dynamics = DecoDynamics::Ew;
    std::optional<double> alpha;
    std::optional<double> beta;
    // Each block's columns as feature positions; empty: one block of all.
    DecoBlocks blocks;
    double min_periods = 3.0;

    // The blocks the model keeps: the configured ones, or one block of every
    // column.
    DecoBlocks block_map() const;
    bool operator==(const DecoCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
};

template <class V, codec::Self<DecoCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("decay", r.decay);
    v("dynamics", r.dynamics);
    v("alpha", r.alpha);
    v("beta", r.beta);
    v("blocks", r.blocks, count);
    v("min_periods", r.min_periods);
}

// The names of a row's values for the given block names: with none, "u",
// "rho", "logl"; otherwise "u_{}" per block, "u_{}_{}" per block pair a < b
// (a outer), the same two groups with "rho", then "logl".
std::vector<std::string> deco_output_names(std::span<const std::string> block_names);

// What a deco model saves: exactly its persisted fields. The correlation
// lists hold one value per block, then one per block pair a < b, row by row.
struct DecoState {
    static constexpr std::string_view codec_name = "Deco";
    Shared<DecoCfg> cfg;
    EwDiag diag;
    DecoBlocks blocks;               // the effective blocks
    InlineList<double> rho;          // the current correlations; NaN until learned
    InlineList<double> rho_bar;      // the average of the observed values; NaN until learned
    double rho_w = 0.0;              // the decayed weight averaged into rho_bar
    InlineList<double> rho_bar_lo;   // low parts of rho_bar
};

template <class V, codec::Self<DecoState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("diag", r.diag);
    v("blocks", r.blocks);
    v("rho", r.rho, made_in(made::finite_or_nan));
    v("rho_bar", r.rho_bar, made_in(made::finite_or_nan));
    v("rho_w", r.rho_w, made_in(made::weight_of_rows));
    v("rho_bar_lo", r.rho_bar_lo, defaulted, made_in(made::finite));
}
// Its codec is compiled once, in deco.cpp.
void codec_outlined(std::type_identity<DecoState>);

// The live model: its saved record, and beside it the row's outputs; a
// step's working lists are the thread's.
class Deco : public DecoState {
public:
    using Cfg = DecoCfg;
    using SavedRecord = DecoState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Deco;

    Deco() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Deco(DecoCfg cfg);

    // Scores x with the state before the row, then learns it; the model
    // learns from the features alone and takes no targets.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores x; changes nothing.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    // The scaler's total weight.
    double n_eff() const { return diag.w_sum; }
    std::size_t row_width() const;
    // One row: the current correlations.
    bool coef(CoefWriter& out) const {
        out.add(rho);
        return true;
    }

    const DecoState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks every later row
    // relies on; refuses with StateError.
    static Deco restore_record(DecoState saved);
    template <class ModelState>
    static Deco restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Deco(DecoState saved) : DecoState(std::move(saved)) {}

    std::size_t n_pairs() const noexcept { return rho.size(); }
    void size_buffers();
    // A row's step's working lists: the thread's (thread_scratch.hpp).
    struct Scratch;
    static Scratch& scratch();
    // The row standardised by the scaler before it learns the row, and each
    // block's sum and sum of squares; false when some value is not finite.
    bool block_sums(Scratch& ws, std::span<const double> x) const;
    // The observed equicorrelations of the sums into the scratch's `u`.
    void pair_observations(Scratch& ws) const;
    // The row's log-likelihood under the current correlations.
    double log_likelihood(Scratch& ws) const;

    mutable InlineList<double> out_;
};

static_assert(LiveModel<Deco>);
static_assert(HasCoef<Deco>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Deco> {
    using type = Deco;
};

}  // namespace tamsel
