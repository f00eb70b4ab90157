#pragma once
// The shape every live model has, so that the dispatch over the closed set
// of kinds is a table of functions indexed by the kind (grelt's
// kinds/model.cpp: `kOps` for the record's operations, `visit_live` for the
// rest):
//
// - `Cfg`, its configuration, with `check()` giving the first rule it breaks;
//   the kind is built from it and refuses (Refusal) with that message; it
//   declares `codec_settings`, so that every field of it is a setting a
//   restored model must hold as its spec builds it (one a kind forgot would
//   let a saved file run another configuration);
// - one row signature for every kind: `update(features, targets, elapsed,
//   weight)` scores the row with the state before it and learns it,
//   `predict(features, targets, elapsed) const` scores it and changes
//   nothing; targets are one (usable, value) entry per target, and a kind
//   that learns from the features alone ignores them;
// - `n_eff()`, its held weight, and `row_width()`, the values one row writes;
// - `SavedRecord`, the record it saves, at the saved-model index `kind`; `saved()`
//   gives it, and `restore(State)` takes it back, refusing with StateError;
// - exactly the optional operations its row of the kinds registry declares
//   (`kinds::Capabilities`), each one a concept below. The check runs both
//   ways: a declared operation whose method is missing or misspelt, and an
//   offered one the row leaves out, both make the kind no LiveModel.
#include <concepts>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/coef_writer.hpp"
#include "core/rcov_row.hpp"

#include "core/handover.hpp"
#include "core/kinds.hpp"
#include "core/shard_runner.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

namespace tamsel {

namespace kind_detail {

template <std::size_t I>
struct OtherKind {};

template <class K, class Seq>
struct ProbeOf;
template <class K, std::size_t... I>
struct ProbeOf<K, std::index_sequence<I...>> {
    using type = std::variant<
        std::conditional_t<I == static_cast<std::size_t>(K::kind), typename K::SavedRecord, OtherKind<I>>...>;
};

// A saved-model variant holding K's record at K's index: what the restore
// of a kind is checked against.
template <class K>
using ProbeState = typename ProbeOf<K, std::make_index_sequence<kinds::kSavedCount>>::type;

}  // namespace kind_detail

// The operations every kind has.
template <class K>
concept LiveModelShape =
    std::default_initializable<K> && std::copy_constructible<K> &&
    requires {
        typename K::Cfg;
        typename K::SavedRecord;
        { K::kind } -> std::convertible_to<kinds::SavedKind>;
        requires K::Cfg::codec_settings;
    } &&
    std::constructible_from<K, typename K::Cfg> &&
    requires(K& m, const K& c, const typename K::Cfg& cfg, std::span<const double> x,
             std::span<const TargetEntry> y, double dt, double w,
             const State<kind_detail::ProbeState<K>>& state) {
        { cfg.check() } -> std::same_as<std::optional<std::string>>;
        { m.update(x, y, dt, w) } -> std::same_as<StepResult>;
        { c.predict(x, y, dt) } -> std::same_as<StepResult>;
        { c.n_eff() } -> std::same_as<double>;
        { c.row_width() } -> std::same_as<std::size_t>;
        { c.saved() } -> std::convertible_to<typename K::SavedRecord>;
        { K::restore(state) } -> std::same_as<K>;
    };

// The current coefficient rows, written into the caller's lists; false
// while the kind holds none.
template <class K>
concept HasCoef = requires(const K& m, CoefWriter& out) {
    { m.coef(out) } -> std::same_as<bool>;
};

// The rows as lists of their own, or none: for queries and tests, which may
// allocate.
template <HasCoef K>
std::optional<std::vector<std::vector<double>>> coef_rows(const K& m) {
    std::vector<double> flat;
    std::vector<std::size_t> widths;
    CoefWriter out(flat, &widths);
    if (!m.coef(out)) return std::nullopt;
    std::vector<std::vector<double>> rows;
    rows.reserve(widths.size());
    std::size_t at = 0;
    for (const std::size_t w : widths) {
        rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at),
                          flat.begin() + static_cast<std::ptrdiff_t>(at + w));
        at += w;
    }
    return rows;
}

