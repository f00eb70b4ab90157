#pragma once
// The saved form of a stream and its restore against a spec. A saved state
// is outside input: every shape the stream will later index is checked
// against the fresh stream the spec builds before the state is taken.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/stream/made_ranges.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt {

// The two flags of Notified that are saved.
struct NotifiedFlags {
    static constexpr std::string_view codec_name = "Notified";
    bool support = false;
    bool unreachable = false;
};

template <class V, codec::Self<NotifiedFlags> R>
void fields(V& v, R& r) {
    v("support", r.support);
    v("unreachable", r.unreachable);
}

// Per-instance lists have one entry per instance, per-slot lists one entry per
// prediction slot; the optional trackers' lists are empty when not kept.
struct StreamState {
    static constexpr std::string_view codec_name = "StreamState";
    ClockState clock;
    std::vector<SavedModel> models;
    std::uint64_t rows_seen = 0;
    std::vector<std::vector<double>> resid_var;
    std::vector<std::vector<double>> resid_w;
    std::vector<std::vector<PageHinkley>> drift;
    std::vector<std::vector<std::vector<P2Quantile>>> resid_q;
    std::vector<std::vector<EwAutoCorr>> autocorr;
    std::vector<std::vector<SlotMetrics>> metrics;
    std::vector<std::vector<Conformal>> conformal;
    std::optional<LastRow> last_row;
    std::optional<DataSummary> summary;
    std::vector<double> decay_time;
    std::vector<double> pending_clock;  // empty without label_delay
    std::vector<NotifiedFlags> notified;
    std::vector<PendingRow> pending;
    std::vector<std::vector<std::vector<double>>> score_pred;  // per instance, oldest first
    std::vector<std::optional<ResidWindow>> resid_win;          // empty when every entry is none
    std::optional<std::string> last_session;
};

// Every field after the first three takes its default when absent. The
// queued-row lists are left out when empty, the arrival predictions when no
// instance holds any, the residual windows when no instance has one.
template <class V, codec::Self<StreamState> R>
void fields(V& v, R& r) {
    using namespace codec;
    const auto none_queued = [](const auto& per) {
        for (const auto& q : per)
            if (!q.empty()) return false;
        return true;
    };
    const auto no_window = [](const auto& per) {
        for (const auto& w : per)
            if (w) return false;
        return true;
    };
    v("clock", r.clock);
    v("models", r.models, per_instance);
    v("rows_seen", r.rows_seen);
    v("resid_var", r.resid_var, defaulted, per_instance, made_in(made::squares));
    v("resid_w", r.resid_w, defaulted, per_instance, made_in(made::weight_of_rows));
    v("drift", r.drift, defaulted, per_instance);
    v("resid_q", r.resid_q, defaulted, per_instance, settings_of("resid_quantiles"));
    v("autocorr", r.autocorr, defaulted, per_instance);
    v("metrics", r.metrics, defaulted, per_instance);
    v("conformal", r.conformal, defaulted, per_instance);
    v("last_row", r.last_row, defaulted);
    v("summary", r.summary, defaulted);
    v("decay_time", r.decay_time, defaulted, per_instance, made_in(made::clock_of_rows));
    // Below 0 where a drift reset zeroed it with rows still queued, whose
    // steps it then gives back as they fall due.
    v("pending_clock", r.pending_clock, defaulted, omit_empty, per_instance, made_in(made::finite));
    v("notified", r.notified, defaulted, per_instance);
    // Each queued row was counted among the rows seen as it arrived
    // (made::queue_of_rows).
    v("pending", r.pending, defaulted, omit_empty, made_in(made::queue_of_rows));
    // The predictions (and conformal widths) a queued row was shown, NaN
    // where withheld, infinite where the model's were.
    v("score_pred", r.score_pred, defaulted, omit_if(none_queued), per_instance, made_in(made::any_number));
    v("resid_win", r.resid_win, defaulted, omit_if(no_window), per_instance);
    v("last_session", r.last_session, defaulted, omit_none);
}
// Compiled once, in state_codec.cpp.
void codec_outlined(std::type_identity<StreamState>);

// The one-row blocks of a spec that a held last row is read back by, made
// once for each stream shape (instances, width) in a row: a spec's streams
// mostly share one.
class RowShapes {
public:
    explicit RowShapes(const Spec& spec) : spec_(spec) {}
    const RowOutputs& of(std::uint64_t instances, std::uint64_t width);
    // The block of a stream's row shape: its instances and its widest row.
    const RowOutputs& of(const Stream& s) { return of(s.instances.size(), s.max_row_width()); }

private:
    const Spec& spec_;
    std::optional<RowOutputs> last_;
    std::uint64_t instances_ = 0;
    std::uint64_t width_ = 0;
};

// The stream's saved form, `facts` those of its spec and `shapes` its spec's;
// the stream is not changed.
StreamState to_state(const Stream& s, const StreamFacts& facts, RowShapes& shapes);

// The saved form of what the stream keeps beside its models that holds
// settings (its clock, trackers, queue, decay times and residual windows),
// and nothing else: what a restore holds a saved stream's settings to.
StreamState checked_parts(const Stream& s, const StreamFacts& facts);

// The stream a saved state of group `key` stands for under `spec`, whose
// facts are `facts`, whose fresh stream is `fresh`, and whose fresh stream's
// checked parts are `built` (a spec's streams share them); throws Refusal
// with the first check that fails. The stream starts as
// a copy of the fresh one, so it shares what every stream of the spec
// shares, its models' configurations among them; every setting the spec
// decides, in a model or beside the models (a tracker, a residual window),
// must be the one the spec builds, and every other number must lie in the
// domain the code keeps it in (a weight at least 0, a decay factor in
// [0, 1], a learned mean finite), else the saved state is refused, naming
// the group, the instance and the value. An empty per-instance list keeps the fresh stream's entries; a list
// of another length than the fresh one's is refused.
Stream restore_stream(const Spec& spec, const StreamFacts& facts, const common::GroupKey& key, const Stream& fresh,
                      const StreamState& built, const StreamState& saved);

}  // namespace tamsel::grelt
