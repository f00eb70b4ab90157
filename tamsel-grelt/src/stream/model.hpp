#pragma once
// The live model of one instance: the closed set of the twenty model kinds,
// in the order of the saved-model enum after its first variant, and the one
// operation set the stream and the bank reach every kind through. Each
// operation is one visit; a kind offers the optional readouts it has and the
// dispatch gives the fixed default for the others.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/bocpd.hpp"
#include "core/cluster/kmeans.hpp"
#include "core/cluster/micro.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/gram.hpp"
#include "core/handover.hpp"
#include "core/hmm.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/kinds.hpp"
#include "core/lasso.hpp"
#include "core/pa.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/window.hpp"

namespace tamsel::grelt {

// The place of a kind whose model is not part of this build yet: it keeps the
// variant's indices equal to the saved order, and no spec can build it.
template <kinds::Saved K>
struct Unbuilt {
    static constexpr kinds::Saved saved_kind = K;
    bool operator==(const Unbuilt&) const = default;
};

// The saved variant a live record stands for.
template <class T>
constexpr kinds::Saved saved_kind_of() {
    if constexpr (requires { T::saved_kind; })
        return T::saved_kind;
    else
        return T::kind;
}

// The record a live kind saves (an unbuilt kind keeps its place).
template <class T>
struct SavedRecordOf {
    using type = typename T::Saved;
};
template <kinds::Saved K>
struct SavedRecordOf<Unbuilt<K>> {
    using type = Unbuilt<K>;
};

// The live kinds in the saved order, and the saved model: the bare co-moment
// accumulator, then each kind's saved record.
template <class... Kind>
struct ModelSet {
    using Live = std::variant<Kind...>;
    using Saved = std::variant<EwCov, typename SavedRecordOf<Kind>::type...>;
};
using Models = ModelSet<EwRidge, Rls, Lasso, Kalman, Robust, Ftrl, EwCovModel, Sgd, Pa, Holt, KMeans, Micro, EwClass,
                        SeqTest, Unbuilt<kinds::Saved::Marginal>, Unbuilt<kinds::Saved::Deco>,
                        Unbuilt<kinds::Saved::Rcov>, Hmm, Unbuilt<kinds::Saved::CorrChange>, Bocpd>;
using Model = Models::Live;
using ModelState = Models::Saved;
using SavedModel = State<ModelState>;

namespace model {

// Learns the row and gives the score made before it.
StepResult update(Model& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                  double w);
// Scores the row; changes nothing the model saves.
StepResult predict(const Model& m, std::span<const double> x, std::span<const TargetEntry> y,
                   double dt);

// The coefficient rows, or none for a kind without them or while a model
// holds none.
std::optional<std::vector<std::vector<double>>> coef(const Model& m);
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

// A session change or a gap too long to decay across: the kinds that keep a
// history of consecutive rows forget it.
void on_break(Model& m);

SavedModel to_state(const Model& m);
// The live model a saved state stands for; refuses with StateError.
Model restore(const SavedModel& state);

}  // namespace model
}  // namespace tamsel::grelt
