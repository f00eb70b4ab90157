/*
 * Carries each model operation to whichever kind a Model holds. The operations on a live model go
 * through visit_live, which throws Internal for an Unbuilt place; where a method is optional, a
 * requires test decides at compile time between the kind's own method and a fallback. to_state
 * wraps a live record with the current schema number, and restore goes the other way, visiting the
 * saved variant directly because its first alternative has no live counterpart.
 */
#include "grelt/stream/model.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "core/decay.hpp"
#include "core/error.hpp"

namespace tamsel::grelt::model {

namespace {

template <class T>
inline constexpr bool is_unbuilt = false;
template <kinds::Saved K>
inline constexpr bool is_unbuilt<Unbuilt<K>> = true;

// Every live alternative stands at its saved index less one.
template <std::size_t... I>
constexpr bool in_saved_order(std::index_sequence<I...>) {
    return ((kinds::index(saved_kind_of<std::variant_alternative_t<I, Model>>) == I + 1) && ...);
}
// These two checks stop the build when a kind is added or moved in one list only. to_state relies
// on them: it picks the saved alternative by kind index, which would otherwise name another kind's
// record.
static_assert(std::variant_size_v<Model> == kinds::kLiveCount);
static_assert(in_saved_order(std::make_index_sequence<std::variant_size_v<Model>>{}));

[[noreturn]] void unbuilt(kinds::Saved k) {
    throw Internal("internal error: the " + std::string(kinds::kSavedNames[kinds::index(k)]) +
                   " model is not part of this build");
}

// Visits the live model, refusing a kind this build cannot run.
template <class R = void, class M, class Fn>
R visit_live(M& m, Fn&& fn) {
    return std::visit(
        [&](auto& rec) -> R {
            using T = std::remove_cvref_t<decltype(rec)>;
            // Has to be if constexpr: Unbuilt has no model methods, so a callback that calls
            // n_eff() without a test would not compile for it.
            if constexpr (is_unbuilt<T>)
                unbuilt(T::saved_kind);
            else
                return fn(rec);
        },
        m);
}

}  // namespace

StepResult update(Model& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                  double w) {
    return visit_live<StepResult>(m, [&](auto& rec) -> StepResult {
        if constexpr (requires { rec.update(x, y, dt, w); })
            return rec.update(x, y, dt, w);
        else
            return rec.update(x, dt, w);
    });
}

StepResult predict(const Model& m, std::span<const double> x, std::span<const TargetEntry> y,
                   double dt) {
    return visit_live<StepResult>(m, [&](const auto& rec) -> StepResult {
        // The shorter form drops dt as well as the targets, whereas update passes dt in both of
        // its forms.
        if constexpr (requires { rec.predict(x, y, dt); })
            return rec.predict(x, y, dt);
        else
            return rec.predict(x);
    });
}

std::optional<std::vector<std::vector<double>>> coef(const Model& m) {
    return visit_live<std::optional<std::vector<std::vector<double>>>>(m, [&](const auto& rec) -> std::optional<std::vector<std::vector<double>>> {
        if constexpr (requires { rec.coef(); })
            return rec.coef();
        else
            return std::nullopt;
    });
}

bool target_weights(const Model& m, std::vector<double>& out) {
    return visit_live<bool>(m, [&](const auto& rec) -> bool {
        if constexpr (requires { rec.target_weights(out); })
            return rec.target_weights(out);
        else
            return false;
    });
}

double n_eff(const Model& m) {
    // There is no requires test here, so a built kind without n_eff() fails to compile rather than
    // getting a default.
    return visit_live<double>(m, [](const auto& rec) -> double { return rec.n_eff(); });
}

std::size_t row_width(const Model& m) {
    return visit_live<std::size_t>(m, [](const auto& rec) -> std::size_t { return rec.row_width(); });
}

void enforce_window_budget(Model& m, const std::optional<WindowBudget>& budget) {
    if (!budget) return;
    visit_live(m, [&](auto& rec) {
        if constexpr (requires { rec.enforce_window_budget(*budget); }) rec.enforce_window_budget(*budget);
    });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> refused_window(const Model& m) {
    using Refused = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    return visit_live<Refused>(m, [](const auto& rec) -> Refused {
        if constexpr (requires { rec.win; }) {
            // win is tested before it is read through; a window with no refusal on record falls to
            // the nullopt below.
            if (rec.win && rec.win->refused) return std::pair{*rec.win->refused, rec.win->snaps.every};
        }
        return std::nullopt;
    });
}

void on_break(Model& m) {
    visit_live(m, [](auto& rec) {
        if constexpr (requires { rec.on_break(); }) rec.on_break();
    });
}

SavedModel to_state(const Model& m) {
    return visit_live<SavedModel>(m, [](const auto& rec) -> SavedModel {
        using T = std::remove_cvref_t<decltype(rec)>;
        // The index comes from the kind: EwRidge, first in Model, goes to index 1 because the
        // accumulator holds index 0.
        return SavedModel{kStateSchemaCurrent,
                          ModelState(std::in_place_index<kinds::index(saved_kind_of<T>)>, rec)};
    });
}

Model restore(const SavedModel& state) {
    // Tested first because std::visit on a valueless variant would throw bad_variant_access
    // instead.
    if (state.model.valueless_by_exception()) throw Internal("saved model holds no value");
    // The bare accumulator is a proper saved alternative without a live kind, so it gets a
    // StateError. The EwCov branch in the visit remains because the visitor is compiled for each
    // alternative.
    if (state.model.index() == kinds::index(kinds::Saved::EwCov))
        throw StateError::wrong_model("a bank-supported model", kinds::kSavedNames[0]);
    return std::visit(
        [&](const auto& rec) -> Model {
            using T = std::remove_cvref_t<decltype(rec)>;
            if constexpr (std::is_same_v<T, EwCov>) {
                throw Internal("internal error: entered unreachable code: the accumulator is refused above");
            } else if constexpr (is_unbuilt<T>) {
                unbuilt(T::saved_kind);
            } else {
                // The visit only picks T; its restore receives the whole saved state, schema
                // number included, rather than the record alone.
                return Model(std::in_place_type<T>, T::restore(state));
            }
        },
        state.model);
}

}  // namespace tamsel::grelt::model
