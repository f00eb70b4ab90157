#include "grelt/kinds/model.hpp"

#include <array>
#include <cmath>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/error.hpp"
#include "core/codec/made_range.hpp"
#include "core/codec/setting_difference.hpp"
#include "core/decay.hpp"
#include "grelt/common/fetch.hpp"
#include "grelt/common/pack.hpp"
#include "grelt/kinds/fetch_parts.hpp"
#include "grelt/kinds/model_variant.hpp"

namespace tamsel::grelt {

// A saved model grown past its handle is a compile error here, not a write
// past the handle's bytes.
static_assert(sizeof(SavedVariant) <= ModelState::kBytes,
              "a saved model outgrew its handle: raise ModelState::kBytes in grelt/kinds/model.hpp");
static_assert(alignof(SavedVariant) <= ModelState::kAlign,
              "a saved model needs a stricter alignment than its handle: raise ModelState::kAlign in "
              "grelt/kinds/model.hpp");
// The handles move without throwing; a vector of instances then moves its
// models on growth rather than copying them.
static_assert(std::is_nothrow_move_constructible_v<Model> && std::is_nothrow_move_assignable_v<Model>);
static_assert(std::is_nothrow_move_constructible_v<SavedVariant> && std::is_nothrow_move_assignable_v<SavedVariant>);

namespace {

// What one walk of a model's lists asks for at most.
constexpr std::size_t kPartBytes = 64 * common::kCacheLine;

// The record operations of live kind I, each one entry of a table indexed
// by the kind.
template <std::size_t I>
struct RecordOps {
    using T = std::variant_alternative_t<I, LiveVariant>;
    static void* take(void* rec) { return new T(std::move(*static_cast<T*>(rec))); }
    static void* copy(const void* rec) { return new T(*static_cast<const T*>(rec)); }
    // Assigns over a record of the same kind, keeping its lists' room.
    static void assign(void* to, const void* from) { *static_cast<T*>(to) = *static_cast<const T*>(from); }
    static void drop(void* rec) noexcept { delete static_cast<T*>(rec); }
    // Takes the other record's configuration block when the two hold the
    // same configuration: equal values, or (for a NaN setting, which no
    // value equals) the same bytes, compared only when the values differ.
    static bool share_config(void* to, const void* from) {
        auto& mine = static_cast<T*>(to)->cfg;
        const auto& theirs = static_cast<const T*>(from)->cfg;
        if (mine.same_block(theirs)) return true;
        if (!(mine == theirs) && codec::to_msgpack(*mine) != codec::to_msgpack(*theirs)) return false;
        mine = theirs;
        return true;
    }
    // Whether the kind's record is its saved record and more: the walks
    // fetch the lists of that saved part.
    static constexpr bool has_saved_part() {
        if constexpr (requires { typename T::SavedRecord; })
            return std::is_base_of_v<typename T::SavedRecord, T> && codec::Record<typename T::SavedRecord>;
        else
            return false;
    }
    static const auto& saved_part(const void* rec) noexcept {
        return static_cast<const typename T::SavedRecord&>(*static_cast<const T*>(rec));
    }
    // Asks for the blocks `depth` pointers below the saved part of the record.
    static void fetch_parts(const void* rec, std::size_t depth) noexcept {
        if constexpr (has_saved_part()) kinds::fetch_parts(saved_part(rec), depth, kPartBytes);
    }
    static std::size_t part_bytes(const void* rec) noexcept {
        if constexpr (has_saved_part())
            return kinds::part_bytes(saved_part(rec), Model::kPartDepths, kPartBytes);
        else
            return 0;
    }
    static constexpr std::size_t bytes = sizeof(T);
};

struct OpsTable {
    void* (*take)(void*);
    void* (*copy)(const void*);
    void (*assign)(void*, const void*);
    void (*drop)(void*) noexcept;
    bool (*share_config)(void*, const void*);
    void (*fetch_parts)(const void*, std::size_t) noexcept;
    std::size_t (*part_bytes)(const void*) noexcept;
    std::size_t bytes;
};

template <std::size_t... I>
constexpr std::array<OpsTable, sizeof...(I)> ops_table(std::index_sequence<I...>) {
    return {{{&RecordOps<I>::take, &RecordOps<I>::copy, &RecordOps<I>::assign, &RecordOps<I>::drop,
              &RecordOps<I>::share_config, &RecordOps<I>::fetch_parts, &RecordOps<I>::part_bytes, RecordOps<I>::bytes}...}};
}
constexpr auto kOps = ops_table(std::make_index_sequence<std::variant_size_v<LiveVariant>>{});

}  // namespace

Model::Model(std::size_t live_at, void* rec) : rec_(kOps[live_at].take(rec)), index_(live_at) {}
Model::Model(const Model& other) : rec_(kOps[other.index_].copy(other.rec_)), index_(other.index_) {}
Model& Model::operator=(const Model& other) {
    if (this == &other) return *this;
    if (rec_ != nullptr && index_ == other.index_) {
        kOps[index_].assign(rec_, other.rec_);
        return *this;
    }
    void* const fresh = kOps[other.index_].copy(other.rec_);
    if (rec_ != nullptr) kOps[index_].drop(rec_);
    rec_ = fresh;
    index_ = other.index_;
    return *this;
}
Model::~Model() {
    if (rec_ != nullptr) kOps[index_].drop(rec_);
}

bool Model::share_config(const Model& like) {
    if (rec_ == nullptr || like.rec_ == nullptr || index_ != like.index_) return false;
    return kOps[index_].share_config(rec_, like.rec_);
}

void Model::fetch_ahead() const noexcept {
    if (rec_ == nullptr) return;
    // A step reads the configuration's pointer and the accumulators near the
    // front (the configuration itself is one block for the spec's groups,
    // which the steps before kept at hand); past that lie parts most models
    // leave unset.
    constexpr std::size_t kMost = 16 * common::kCacheLine;
    common::fetch_bytes(rec_, std::min(kOps[index_].bytes, kMost));
}

void Model::fetch_parts(std::size_t depth) const noexcept {
    if (rec_ != nullptr) kOps[index_].fetch_parts(rec_, depth);
}

std::size_t Model::part_bytes() const noexcept { return rec_ == nullptr ? 0 : kOps[index_].part_bytes(rec_); }

ModelState::ModelState() { ::new (bytes_) SavedVariant(); }
ModelState::ModelState(const ModelState& other) { ::new (bytes_) SavedVariant(saved_variant(other)); }
ModelState::ModelState(ModelState&& other) noexcept {
    ::new (bytes_) SavedVariant(std::move(saved_variant(other)));
}
ModelState& ModelState::operator=(const ModelState& other) {
    saved_variant(*this) = saved_variant(other);
    return *this;
}
ModelState& ModelState::operator=(ModelState&& other) noexcept {
    saved_variant(*this) = std::move(saved_variant(other));
    return *this;
}
ModelState::~ModelState() { saved_variant(*this).~SavedVariant(); }

}  // namespace tamsel::grelt

