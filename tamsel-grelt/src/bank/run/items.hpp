#pragma once
// The work of one (spec, group) in a chunk run: the clock walk that refuses a
// chunk before anything is learned, the fit item that feeds the group's rows
// to its stream in batches (closing it at session changes), and the scoring
// item. Each item owns its stream for the pass; items share only read-only
// inputs, so they run side by side on the bank pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock_step.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/bank/run/group.hpp"
#include "grelt/bank/run/spec_rows.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::bank {

struct WorkItem {
    std::size_t spec = 0;
    const GroupEntry* group = nullptr;
    std::uint64_t offset = 0;  // the group's first row among the spec's row buffers
    Stream* stream = nullptr;
};

// What an item hands back: its places in the storage's lists, whether its
// stream holds notices to collect, and what only some items give: the
// coefficient and support lists its rows carried when they had no places
// (per instance), the refusal that ended it early, the closed rows of the
// sessions it closed. A chunk of many one-row groups makes one flat list of
// these, a few words each, and no buffer per group.
struct ItemOutput {
    struct Rare {
        std::vector<CarriedLists> coef;
        std::vector<CarriedLists> support_coef;
        std::optional<std::string> error;
        std::vector<ClosedRow> closed;
    };
    // The item's places in its storage's lists, when the storage made them
    // (see RowOutputs::list_base); list_used is null otherwise.
    std::size_t list_base = 0;
    std::size_t list_room = 0;
    std::uint32_t* list_used = nullptr;
    std::unique_ptr<Rare> rare;  // made by the first item that gives any of it
    bool noticed = false;

    Rare& more() {
        if (!rare) rare = std::make_unique<Rare>();
        return *rare;
    }
};

// How messages name a stream: "spec {}" and, unless the key is null, " group {}".
std::string stream_name(const Spec& spec, const common::GroupKey& key);

// The spec's row buffers as a stream reads them.
StreamInputs stream_inputs(const SpecRows& rows);

// The walk of one item's clock over its rows, read through `in` (made once
// for every item of the pass); the refusal's message, or none.
std::optional<std::string> walk_item(const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                                     const WorkItem& item, std::uint64_t row_base);

// The items below read the spec's rows through `in`, stream_inputs(rows),
// made once for all the items of a pass rather than once per item, and write their
// rows into `store`, the spec's storage over the chunk (see spec_storage),
// in the spec's grouped row order: the item's rows at item.offset on, one
// stretch per group, so items of one spec write disjoint elements side by
// side and each keeps its writes close together.

// The most rows of the item that may carry a coefficient list: its last
// usable row, and every coef_every-th under that setting (every row when sessions
// close, as each starts its count afresh).
std::uint64_t list_rows(const Spec& spec, const WorkItem& item);

// Feeds the item's rows, writing their outputs into `store` and what else
// they give into `out`. A session that closes starts the next one as a copy
// of `fresh`, the spec's fresh stream, which a spec that closes sessions has
// made.
void run_fit_item(const Spec& spec, const StreamFacts& facts, const SpecRows& rows, const StreamInputs& in,
                  WorkItem& item, std::uint64_t row_base, RowOutputs& store, const std::optional<Stream>& fresh,
                  ItemOutput& out);

// Scores the item's rows into `store`. Rows that start the stream afresh are
// scored on copies of `fresh`, the spec's fresh stream, which every stream
// the bank holds was made or restored from.
ItemOutput run_predict_item(const Spec& spec, const StreamFacts& facts, const StreamInputs& in,
                            const WorkItem& item, RowOutputs& store, const std::optional<Stream>& fresh);

// The spec's row storage over a chunk of `height` rows, shaped as `stream`
// (any stream of the spec; null: a fresh one), its rows unset: each item
// fills its own rows as it starts, on its own thread, so no one thread
// writes the whole storage before the items run side by side. The buffers
// of `reuse` (a storage an earlier chunk left) are taken where they fit.
RowOutputs spec_storage(const Spec& spec, const Stream* stream, std::uint64_t height,
                        RowOutputs* reuse = nullptr);

// Fills the rows of `store` that none of the spec's `items` covers (the rows
// of groups scoring has no stream for): they stay invalid, hence null.
void fill_uncovered(RowOutputs& store, std::span<const WorkItem* const> items);

// Gives each item of one spec its places in the spec's storage's lists
// (list_rows places an instance), `used` counting what they fill (two per
// instance an item, made here); each place holds `width` values, and the
// storage's lists are made to their total, one buffer of extents and one of
// values per instance and kind, whatever the number of items.
void make_list_places(const Spec& spec, RowOutputs& store, std::span<const WorkItem* const> items,
                      std::span<ItemOutput* const> outs, std::vector<std::uint32_t>& used, std::size_t width);

// Gathers every item's coefficient lists in their storage, in storage row
// order: those of the places the items filled, their values moved together,
// then those items made.
void merge_lists(RowOutputs& store, std::span<ItemOutput* const> items);

// "spec {}: clock column {} goes backwards by {} at row {} ..." for a refused step.
std::string clock_backwards_error(const Spec& spec, std::uint64_t row, const ClockRefusal& refusal);

// The refusal of a window past its memory budget.
std::string window_message(const Spec& spec, const common::GroupKey& key, std::uint64_t bytes, std::uint64_t every);

}  // namespace tamsel::grelt::bank
