#pragma once
// The saved form of a stream and its restore against a spec. A saved state
// is outside input: every shape the stream will later index is checked
// against the fresh stream the spec builds before the state is taken.
#include <optional>
#include <string>
#include <vector>

#include "grelt/stream/stream.hpp"

namespace tamsel::grelt {

// The two flags of Notified that are saved.
struct NotifiedFlags {
    bool support = false;
    bool unreachable = false;
};

// Per-instance lists have one entry per instance, per-slot lists one entry per
// prediction slot; the optional trackers' lists are empty when not kept.
struct StreamState {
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

// The stream's saved form; the stream is not changed.
StreamState to_state(const Stream& s);

// The stream a saved state stands for under `spec`; throws Refusal with the
// first check that fails.
Stream restore_stream(const Spec& spec, const StreamState& saved);

}  // namespace tamsel::grelt
