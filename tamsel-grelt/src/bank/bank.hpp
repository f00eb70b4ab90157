#pragma once
// The bank: the checked specs, what was derived from each once, one map of
// streams of each spec keyed by group, the closed groups not yet read, the
// bookkeeping of monotone closing, the readiness notices, the refusal that
// stops a bank whose chunk failed half-learned, and the rows fed. It runs a
// chunk two ways, fit (learning from it) and predict (changing nothing), on
// the bank pool.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock_step.hpp"
#include "core/pca.hpp"
#include "grelt/common/interrupt.hpp"
#include "grelt/common/strided.hpp"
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

// What the bank holds of one spec: the checked spec and what was derived
// from it once, its streams keyed by group, the bookkeeping of monotone
// closing, the widest list its rows have carried and the stream a new group
// starts from.
struct SpecSlot {
    Spec spec;
    StreamFacts facts;  // what the spec's streams share
    SpecPlan plan;
    StreamTable streams;
    std::optional<common::GroupKey> high_water;
    KeyKind key_integer = KeyKind::unknown;
    // The most values a row's coefficient or support list has held, so that
    // the next chunk's output makes room for its lists before any row is
    // learned (0 until known); a copy starts from it too.
    std::uint64_t list_values = 0;
    // A stream as a new group (or a group's next session) starts it, made
    // once on first need: such a stream is its copy, without deriving the
    // spec's models again.
    std::optional<Stream> fresh_stream;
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

// The bank. Its runs, queries, closing and loading change it only through
// the operations below, which keep these invariants (and where each is
// checked):
// - Each model the bank runs has one SpecSlot, made by create and never
//   added or removed: all the bank keeps for that model lies together in
//   it, so no list can fall out of step with another.
// - A stopped bank refuses: once `refusal` is set, every run and save
//   refuses, and nothing clears it. (check_refusal, first thing in each.)
// - Groups and their streams agree: streams()[s] holds one stream for each
//   group of spec s the bank holds, a stream of that spec (a copy of its
//   fresh stream, or one restored against it); a fit run that fails drops
//   the groups it made; a spec without `group` holds at most the group of
//   the empty key. (restore_group refuses a group held already, and another
//   key for such a spec.)
// - Closed rows name a spec of the bank. (check_closed_specs, before any
//   row is queued.)
// - Kept storage matches the specs: spare storage is one storage per spec
//   or none, within SpareStorage::kMaxBytes. (SpareStorage::for_spec and
//   keep.)
class Bank {
public:
    // Checks every spec, then the names, the clock rules and the plans;
    // throws Refusal with the first failure. Builds no stream.
    static Bank create(std::vector<Spec> specs);

    // The most rows a bank counts as fed. A chunk's height is a signed 64-bit
    // count (an Arrow length), so a count within this bound takes any next
    // chunk without passing the 64 bits it is kept in. A fit run that would
    // carry the count past it is refused before it learns, and a load refuses
    // a file whose count is past it, so every bank saves and loads back.
    static constexpr std::uint64_t kMaxRowsFed = std::numeric_limits<std::int64_t>::max();

    // ---- The runs
    // One fit run over a chunk; one output per spec, in spec order. A chunk
    // that would carry rows_fed() past kMaxRowsFed is refused first. A
    // failure before learning begins leaves the bank as it was; after, it
    // drops the groups the chunk made and stops the bank (`refusal`).
    // Running out of memory leaves as OutOfMemory, naming what was being done.
    // A raised `interrupt` ends the run with common::Interrupted, on the same
    // terms: before learning, nothing changed; after, the bank stops. Once
    // every row is learned, the run completes whatever the interrupt says.
    std::vector<SpecOutput> fit_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt = nullptr);
    // One predict run over a chunk; changes nothing.
    std::vector<SpecOutput> predict_chunk(const input::ChunkInputs& in,
                                          const common::Interrupt* interrupt = nullptr) const;

    // ---- What the bank holds, for queries and saves
    // Each a view of one member of every spec's record, in spec order.
    common::Strided<const Spec> specs() const noexcept { return of(&SpecSlot::spec); }
    common::Strided<const StreamFacts> stream_facts() const noexcept { return of(&SpecSlot::facts); }
    common::Strided<const SpecPlan> plans() const noexcept { return of(&SpecSlot::plan); }
    common::Strided<const StreamTable> streams() const noexcept { return of(&SpecSlot::streams); }
    common::Strided<const std::optional<common::GroupKey>> high_water() const noexcept {
        return of(&SpecSlot::high_water);
    }
    common::Strided<const KeyKind> key_integer() const noexcept { return of(&SpecSlot::key_integer); }
    const std::vector<ClosedRow>& closed() const noexcept { return closed_; }  // oldest first
    const std::map<PcaKey, Pca>& pca_prev() const noexcept { return pca_prev_; }
    const std::optional<std::string>& refusal() const noexcept { return refusal_; }
    const std::vector<std::string>& notices() const noexcept { return notices_; }  // oldest first
    std::uint64_t rows_fed() const noexcept { return rows_fed_; }
    const SpareStorage& spare_storage() const noexcept { return spare_storage_; }