// One weight per target, written into `out` after clearing it.
template <class K>
concept HasTargetWeights = requires(const K& m, std::vector<double>& out) {
    { m.target_weights(out) } -> std::same_as<bool>;
};

// The Gram record of the kind's accumulators.
template <class K>
concept HasGram = requires(const K& m) { m.gram(); };

// A time window under a memory budget: the budget is applied at once and
// kept for later rows; the account tells whether the window refused it, and
// `win`, present exactly when a window is configured, its snapshot spacing.
template <class K>
concept HasWindow = requires(K& m, const K& c, const WindowBudget& budget) {
    m.enforce_window_budget(budget);
    { c.window_account() } -> std::same_as<const WindowAccount&>;
    { c.win->snaps.every } -> std::convertible_to<std::uint64_t>;
    static_cast<bool>(c.win);
};

// The kind names its own output fields.
template <class K>
concept NamesOwnOutputs = requires { &K::output_names; };

// A sharded path: `push_row` learns the row as `update` does, but may hold
// it for a flush over shards run by the runner.
template <class K>
concept PushesShardedRows = requires(K& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                                     double w, const ShardRunner& runner) {
    { m.push_row(x, y, dt, w, runner) } -> std::same_as<StepResult>;
};

// Folds in every row held for a sharded flush; `keep` keeps the buffers.
template <class K>
concept FlushesHeldRows = requires(K& m, const ShardRunner& runner, bool keep) { m.flush_held(runner, keep); };

// A session change or a gap too long to decay across: the kind forgets its
// history of consecutive rows.
template <class K>
concept ForgetsOnBreak = requires(K& m) { m.on_break(); };

// The block the kind accumulates, read as its group closes.
template <class K>
concept ClosesBlocks = requires(const K& c) { c.close_block(); };
// What a closing block gives: its realised covariance.
using ClosedBlock = RcovRow;

// At a new session the kind blends its memory toward a slower one.
template <class K>
concept BlendsSessions = requires(K& m) { m.session_blend(); };

// The error inflation of each slot: the table of the current solve, and the
// one a row's features would meet; each written into `out`.
template <class K>
concept HasErrorInflation = requires(const K& c, std::span<const double> x, std::vector<double>& out) {
    { c.inflation_table(out) } -> std::same_as<bool>;
    { c.error_inflation(x, out) } -> std::same_as<bool>;
};

// The support figures of the coefficients, one list per slot; empty while
// some slot has none.
template <class K>
concept HasCoefSupport = requires(const K& c) {
    { c.coef_support() } -> std::same_as<std::span<const std::vector<double>>>;
};

// The count of solves that failed or were troubled, kept in the state.
template <class K>
concept CountsSolveFailures = requires(const K& c) {
    { c.solve_failures } -> std::convertible_to<std::uint64_t>;
};

// The optional operations K offers, as the concepts find them.
template <class K>
constexpr kinds::Capabilities offered_capabilities() {
    return {
        .coef = HasCoef<K>,
        .target_weights = HasTargetWeights<K>,
        .gram = HasGram<K>,
        .window = HasWindow<K>,
        .own_outputs = NamesOwnOutputs<K>,
        .sharded_rows = PushesShardedRows<K> && FlushesHeldRows<K>,
        .forgets_on_break = ForgetsOnBreak<K>,
        .closes_blocks = ClosesBlocks<K>,
        .blends_sessions = BlendsSessions<K>,
        .error_inflation = HasErrorInflation<K>,
        .coef_support = HasCoefSupport<K>,
        .solve_failures = CountsSolveFailures<K>,
    };
}

// K offers exactly the optional operations its registry row declares; a
// sharded path comes with its flush or not at all.
template <class K>
concept OffersDeclaredCapabilities =
    offered_capabilities<K>() == kinds::offers(K::kind) && PushesShardedRows<K> == FlushesHeldRows<K>;

template <class K>
concept LiveModel = LiveModelShape<K> && OffersDeclaredCapabilities<K>;

// The kind-specific dimensions a configuration may carry, which two models
// of one spec share.
template <class K>
concept HasFeatureCount = requires(const K& c) { c.cfg->n_features; };
template <class K>
concept HasTargetCount = requires(const K& c) { c.cfg->n_targets; };

}  // namespace tamsel
