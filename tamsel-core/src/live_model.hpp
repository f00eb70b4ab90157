#pragma once
// The shape every live model has, so that the dispatch over the closed set
// of kinds is one std::visit per operation:
//
// - `Cfg`, its configuration, with `check()` giving the first rule it breaks;
//   the kind is built from it and refuses (Refusal) with that message;
// - one row signature for every kind: `update(features, targets, elapsed,
//   weight)` scores the row with the state before it and learns it,
//   `predict(features, targets, elapsed) const` scores it and changes
//   nothing; targets are one (usable, value) entry per target, and a kind
//   that learns from the features alone ignores them;
// - `n_eff()`, its held weight, and `row_width()`, the values one row writes;
// - `Saved`, the record it saves, at the saved-model index `kind`; `saved()`
//   gives it, and `restore(State)` takes it back, refusing with StateError.
//
// The readouts only some kinds offer are found with the concepts below.
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/handover.hpp"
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
        std::conditional_t<I == static_cast<std::size_t>(K::kind), typename K::Saved, OtherKind<I>>...>;
};

// A saved-model variant holding K's record at K's index: what the restore
// of a kind is checked against.
template <class K>
using ProbeState = typename ProbeOf<K, std::make_index_sequence<kinds::kSavedCount>>::type;

}  // namespace kind_detail

template <class K>
concept LiveModel =
    std::default_initializable<K> && std::copy_constructible<K> &&
    requires {
        typename K::Cfg;
        typename K::Saved;
        { K::kind } -> std::convertible_to<kinds::Saved>;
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
        { c.saved() } -> std::convertible_to<typename K::Saved>;
        { K::restore(state) } -> std::same_as<K>;
    };

// The current coefficient rows, or none while the kind holds none.
template <class K>
concept HasCoef = requires(const K& m) {
    { m.coef() } -> std::same_as<std::optional<std::vector<std::vector<double>>>>;
};

// One weight per target, written into `out` after clearing it.
template <class K>
concept HasTargetWeights = requires(const K& m, std::vector<double>& out) {
    { m.target_weights(out) } -> std::same_as<bool>;
};

// The Gram record of the kind's accumulators.
template <class K>
concept HasGram = requires(const K& m) { m.gram(); };

// A time window under a memory budget: the budget is applied at once and
// kept for later rows; the account tells whether the window refused it.
template <class K>
concept HasWindow = requires(K& m, const K& c, const WindowBudget& budget) {
    m.enforce_window_budget(budget);
    { c.window_account() } -> std::same_as<const WindowAccount&>;
};

// The kind names its own output fields.
template <class K>
concept NamesOwnOutputs = requires { &K::output_names; };

}  // namespace tamsel
