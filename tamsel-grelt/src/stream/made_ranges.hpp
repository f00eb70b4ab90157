#pragma once
// The domains of the stream layer's saved records (a queued row, the drift
// detector, the stream's state), beside the core's (core/made_ranges.hpp),
// which they read by the same names: made::x names either. Only the rules
// are declared here; their bodies are in made_ranges.cpp, one place for a
// reader to look, with what they read.
#include <optional>
#include <string>
#include <vector>

#include "core/made_ranges.hpp"

namespace tamsel::codec {
struct MadeEntry;
}  // namespace tamsel::codec

namespace tamsel::grelt {
struct StreamSeen;
struct PendingRow;
}  // namespace tamsel::grelt

namespace tamsel::grelt::made {

using namespace tamsel::made;

// The least value a drift detector's cumulative sum has reached: it starts
// at 0 and is held at minus the largest double, so finite and at most 0.
std::optional<std::string> least_cum(double m);

// What a queued row has still to wait for its label: within the label
// delay it was queued with, which the steps after it shorten, and above 0
// until it falls due.
std::optional<std::string> label_wait(double wait, const StreamSeen& seen);

// The clock step a queued row arrived with: at most the longest a row hands
// on.
std::optional<std::string> arrival_step(double step, const StreamSeen& seen);

// A queue of rows waiting for their labels: each was counted among the rows
// seen as it arrived, so a queue longer than that would have the models
// learn rows no bound on their sums counts.
std::optional<codec::MadeEntry> queue_of_rows(const std::vector<PendingRow>& q, const StreamSeen& seen);

}  // namespace tamsel::grelt::made