    // "this bank cannot go on: ..." when a refusal is recorded.
    void check_refusal() const;

    // Stops the bank, for a chunk whose rows were learned but whose outputs
    // never left: why() becomes the refusal. Should even that text not fit in
    // memory, `spare`, made while memory was at hand, stands in: the bank is
    // stopped whatever else fails.
    template <class Why>
    void stop(Why&& why, std::string&& spare) noexcept {
        try {
            refusal_ = why();
        } catch (...) {
            refusal_.emplace(std::move(spare));
        }
    }

    // ---- What callers take from the bank
    // Removes every group of `keys` from spec `spec`'s map, or from every map
    // without a spec; returns the count removed. Nothing else of the bank
    // changes. Throws "spec index {} out of range" before anything is removed.
    std::uint64_t drop_groups(std::span<const common::GroupKey> keys, std::optional<std::uint64_t> spec);
    // Takes the closed rows of spec `spec` (or every row) out of the queue;
    // the others keep their order.
    void drain_closed(std::optional<std::uint64_t> spec) noexcept;
    // Lets go of the notices, and their room, once the caller has their copy.
    void clear_notices() noexcept { std::vector<std::string>().swap(notices_); }

    // ---- Closing (closing.cpp)
    // After a chunk has learned and assembled: every held group of a monotone
    // spec whose key orders below the chunk's largest is closed and removed,
    // its rows appended to `closed`, and the spec's high-water key moves.
    // The spec's table then shrinks, which moves its streams: the chunk's
    // work items are done by then, and their stream pointers are not read
    // again.
    void close_monotone(const std::vector<SpecGroups>& groups, const MonotoneFlags& flags,
                        std::vector<ClosedRow>& closed);
    // Sorts a chunk's closed rows (close row, spec, group, instance), aligns
    // the principal components of ew_cov closes, and appends them to the queue.
    void order_closed_rows(std::vector<ClosedRow> rows);

    // ---- Restoring a saved bank, into one that create made
    // Adds group `key` of spec `spec` with make(fresh), a stream of that spec
    // made from the spec's fresh stream; a group held already, or one a
    // spec without `group` cannot hold, is refused before make() runs. The
    // stream as held.
    template <class Make>
    Stream& restore_group(std::size_t spec, common::GroupKey key, Make&& make) {
        check_new_group(spec, key);
        return slots_[spec].streams.emplace(std::move(key), make(fresh_stream(spec))).first->second;
    }
    // Appends saved closed rows, each checked against its spec beforehand.
    void restore_closed(std::vector<ClosedRow> rows);
    void restore_high_water(std::size_t spec, common::GroupKey key);
    void restore_key_kind(std::size_t spec, KeyKind kind);
    void restore_pca(PcaKey key, Pca pca);
    void restore_rows_fed(std::uint64_t rows) noexcept { rows_fed_ = rows; }

private:
    struct FitRun;  // one fit_chunk's steps (chunk_run.cpp)

    Bank() = default;

    // Spec `spec`'s fresh stream; throws Refusal as Stream::create.
    const Stream& fresh_stream(std::size_t spec);
    // Throws Refusal unless spec `spec` exists, may hold group `key` and
    // does not hold it yet.
    void check_new_group(std::size_t spec, const common::GroupKey& key) const;
    // Throws Internal when a row names no spec of the bank.
    void check_closed_specs(std::span<const ClosedRow> rows) const;
    // One member of every spec's record.
    template <class M>
    common::Strided<const M> of(M SpecSlot::*member) const noexcept {
        return {std::span<const SpecSlot>(slots_), member};
    }
    template <class M>
    common::Strided<M> of(M SpecSlot::*member) noexcept {
        return {std::span<SpecSlot>(slots_), member};
    }

    std::vector<SpecSlot> slots_;  // one per spec, in spec order
    std::vector<ClosedRow> closed_;
    std::map<PcaKey, Pca> pca_prev_;
    std::optional<std::string> refusal_;
    std::vector<std::string> notices_;
    std::uint64_t rows_fed_ = 0;
    SpareStorage spare_storage_;
};

// Throws Refusal "spec index {} out of range" unless `spec` names a spec of `bank`.
void check_spec_index(const Bank& bank, std::uint64_t spec);

}  // namespace tamsel::grelt::bank
