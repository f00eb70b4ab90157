#pragma once
// The live model of one instance: the closed set of the twenty model kinds,
// in the order of the saved-model enum after its first variant, and the one
// operation set the stream and the bank reach every kind through. Each
// operation is one visit; a kind offers the optional operations its registry
// row declares (each a concept of core/live_model.hpp) and the dispatch gives
// the fixed default for the others.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/gram.hpp"
#include "core/handover.hpp"
#include "core/kinds.hpp"
#include "core/live_models.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt {

// The live kinds in the saved order, and the saved model: the bare co-moment
// accumulator, then each kind's saved record; both read off the registry's
// saved rows.
template <class Seq>
struct ModelSet;
template <std::size_t... I>
struct ModelSet<std::index_sequence<I...>> {
    using Live = std::variant<tamsel::kinds::ModelAt<I + 1>...>;
    using Saved = std::variant<tamsel::kinds::ModelAt<0>, typename tamsel::kinds::ModelAt<I + 1>::Saved...>;
};
using Models = ModelSet<std::make_index_sequence<tamsel::kinds::kLiveCount>>;
using Model = Models::Live;
using ModelState = Models::Saved;
using SavedModel = State<ModelState>;

namespace kinds {

// Learns the row and gives the score made before it.
StepResult update(Model& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                  double w);
// Scores the row; changes nothing the model saves.
StepResult predict(const Model& m, std::span<const double> x, std::span<const TargetEntry> y,
                   double dt);

// The coefficient rows, or none for a kind without them or while a model
// holds none.
std::optional<std::vector<std::vector<double>>> coef(const Model& m);
// `rows` one after another into `out`, which is made to their size.
inline void flat_rows(std::span<const std::vector<double>> rows, std::vector<double>& out) {
    std::size_t total = 0;
    for (const auto& row : rows) total += row.size();
    out.clear();
    out.reserve(total);
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
}
// The coefficient rows one after another into `out`, made to their size;
// false (and `out` untouched) when there are none. Rows the model holds are
// read where they are, not copied first.
bool coef_flat(const Model& m, std::vector<double>& out);
// One weight per target into `out` when the model keeps them; false (and
// `out` untouched) otherwise.
bool target_weights(const Model& m, std::vector<double>& out);
double n_eff(const Model& m);
// The model's accumulators as of now, one record per block it keeps (none
// for a kind without them), each carrying the group key and instance label.
std::vector<Gram> gram(const Model& m, const std::optional<std::string>& group, const std::string& instance);
std::size_t row_width(const Model& m);
// Applies a window's memory budget at once and for later rows; nothing for a
// model without a window or when no budget is given.
void enforce_window_budget(Model& m, const std::optional<WindowBudget>& budget);
// The bytes and snapshot spacing of a window that refused its budget.
std::optional<std::pair<std::uint64_t, std::uint64_t>> refused_window(const Model& m);

// Learns the row through a kind's sharded path when it has one (the row may
// be held for a later flush), else as `update` does.
StepResult update_sharded(Model& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                          double w, const ShardRunner& runner);
// Folds in every row a kind holds for a sharded flush; nothing for the others.
void flush_held(Model& m, const ShardRunner& runner);

// A session change or a gap too long to decay across: the kinds that keep a
// history of consecutive rows forget it.
void on_break(Model& m);
// At a new session, a kind that blends its memory toward a slower one does;
// nothing for the others.
void session_blend(Model& m);

// The error inflation of each slot into `out`: the table of the current
// solve, or the one the row's features `x` would meet. False (and `out`
// untouched) for a kind without one.
bool inflation_table(const Model& m, std::vector<double>& out);
bool error_inflation(const Model& m, std::span<const double> x, std::vector<double>& out);
// The support figures of the coefficients, one list per slot; empty for a
// kind without them or while some slot has none.
std::span<const std::vector<double>> coef_support(const Model& m);

// The block a model that closes blocks reports as its group closes (a
// realised covariance); none for every other kind.
std::optional<ClosedBlock> close_block(const Model& m);

SavedModel to_state(const Model& m);
// The live model a saved state stands for; refuses with StateError.
Model restore(const SavedModel& state);

}  // namespace kinds
}  // namespace tamsel::grelt
