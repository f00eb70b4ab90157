/*
 * Tests saved stream values against their allowed ranges; a rule gives nullopt for a value it
 * accepts and otherwise a description of what it expects.
 */
#include "grelt/stream/made_ranges.hpp"

#include <limits>

#include "core/codec/field_options.hpp"
#include "core/num/float_text.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::made {

std::optional<std::string> least_cum(double m) {
    // NaN fails both comparisons and minus infinity the second, so neither is accepted.
    if (m <= 0.0 && m >= -std::numeric_limits<double>::max()) return std::nullopt;
    return "finite and at most 0";
}

std::optional<std::string> label_wait(double wait, const StreamSeen& seen) {
    // The presence test comes first because the last comparison reads through label_delay.
    if (seen.label_delay && wait > 0.0 && wait <= *seen.label_delay) return std::nullopt;
    return "in (0, " + float_text(seen.label_delay.value_or(0.0)) + "]";
}

std::optional<std::string> arrival_step(double step, const StreamSeen& seen) {
    if (step >= 0.0 && step <= seen.max_step) return std::nullopt;
    return within(0.0, seen.max_step);
}

std::optional<codec::MadeEntry> queue_of_rows(const std::vector<PendingRow>& q, const StreamSeen& seen) {
    // Equality passes: with 3 rows seen, 3 queued rows are accepted and 4 are not.
    if (q.size() <= seen.rows) return std::nullopt;
    return codec::MadeEntry{".length", static_cast<double>(q.size()), "a queue",
                            "of at most the " + std::to_string(seen.rows) + " rows seen"};
}

}  // namespace tamsel::grelt::made