namespace tamsel::grelt::kinds {

namespace {

// Every live alternative stands at its saved index less one.
template <std::size_t... I>
constexpr bool in_saved_order(std::index_sequence<I...>) {
    return ((kinds::index(std::variant_alternative_t<I, LiveVariant>::kind) == I + 1) && ...);
}
// Every live alternative is a LiveModel, so it offers exactly the optional
// operations its registry row declares, and each operation below reaches
// an optional one through its concept.
template <std::size_t... I>
constexpr bool all_live(std::index_sequence<I...>) {
    return (LiveModel<std::variant_alternative_t<I, LiveVariant>> && ...);
}
static_assert(std::variant_size_v<LiveVariant> == kinds::kLiveCount);
static_assert(in_saved_order(std::make_index_sequence<std::variant_size_v<LiveVariant>>{}));
static_assert(all_live(std::make_index_sequence<std::variant_size_v<LiveVariant>>{}));

// The kind a visited record is.
template <class R>
using KindOf = std::remove_cvref_t<R>;

// Visits the live model's record, as its kind.
template <class R, class M, class Fn, std::size_t... I>
R visit_at(M& m, Fn& fn, std::index_sequence<I...>) {
    constexpr bool is_const = std::is_const_v<M>;
    using Call = R (*)(void*, Fn&);
    static constexpr Call table[] = {[](void* rec, Fn& f) -> R {
        using T = std::variant_alternative_t<I, LiveVariant>;
        using Rec = std::conditional_t<is_const, const T, T>;
        return f(*static_cast<Rec*>(rec));
    }...};
    return table[m.index()](ModelAccess::record(m), fn);
}
template <class R = void, class M, class Fn>
R visit_live(M& m, Fn&& fn) {
    return visit_at<R>(m, fn, std::make_index_sequence<std::variant_size_v<LiveVariant>>{});
}

// Kish's effective sample size of an accumulator's weights.
std::optional<double> kish(double w_sum, const std::optional<double>& q_sum) {
    if (q_sum && *q_sum > 0) return w_sum * w_sum / *q_sum;
    return std::nullopt;
}

// One record per Gram block of a solved linear learner, in block order. The
// target moments come only with the live accumulator: a window's view has
// none, and the record then leaves them out.
std::vector<Gram> grams_of(AccGram r, const std::optional<std::string>& group,
                           const std::string& instance) {
    std::vector<Gram> out;
    out.reserve(r.blocks.size());
    for (GramBlock& b : r.blocks) {
        Gram g;
        g.group = group;
        g.instance = instance;
        g.k = b.gram.k;
        g.n_eff = b.gram.w_sum;
        g.n_kish = kish(b.gram.w_sum, b.gram.q_sum);
        g.means.assign(b.gram.m.begin(), b.gram.m.end());
        g.comoments.assign(b.gram.c.begin(), b.gram.c.end());
        if (const auto& tm = r.target_moments) {
            g.target_means = common::gather(b.targets, tm->mean);
            g.target_vars = common::gather(b.targets, tm->var);
            auto& nk = g.target_n_kish.emplace();
            nk.reserve(b.targets.size());
            for (std::size_t i = 0; i < b.targets.size(); ++i) {
                const std::uint64_t t = b.targets[i];
                const double q = t < tm->q.size() ? tm->q[t] : 0.0;
                const double w = b.target_weights[i];
                nk.push_back(q > 0 ? std::optional<double>(w * w / q) : std::nullopt);
            }
        }
        g.targets = std::move(b.targets);
        g.cross_moments = std::move(b.cross_moments);
        g.means_by_target = std::move(b.means_by_target);
        g.cross_centred = std::move(b.cross_centred);
        g.target_weights = std::move(b.target_weights);
        out.push_back(std::move(g));
    }
    return out;
}

// The one record of any other readout, a covariance model's: no targets, the
// target moments present and empty, the lagged co-moments when it keeps them.
template <class Readout>
std::vector<Gram> grams_of(Readout r, const std::optional<std::string>& group, const std::string& instance) {
    Gram g;
    g.group = group;
    g.instance = instance;
    g.k = r.k;
    g.n_eff = r.n_eff;
    g.n_kish = r.n_kish;
    g.means = std::move(r.means);
    g.comoments = std::move(r.comoments);
    g.target_means.emplace();
    g.target_vars.emplace();
    g.target_n_kish.emplace();
    g.lags = std::move(r.lags);
    g.lag_comoments = std::move(r.lag_comoments);
    std::vector<Gram> out;
    out.push_back(std::move(g));
    return out;
}

}  // namespace

StepResult update(Model& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                  double w) {
    return visit_live<StepResult>(m, [&](auto& rec) -> StepResult { return rec.update(x, y, dt, w); });
}

StepResult predict(const Model& m, std::span<const double> x, std::span<const TargetEntry> y,
                   double dt) {
    return visit_live<StepResult>(m, [&](const auto& rec) -> StepResult { return rec.predict(x, y, dt); });
}

std::optional<std::vector<std::vector<double>>> coef(const Model& m) {
    using Rows = std::optional<std::vector<std::vector<double>>>;
    return visit_live<Rows>(m, [](const auto& rec) -> Rows {
        if constexpr (HasCoef<KindOf<decltype(rec)>>)
            return coef_rows(rec);
        else
            return std::nullopt;
    });
}

bool coef_flat(const Model& m, std::vector<double>& out) {
    return visit_live<bool>(m, [&](const auto& rec) -> bool {
        if constexpr (HasCoef<KindOf<decltype(rec)>>) {
            CoefWriter rows(out);
            return rec.coef(rows);
        } else {
            return false;
        }
    });
}

bool target_weights(const Model& m, std::vector<double>& out) {
    return visit_live<bool>(m, [&](const auto& rec) -> bool {
        if constexpr (HasTargetWeights<KindOf<decltype(rec)>>)
            return rec.target_weights(out);
        else
            return false;
    });
}

double n_eff(const Model& m) {
    return visit_live<double>(m, [](const auto& rec) -> double { return rec.n_eff(); });
}

std::vector<Gram> gram(const Model& m, const std::optional<std::string>& group, const std::string& instance) {
    return visit_live<std::vector<Gram>>(m, [&](const auto& rec) -> std::vector<Gram> {
        if constexpr (HasGram<KindOf<decltype(rec)>>)
            return grams_of(rec.gram(), group, instance);
        else
            return {};
    });
}

std::size_t row_width(const Model& m) {
    return visit_live<std::size_t>(m, [](const auto& rec) -> std::size_t { return rec.row_width(); });
}

void enforce_window_budget(Model& m, const std::optional<WindowBudget>& budget) {
    if (!budget) return;
    visit_live(m, [&](auto& rec) {
        if constexpr (HasWindow<KindOf<decltype(rec)>>) rec.enforce_window_budget(*budget);
    });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> refused_window(const Model& m) {
    using Refused = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    return visit_live<Refused>(m, [](const auto& rec) -> Refused {
        if constexpr (HasWindow<KindOf<decltype(rec)>>) {
            const WindowAccount& a = rec.window_account();
            if (rec.win && a.refused) return std::pair{*a.refused, rec.win->snaps.every};
        }
        return std::nullopt;
    });
}

StepResult update_sharded(Model& m, std::span<const double> x, std::span<const TargetEntry> y, double dt,
                          double w, const ShardRunner& runner) {
    return visit_live<StepResult>(m, [&](auto& rec) -> StepResult {
        if constexpr (PushesShardedRows<KindOf<decltype(rec)>>)
            return rec.push_row(x, y, dt, w, runner);
        else
            return rec.update(x, y, dt, w);
    });
}

void flush_held(Model& m, const ShardRunner& runner) {
    visit_live(m, [&](auto& rec) {
        if constexpr (FlushesHeldRows<KindOf<decltype(rec)>>) rec.flush_held(runner, false);
    });
}

void on_break(Model& m) {
    visit_live(m, [](auto& rec) {
        if constexpr (ForgetsOnBreak<KindOf<decltype(rec)>>) rec.on_break();
    });
}

void session_blend(Model& m) {
    visit_live(m, [](auto& rec) {
        if constexpr (BlendsSessions<KindOf<decltype(rec)>>) rec.session_blend();
    });
}

bool inflation_table(const Model& m, std::vector<double>& out) {
    return visit_live<bool>(m, [&](const auto& rec) -> bool {
        if constexpr (HasErrorInflation<KindOf<decltype(rec)>>)
            return rec.inflation_table(out);
        else
            return false;
    });
}

bool error_inflation(const Model& m, std::span<const double> x, std::vector<double>& out) {
    return visit_live<bool>(m, [&](const auto& rec) -> bool {
        if constexpr (HasErrorInflation<KindOf<decltype(rec)>>)
            return rec.error_inflation(x, out);
        else
            return false;
    });
}

std::span<const std::vector<double>> coef_support(const Model& m) {
    using Support = std::span<const std::vector<double>>;
    return visit_live<Support>(m, [](const auto& rec) -> Support {
        if constexpr (HasCoefSupport<KindOf<decltype(rec)>>)
            return rec.coef_support();
        else
            return {};
    });
}

std::optional<ClosedBlock> close_block(const Model& m) {
    return visit_live<std::optional<ClosedBlock>>(m, [](const auto& rec) -> std::optional<ClosedBlock> {
        if constexpr (ClosesBlocks<KindOf<decltype(rec)>>)
            return rec.close_block();
        else
            return std::nullopt;
    });
}

std::uint64_t solve_failures(const Model& m) {
    return visit_live<std::uint64_t>(m, [](const auto& rec) -> std::uint64_t {
        if constexpr (CountsSolveFailures<KindOf<decltype(rec)>>)
            return static_cast<std::uint64_t>(rec.solve_failures);
        else
            return 0;
    });
}

bool same_shape(const Model& a, const Model& b) {
    if (a.index() != b.index() || row_width(a) != row_width(b)) return false;
    return visit_live<bool>(a, [&](const auto& x) -> bool {
        using T = KindOf<decltype(x)>;
        const T& y = *static_cast<const T*>(ModelAccess::record(b));  // b is of a's kind, checked above
        if constexpr (HasFeatureCount<T>)
            if (x.cfg->n_features != y.cfg->n_features) return false;
        if constexpr (HasTargetCount<T>)
            if (x.cfg->n_targets != y.cfg->n_targets) return false;
        return true;
    });
}

std::optional<codec::SettingDifference> first_foreign_value(const Model& read, const Model& built, const Seen& seen) {
    if (read.index() != built.index()) throw Internal("internal error: settings of two model kinds compared");
    using Found = std::optional<codec::SettingDifference>;
    return visit_live<Found>(read, [&](const auto& x) -> Found {
        using T = KindOf<decltype(x)>;
        using Saved = typename T::SavedRecord;
        const T& y = *static_cast<const T*>(ModelAccess::record(built));  // of read's kind, checked above
        const Saved& held = x;
        if (auto d = codec::first_setting_difference(held, static_cast<const Saved&>(y), seen)) return d;
        return codec::first_unmade(held, seen);
    });
}

const void* record_at(const Model& m, std::size_t live_at) {
    return m.index() == live_at ? ModelAccess::record(m) : nullptr;
}

SavedModel to_state(const Model& m) {
    return visit_live<SavedModel>(m, [](const auto& rec) -> SavedModel {
        constexpr std::size_t at = kinds::index(KindOf<decltype(rec)>::kind);
        SavedModel out{kStateSchemaCurrent, {}};
        saved_variant(out.model).template emplace<at>(rec.saved());
        return out;
    });
}

namespace {

// The live kind at saved index I + 1 restored from the state.
template <std::size_t I>
Model restore_at(const SavedModel& state) {
    using T = std::variant_alternative_t<I, LiveVariant>;
    return Model(T::restore(state));
}

template <std::size_t... I>
Model restore_live(const SavedModel& state, std::index_sequence<I...>) {
    using Restore = Model (*)(const SavedModel&);
    static constexpr Restore table[] = {&restore_at<I>...};
    return table[saved_variant(state.model).index() - 1](state);
}

}  // namespace

Model restore(const SavedModel& state) {
    const SavedVariant& saved = saved_variant(state.model);
    if (saved.valueless_by_exception()) throw Internal("saved model holds no value");
    // The bare co-moment accumulator stands first in the saved order.
    if (saved.index() == 0) throw StateError::wrong_model("a bank-supported model", kinds::kSavedNames[0]);
    return restore_live(state, std::make_index_sequence<std::variant_size_v<LiveVariant>>{});
}

}  // namespace tamsel::grelt::kinds
