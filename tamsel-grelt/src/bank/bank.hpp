#pragma once
// The bank: the checked specs, what was derived from each once, one map of
// streams of each spec keyed by group, the closed groups not yet read, the
// bookkeeping of monotone closing, the readiness notices, the refusal that
// stops a bank whose chunk failed half-learned, and the rows fed. It runs a
// chunk two ways: learning (fit) and scoring (predict), on the bank pool.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock_step.hpp"
#include "core/pca.hpp"
#include "grelt/common/interrupt.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/bank/run/group.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/bank/output/plan.hpp"
#include "grelt/bank/stream_table.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::bank {

// The last principal components of one closing key of an ew_cov spec.
struct PcaKey {
    std::uint64_t spec = 0;
    std::optional<common::GroupKey> group;  // only under group_close = "session" (the null group included)
    std::string instance;
    auto operator<=>(const PcaKey&) const = default;
};

// The output storage learning runs leave, one for each `Spec`, taken up by the
// next run: a stream of chunks then writes into pages already in memory
// instead of faulting fresh ones in every chunk. Only what the last chunk
// used is kept (a buffer with room for far more goes), and only while the
// whole stays within kMaxBytes, since every bank of a process keeps its own;
// larger storage goes to the process-wide cache of large blocks
// (common/aligned.hpp). A copy of a bank starts with none.
struct SpareStorage {
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    std::vector<RowOutputs> per_spec;

    SpareStorage() = default;
    SpareStorage(const SpareStorage&) {}
    SpareStorage& operator=(const SpareStorage&) {
        per_spec.clear();
        return *this;
    }
    SpareStorage(SpareStorage&&) = default;
    SpareStorage& operator=(SpareStorage&&) = default;

    // The storage left for spec `spec` of `specs`, to take buffers from.
    RowOutputs* for_spec(std::size_t spec, std::size_t specs);
    // Keeps the buffers of `store` that the chunk used at least half of, for
    // spec `spec`, when the kept storage stays within the bound; else lets go
    // of them and of what the spec kept before.
    void keep(std::size_t spec, RowOutputs&& store) noexcept;
};

struct Bank {
    std::vector<Spec> specs;
    std::vector<tamsel::ClockRules> clock_rules;
    std::vector<SpecPlan> plans;
    std::vector<StreamTable> streams;
    std::vector<ClosedRow> closed;  // oldest first
    std::vector<std::optional<common::GroupKey>> high_water;
    std::map<PcaKey, Pca> pca_prev;
    std::vector<KeyKind> key_integer;
    std::optional<std::string> refusal;
    std::vector<std::string> notices;  // oldest first
    std::uint64_t rows_fed = 0;
    SpareStorage spare_storage;
    // Per spec, the most values a row's coefficient or support list has held,
    // so that the next chunk's output makes room for its lists before any
    // row is learned (0 until known); a copy starts from it too.
    std::vector<std::uint64_t> list_room;
    // Per spec, a stream as a new group (or a group's next session) starts
    // it, made once on first need: such a stream is its copy, without
    // deriving the spec's models again.
    std::vector<std::optional<Stream>> fresh_streams;

    // Checks every spec, then the names, the clock rules and the plans;
    // throws Refusal with the first failure. Builds no stream.
    static Bank create(std::vector<Spec> specs);

    // One learning run over a chunk; one output per spec, in spec order. A
    // failure before learning begins leaves the bank as it was; after, it
    // drops the groups the chunk made and stops the bank (`refusal`).
    // Running out of memory leaves as OutOfMemory, naming what was being done.
    // A raised `interrupt` ends the run with common::Interrupted, on the same
    // terms: before learning, nothing changed; after, the bank stops. Once
    // every row is learned, the run completes whatever the interrupt says.
    std::vector<SpecOutput> fit_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt = nullptr);
    // One scoring run over a chunk; changes nothing.
    std::vector<SpecOutput> predict_chunk(const input::ChunkInputs& in,
                                          const common::Interrupt* interrupt = nullptr) const;

    // "this bank cannot go on: ..." when a refusal is recorded.
    void check_refusal() const;

    // Stops the bank, for a chunk whose rows were learned but whose outputs
    // never left: why() becomes the refusal. Should even that text not fit in
    // memory, `spare`, made while memory was at hand, stands in: the bank is
    // stopped whatever else fails.
    template <class Why>
    void stop(Why&& why, std::string&& spare) noexcept {
        try {
            refusal = why();
        } catch (...) {
            refusal.emplace(std::move(spare));
        }
    }

private:
    std::vector<SpecOutput> learn_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt);
    // Spec `spec`'s fresh stream; throws Refusal as Stream::create.
    const Stream& fresh_stream(std::size_t spec);
    std::vector<SpecOutput> score_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) const;
};

}  // namespace tamsel::grelt::bank
