#pragma once
// The `rcov` model: the realised covariance of a block of returns. Each
// learned row is one vector of returns and the block is the group, from its
// first row to its close; per row the model only accumulates, and the
// estimate (plain, multivariate realised kernel or pre-averaged) is made
// once, when the group closes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/num/ring.hpp"
#include "core/rcov_row.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/strided_rv.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// The estimator; saved by name, index in this order.
enum class RcovKind : std::uint8_t {
    Plain,   // the sum of the returns' outer products
    Kernel,  // the multivariate realised kernel
    Preavg,  // the pre-averaged realised covariance
};
constexpr codec::UnitEnum<3> codec_enum(RcovKind) { return {"RcovKind", wire::names::rcov_kind}; }

// The kernel's weight function; saved by name. Parzen alone is offered: the
// Bartlett kernel is not consistent for this estimator, and Parzen beats
// the quadratic spectral on efficiency.
enum class RcovKernel : std::uint8_t { Parzen };
constexpr codec::UnitEnum<1> codec_enum(RcovKernel) { return {"RcovKernel", wire::names::rcov_kernel}; }

struct RcovCfg {
    static constexpr std::string_view codec_name = "RcovCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    RcovKind kind = RcovKind::Kernel;
    RcovKernel kernel = RcovKernel::Parzen;
    std::optional<std::uint64_t> bandwidth;  // none: automatic
    std::uint64_t jitter = 2;                // returns averaged into each jittered end
    double theta = 1.0;
    bool psd = true;
    std::optional<std::uint64_t> block_rows;
    std::optional<std::uint64_t> max_bandwidth;
    std::optional<std::uint64_t> preavg_rows;
    std::uint64_t noise_stride = 1;
    std::uint64_t iv_stride = 20;

    bool operator==(const RcovCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
    // How many lags the kernel keeps.
    std::uint64_t lag_capacity() const;
    // The pre-averaging window, none when it cannot be fixed yet.
    std::optional<std::uint64_t> preavg_window() const;
};

template <class V, codec::Self<RcovCfg> R>
void fields(V& v, R& r) {
    v("n_features", r.n_features, codec::derived_from("features"));
    v("kind", r.kind);
    v("kernel", r.kernel);
    v("bandwidth", r.bandwidth);
    v("jitter", r.jitter);
    v("theta", r.theta);
    v("psd", r.psd);
    v("block_rows", r.block_rows);
    v("max_bandwidth", r.max_bandwidth);
    v("preavg_rows", r.preavg_rows);
    v("noise_stride", r.noise_stride);
    v("iv_stride", r.iv_stride);
}

using ReturnRing = Ring<std::vector<double>>;

// What an rcov model saves: exactly its persisted fields. Matrices are d × d
// row-major; the lag sums hold one such block per lag 0 ... L.
struct RcovState {
    static constexpr std::string_view codec_name = "Rcov";
    Shared<RcovCfg> cfg;
    std::uint64_t n = 0;       // returns learned in this block
    double w_sum = 0.0;        // the same count as a float
    std::vector<double> raw;   // Σ x xᵀ
    std::vector<std::vector<double>> head;  // kernel: the run's first returns, at most m
    ReturnRing tail;           // kernel: latest returns not yet in the lag sums, at most m
    ReturnRing fin;            // kernel: latest returns in the lag sums, at most L
    std::vector<double> gamma; // kernel: Γ_h[i][j] = Σ_t y_t[i] y_(t−h)[j]
    std::uint64_t emitted = 0; // kernel: returns added to the lag sums
    ReturnRing pre_ring;       // preavg: the window's latest returns
    std::vector<double> pre_sum;  // preavg: Σ Ȳ Ȳᵀ
    std::uint64_t pre_count = 0;  // preavg: pre-averaged returns
    StridedRv dense;           // stride noise_stride
    StridedRv sparse;          // stride iv_stride
};

template <class V, codec::Self<RcovState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("n", r.n);
    v("w_sum", r.w_sum, made_in(made::rows_counted));
    v("raw", r.raw, made_in(made::finite));
    v("head", r.head, made_in(made::usable));
    v("tail", r.tail, made_in(made::usable));
    // Jittered ends, weighted sums of up to `jitter` returns: past the rows' bound.
    v("fin", r.fin, made_in(made::finite));
    v("gamma", r.gamma, made_in(made::finite));
    v("emitted", r.emitted);
    v("pre_ring", r.pre_ring, made_in(made::usable));
    v("pre_sum", r.pre_sum, made_in(made::finite));
    v("pre_count", r.pre_count);
    v("dense", r.dense);
    v("sparse", r.sparse);
}
// Its codec is compiled once, in rcov.cpp.
void codec_outlined(std::type_identity<RcovState>);

namespace rcov {

// The Parzen weight of lag fraction x.
double parzen(double x);

}  // namespace rcov

class Rcov : public RcovState {
public:
    using Cfg = RcovCfg;
    using SavedRecord = RcovState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Rcov;

    Rcov() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Rcov(RcovCfg cfg);

    // Learns the return row when its weight is > 0; no values of its own,
    // and the count of rows learned before this one.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    std::size_t row_width() const { return 0; }

    // A session change or a capped gap: the run ends (the kernel with its
    // jittered end) and no lag product or pre-averaging window spans it.
    void reset_block();
    void on_break() { reset_block(); }

    // The block's estimate; reads the model and changes nothing.
    RcovRow close_block() const;

    const RcovState& saved() const noexcept { return *this; }
    static Rcov restore_record(RcovState saved);
    template <class ModelState>
    static Rcov restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Rcov(RcovState saved) : RcovState(std::move(saved)) {}

    // Adds one return of the kernel's sequence to the lag sums.
    void push_lags(std::span<const double> y);
    // Γ_h += y × (h-th most recent of fin)ᵀ for every lag fin holds.
    void add_lag_products(std::vector<double>& g, std::span<const double> y) const;
    // The averaged end return of the current tail, into out.
    void jittered_tail(std::vector<double>& out) const;
    // The covariance estimate by kind, or none; sets the row's n and bandwidth.
    std::optional<std::vector<double>> estimate(RcovRow& row) const;
    std::optional<std::vector<double>> kernel_estimate(RcovRow& row) const;
    std::optional<std::vector<double>> preavg_estimate() const;

    mutable std::vector<double> y_;  // a jittered return
};

static_assert(LiveModel<Rcov>);
static_assert(ForgetsOnBreak<Rcov> && ClosesBlocks<Rcov>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Rcov> {
    using type = Rcov;
};

}  // namespace tamsel
