#pragma once
// The live model of one instance, and the saved model, as the layers above
// see them: handles of a fixed size whose contents only kinds/ knows, so a
// file that holds or passes a model includes no model header and an edit of
// one model recompiles only the files that use that model. The live model is
// one of the twenty model kinds, in a block of its record's own size that
// the handle holds; the saved model is kept in its handle's own bytes. The
// stream and the bank reach every kind through the one operation set below,
// each operation one call into kinds/ that visits the kind there. A kind
// offers the optional operations its registry row declares (each a concept
// of core/live_model.hpp) and the dispatch gives the fixed default for the
// others. Inside kinds/, grelt/kinds/model_variant.hpp gives what a handle
// holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/difference.hpp"
#include "core/gram.hpp"
#include "core/handover.hpp"
#include "core/kinds.hpp"
#include "core/live_model.hpp"
#include "core/shard_runner.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/seen.hpp"
#include "core/window_budget.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt {

namespace kinds {

struct ModelAccess;

// A kind's live record: the class its registry row names.
template <class Rec>
concept LiveRecord = requires { Rec::kind; } && tamsel::kinds::index(Rec::kind) > 0 &&
                     std::is_same_v<typename tamsel::kinds::ModelOf<Rec::kind>::type, Rec>;

}  // namespace kinds

// One live model of any kind: the kind's index and its record, held in a
// block of the record's own size, so an instance costs what its kind needs
// rather than what the largest kind needs, and a holder's layout does not
// depend on the model headers. Only a moved-from handle holds no record; it
// may only be assigned or destroyed.
class Model {
public:
    // Takes a kind's record over.
    template <kinds::LiveRecord Rec>
    explicit Model(Rec&& rec) : Model(tamsel::kinds::live_index(Rec::kind), std::addressof(rec)) {}
    // A kind's record built from `args`.
    template <kinds::LiveRecord Rec, class... Args>
    explicit Model(std::in_place_type_t<Rec>, Args&&... args) : Model(Rec(std::forward<Args>(args)...)) {}

    Model(const Model& other);
    Model(Model&& other) noexcept : rec_(std::exchange(other.rec_, nullptr)), index_(other.index_) {}
    Model& operator=(const Model& other);
    Model& operator=(Model&& other) noexcept {
        std::swap(rec_, other.rec_);
        std::swap(index_, other.index_);
        return *this;
    }
    ~Model();

    // The kind's live index (its saved index less one).
    std::size_t index() const noexcept { return index_; }
    // Asks the memory for the record's first lines, ahead of a step that
    // reads it (a chunk of many groups reaches a new record each step).
    void fetch_ahead() const noexcept;
    // Then for the blocks `depth` pointers below the record's own bytes (0:
    // its lists), each walk reading only what the ones before fetched, for
    // depths below kPartDepths: a record's lists, and the lists of the
    // records they hold (a Gram block's co-moments).
    static constexpr std::size_t kPartDepths = 2;
    void fetch_parts(std::size_t depth) const noexcept;
    // What those walks ask for, at every depth (at most what one walk may).
    std::size_t part_bytes() const noexcept;
    // Takes `like`'s configuration block when `like` is of this kind and
    // holds the same configuration (equal, or written to the same bytes, so
    // that a NaN setting equals itself): models restored apart then hold
    // one copy of it, as the copies of a spec's fresh model do. True when
    // the two then hold one block; false, and nothing changed, otherwise.
    bool share_config(const Model& like);

private:
    friend struct kinds::ModelAccess;
    // Moves the record of the kind at live index `live` out of `rec`.
    Model(std::size_t live, void* rec);

    void* rec_ = nullptr;
    std::size_t index_ = 0;
};

// One saved model of any kind: the bare co-moment accumulator or a kind's
// saved record, in the saved order. Made fresh it holds an empty
// accumulator, as a record read from a file starts out.
class ModelState {
public:
    // The saved variant takes 584 bytes.
    static constexpr std::size_t kBytes = 608;
    static constexpr std::size_t kAlign = alignof(std::max_align_t);

    ModelState();
    ModelState(const ModelState& other);
    ModelState(ModelState&& other) noexcept;
    ModelState& operator=(const ModelState& other);
    ModelState& operator=(ModelState&& other) noexcept;
    ~ModelState();

private:
    friend struct kinds::ModelAccess;

    alignas(kAlign) std::byte bytes_[kBytes];
};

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
// false when there are none. Every kind writes its rows straight into
// `out`, so a warm list allocates nothing.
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

// The count of troubled solves a kind keeps in its state; 0 for a kind that
// counts none.
std::uint64_t solve_failures(const Model& m);
// Two models of one spec agree in kind, row width and the dimensions their
// configurations carry.
bool same_shape(const Model& a, const Model& b);

// The first value of `read`, a model restored from a file, that its spec
// would not run: a setting in which it parts from `built`, the model its
// spec builds (of its configuration, or one the model keeps beside it: a
// window's length, a derived constant), else a number outside the domain
// the code keeps it in (a weight below 0, a NaN mean, a decay factor past
// 1); none when all hold. `seen` is what the stream `read` was saved for has
// seen. Throws Internal for models of two kinds.
std::optional<codec::SettingDifference> first_foreign_value(const Model& read, const Model& built, const Seen& seen);

SavedModel to_state(const Model& m);
// The live model a saved state stands for; refuses with StateError.
Model restore(const SavedModel& state);

// The model's record when it is of kind Rec, else none: for a file that
// knows Rec, without including the other kinds.
const void* record_at(const Model& m, std::size_t live);
template <LiveRecord Rec>
const Rec* get_if(const Model& m) {
    return static_cast<const Rec*>(record_at(m, tamsel::kinds::live_index(Rec::kind)));
}
template <LiveRecord Rec>
Rec* get_if(Model& m) {
    return const_cast<Rec*>(get_if<Rec>(std::as_const(m)));
}
// The same, for a model known to be of kind Rec: a model of another kind
// throws std::bad_variant_access, as std::get does.
template <LiveRecord Rec>
Rec& get(Model& m) {
    if (Rec* rec = get_if<Rec>(m)) return *rec;
    throw std::bad_variant_access();
}
template <LiveRecord Rec>
const Rec& get(const Model& m) {
    if (const Rec* rec = get_if<Rec>(m)) return *rec;
    throw std::bad_variant_access();
}

}  // namespace kinds
}  // namespace tamsel::grelt
