#pragma once
// The `seqtest` model: for each target, a sequential test of whether its
// sign is biased, run as two betting e-processes, one backing positive
// values and one negative values. A process stakes the lead its side holds
// so far, so its log wealth grows while its side wins more often than
// chance. Linked to two other specs of a bank, its targets are how much
// larger one spec's absolute residual is than the other's; only signs count.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"

namespace tamsel {

struct SeqTestCfg {
    static constexpr std::string_view codec_name = "SeqTestCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_targets = 0;
    double min_periods = 0.0;  // outputs are withheld while w_sum is below it

    bool operator==(const SeqTestCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
};

template <class V, codec::Self<SeqTestCfg> R>
void fields(V& v, R& r) {
    v("n_targets", r.n_targets, codec::derived_from("targets"));
    v("min_periods", r.min_periods);
}

// What a seqtest model saves, and all it holds; every list has one entry
// per target.
struct SeqTestState {
    static constexpr std::string_view codec_name = "SeqTest";
    Shared<SeqTestCfg> cfg;
    InlineList<double> n_pos;   // learned rows on which the target was positive
    InlineList<double> n_neg;   // ... negative
    InlineList<double> log_e_pos;
    InlineList<double> log_e_neg;
    double w_sum = 0.0;  // weight of the learned rows, never decayed
};

template <class V, codec::Self<SeqTestState> R>
void fields(V& v, R& r) {
    using namespace codec;
    const auto wealth = [&r](const InlineList<double>& log_e) { return made::log_wealth(log_e, r.n_pos, r.n_neg); };
    v("cfg", r.cfg);
    v("n_pos", r.n_pos, made_in(made::rows_counted));
    v("n_neg", r.n_neg, made_in(made::rows_counted));
    v("log_e_pos", r.log_e_pos, made_in(made::finite), made_in(wealth));
    v("log_e_neg", r.log_e_neg, made_in(made::finite), made_in(wealth));
    v("w_sum", r.w_sum, made_in(made::weight_of_rows));
}
// Its codec is compiled once, in seqtest.cpp.
void codec_outlined(std::type_identity<SeqTestState>);

class SeqTest : public SeqTestState {
public:
    using Cfg = SeqTestCfg;
    using SavedRecord = SeqTestState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::SeqTest;

    SeqTest() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit SeqTest(SeqTestCfg cfg);

    // Reports the processes as they stand, then counts the row's signs; the
    // features and the elapsed time play no part.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Per target: log_e_pos, log_e_neg, n_pos, n_neg; all NaN while w_sum
    // is below min_periods.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const { return w_sum; }
    std::size_t row_width() const { return 4 * static_cast<std::size_t>(cfg->n_targets); }

    const SeqTestState& saved() const noexcept { return *this; }
    static SeqTest restore_record(SeqTestState saved);
    template <class ModelState>
    static SeqTest restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit SeqTest(SeqTestState saved) : SeqTestState(std::move(saved)) { out_.resize(row_width()); }

    mutable InlineList<double> out_;
};

static_assert(LiveModel<SeqTest>);
static_assert(kinds::offers(SeqTest::kind) == kinds::Capabilities{});

template <>
struct kinds::ModelOf<kinds::SavedKind::SeqTest> {
    using type = SeqTest;
};

}  // namespace tamsel
