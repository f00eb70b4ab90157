// A bank loaded from any bytes: the load refuses or succeeds, never crashes.
// A loaded bank saves to bytes that load back to the same bytes, and every
// stream it restored scores and learns a few rows: whatever a file held, the
// code that reads the restored state later must find it in shape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/state/save.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/stream/rows.hpp"
#include "grelt/stream/stream.hpp"

using tamsel::Refusal;
using namespace tamsel::grelt;

namespace {

constexpr std::size_t kRows = 6;

// Rows for one stream of the spec: every column the spec reads, the clock
// in the form the stream last saw, later than any saved clock.
struct Rows {
    RowMajor features;
    std::vector<std::vector<double>> targets;
    std::vector<std::span<const double>> target_spans;
    std::vector<double> clock_f64;
    std::vector<std::int64_t> clock_ns;
    std::vector<std::int64_t> session;
    std::vector<double> weight;
    std::vector<std::uint64_t> positions;

    Rows(const Spec& spec, const Stream& s) {
        features.n_cols = spec.features.size();
        for (std::size_t r = 0; r < kRows; ++r)
            for (std::size_t j = 0; j < features.n_cols; ++j)
                features.values.push_back(r % 3 == 2 && j == 0 ? 1e300 : 0.25 * static_cast<double>(r + j));
        for (std::size_t t = 0; t < spec.targets.size(); ++t) {
            targets.emplace_back();
            for (std::size_t r = 0; r < kRows; ++r)
                targets.back().push_back(r == 3 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(r));
        }
        target_spans.assign(targets.begin(), targets.end());
        const bool nanos = s.clock.prev_clock && s.clock.prev_clock->index() == 1;
        for (std::size_t r = 0; r < kRows; ++r) {
            if (spec.clock && nanos) clock_ns.push_back(std::int64_t{4'000'000'000'000'000'000} + static_cast<std::int64_t>(r));
            if (spec.clock && !nanos) clock_f64.push_back(1e15 + static_cast<double>(r));
            if (spec.session) session.push_back(static_cast<std::int64_t>(r / 2));
            if (spec.weight) weight.push_back(1.0);
            positions.push_back(r);
        }
    }

    StreamInputs inputs() const {
        StreamInputs in;
        in.features = &features;
        in.targets = target_spans;
        in.clock_f64 = clock_f64;
        in.clock_ns = clock_ns;
        in.session = session;
        in.weight = weight;
        return in;
    }
};

void exercise(const Spec& spec, const StreamFacts& facts, Stream& s) {
    const Rows rows(spec, s);
    const StreamInputs in = rows.inputs();
    RowOutputs scored = RowOutputs::make(spec, s.instances.size(), s.max_row_width(), kRows);
    stream::predict_chunk(s, spec, facts, in, rows.positions, 0, scored);
    RowOutputs learned = RowOutputs::make(spec, s.instances.size(), s.max_row_width(), kRows);
    try {
        const auto coef_row = stream::last_usable_row(in, 0, rows.positions.size());
        if (!stream::fit_batch(s, spec, facts, in, rows.positions, 0, learned, coef_row)) s.keep_last_row(learned);
    } catch (const Refusal&) {
        // A window past its budget refuses the chunk; that is an answer.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<bank::Bank> loaded;
    try {
        loaded.emplace(bank::load_bytes(std::span<const std::uint8_t>(data, size)));
    } catch (const Refusal&) {
        return 0;
    }
    const std::vector<std::uint8_t> first = bank::save_bytes(*loaded);
    FUZZ_CHECK(bank::save_bytes(bank::load_bytes(first)) == first);
    // Each loaded stream steps as a copy: the bank's own change only through its runs.
    for (std::size_t i = 0; i < loaded->specs().size(); ++i)
        for (const auto& [key, held] : loaded->streams()[i]) {
            Stream s = held;
            exercise(loaded->specs()[i], loaded->stream_facts()[i], s);
        }
    return 0;
}
