// The two chunk runs. Fit: group, check, extract, walk every clock, then
// learn every (spec, group) on the pool, assemble, compare, close and queue.
// What the bank keeps when a run fails depends on where: before anything is
// learned the bank is as it was; after, whatever the failure (running out of
// memory too), the chunk's new groups go, the failure is recorded and the bank
// refuses to go on, since its streams hold rows whose output never left.
// Predict runs the same phases (ChunkRun) on the streams as they are and
// changes nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/count_limit.hpp"
#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/run/items.hpp"
#include "grelt/bank/run/spec_rows.hpp"
#include "grelt/common/aligned.hpp"
#include "grelt/common/fetch.hpp"
#include "grelt/common/pool.hpp"

namespace tamsel::grelt::bank {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A spec named like an input column would have its output replace it.
void check_output_names(common::Strided<const Spec> specs, const input::ChunkInputs& in) {
    for (const Spec& s : specs)
        for (const std::string& name : in.names)
            if (name == s.name)
                throw arrow::InputError(arrow::ErrorKind::duplicate,
                                        "spec " + text::quoted(s.name) +
                                            " has the same name as an input column; the output struct would "
                                            "replace it. Rename the spec.");
}

// Each spec's groups, sized for as many as the bank holds of it.
std::vector<SpecGroups> group_all(common::Strided<const Spec> specs, common::Strided<const StreamTable> held,
                                  const input::ChunkInputs& in, const common::Interrupt* interrupt,
                                  const char* interrupted) {
    return common::parallel_map(specs.size(), [&](std::size_t i) {
        return while_doing([&] { return "grouping the rows of spec " + text::quoted(specs[i].name); },
                           [&] { return group_rows(in, specs[i], interrupt, interrupted, held[i].size()); });
    });
}

std::vector<RowOrder> orders_of(const std::vector<SpecGroups>& groups) {
    std::vector<RowOrder> out;
    for (const auto& g : groups) out.push_back(row_groups(g));
    return out;
}

// Each group's stream, spec by spec and in group order; null where there is none.
using GroupStreams = std::vector<std::vector<Stream*>>;

// A chunk of one row for each of many groups reaches a new stream at every
// item, and its step waits on the stream's cache misses one after another.
// The items ahead are asked for first, each stage reading only what the one
// before it fetched: the stream itself kItemsAhead[0] items on, its list of
// instances kItemsAhead[1] on, their models kItemsAhead[2] on, and then the
// models' lists, level by level (Model::kPartDepths), where a spec's models
// keep enough of them beyond their records to be worth the walks.
constexpr std::size_t kItemsAhead[] = {12, 9, 6, 3, 1};
constexpr std::size_t kStages = std::size(kItemsAhead);
// The stages before the lists: the stream, its instances, their models.
constexpr std::size_t kRecordStages = 3;
static_assert(kStages == kRecordStages + Model::kPartDepths);
constexpr std::size_t kPartsWorthWalking = 4 * common::kCacheLine;

void fetch_stage(const Stream& s, std::size_t stage) noexcept {
    using common::fetch_bytes;
    if (stage == 0) {
        fetch_bytes(&s, sizeof(Stream));
    } else if (stage == 1) {
        fetch_bytes(s.instances.data(), s.instances.size() * sizeof(ModelInstance));
    } else if (stage == 2) {
        for (const ModelInstance& m : s.instances) m.model.fetch_ahead();
    } else {
        for (const ModelInstance& m : s.instances) m.model.fetch_parts(stage - kRecordStages);
    }
}

// Whether the models of a stream keep enough beyond their records for the
// walks that fetch it to pay: a one-column accumulator keeps its few values
// inside its record, and walking it would cost more than it saves.
bool worth_walking(const Stream& s) noexcept {
    std::size_t bytes = 0;
    for (const ModelInstance& m : s.instances) bytes += m.model.part_bytes();
    return bytes >= kPartsWorthWalking;
}

// The stream a work item steps: a fit run's own, or a scoring run's, which
// only reads it; WorkItem holds a mutable pointer for the fit run's sake.
Stream* item_stream(Stream& s) noexcept { return &s; }
Stream* item_stream(const Stream& s) noexcept { return const_cast<Stream*>(&s); }

// One look-up per group in the spec's map; `missing(s, key)` gives the stream
// of a group the map lacks, or null. With many groups each look-up is two
// cache misses (the index place, then the entry), so the places of the
// groups kGroupsAhead on and the entries of those half as far on are
// fetched first.
template <class Maps, class Missing>
GroupStreams streams_of(const std::vector<SpecGroups>& groups, const Maps& maps, Missing&& missing) {
    constexpr std::size_t kGroupsAhead = 16;
    GroupStreams found(groups.size());
    std::uint32_t hashes[kGroupsAhead];
    for (std::size_t s = 0; s < groups.size(); ++s) {
        const SpecGroups& g = groups[s];
        const std::size_t n = g.size();
        found[s].reserve(n);
        const auto fetch = [&](std::size_t e) {
            hashes[e % kGroupsAhead] = StreamTable::hash_of(g[e].key);
            maps[s].fetch_ahead(hashes[e % kGroupsAhead], false);
        };
        for (std::size_t e = 0; e < std::min(n, kGroupsAhead); ++e) fetch(e);
        for (std::size_t e = 0; e < n; ++e) {
            if (e + kGroupsAhead / 2 < n) maps[s].fetch_ahead(hashes[(e + kGroupsAhead / 2) % kGroupsAhead], true);
            const std::uint32_t hash = hashes[e % kGroupsAhead];
            if (e + kGroupsAhead < n) fetch(e + kGroupsAhead);
            auto* const at = maps[s].find(g[e].key, hash);
            found[s].push_back(at == nullptr ? missing(s, g[e].key) : item_stream(at->second));
        }
    }
    return found;
}

// One work item per (spec, group) with a stream, largest first (stably: spec
// order, then group order).
std::vector<WorkItem> work_items(const std::vector<SpecGroups>& groups, const GroupStreams& streams) {
    std::size_t count = 0;
    for (const auto& g : groups) count += g.size();
    std::vector<WorkItem> items;
    items.reserve(count);
    for (std::size_t s = 0; s < groups.size(); ++s) {
        std::uint64_t offset = 0;
        for (std::size_t e = 0; e < groups[s].size(); ++e) {
            const GroupEntry& g = groups[s][e];
            if (Stream* st = streams[s][e]) items.push_back({s, &g, offset, st});
            offset += g.rows.size();
        }
    }
    const auto larger = [](const WorkItem& a, const WorkItem& b) { return a.group->rows.size() > b.group->rows.size(); };
    // Groups of one size each, as in a chunk of one row per group, are in order already.
    if (!std::is_sorted(items.begin(), items.end(), larger)) std::stable_sort(items.begin(), items.end(), larger);
    return items;
}

// Every spec's rows as its streams read them, under the run's interrupt.
std::vector<StreamInputs> inputs_of(const std::vector<SpecRows>& rows, const common::Interrupt* interrupt) {
    std::vector<StreamInputs> out;
    out.reserve(rows.size());
    for (const SpecRows& r : rows) {
        out.push_back(stream_inputs(r));
        out.back().interrupt = interrupt;
    }
    return out;
}


// The notices of one stream, with the spec and group they concern.
void collect_notices(const Spec& spec, const common::GroupKey& key, Stream& s, std::vector<std::string>& out) {
    for (std::string& text : s.take_notices()) out.push_back(stream_name(spec, key) + ": " + text);
}

// Runs one work item; running out of memory names its spec and group.
template <class F>
auto item_run(std::string_view doing, const Spec& spec, const WorkItem& item, F&& f) {
    return while_doing([&] { return std::string(doing) + " the rows of " + stream_name(spec, item.group->key); },
                       std::forward<F>(f));
}

// The storage over the chunk of every spec of the phase, shaped by the
// first of its items' streams; the items fill their own rows.
// A fit run takes the buffers an earlier chunk left in `spare`.
template <class Items>
void make_stores(common::Strided<const Spec> specs, common::Strided<const SpecPlan> plans, std::uint64_t height, bool second,
                 const Items& mine, std::vector<RowOutputs>& stores, SpareStorage* spare = nullptr) {
    std::vector<std::vector<const WorkItem*>> per_spec(specs.size());
    for (const auto* it : mine) per_spec[it->spec].push_back(it);
    for (std::size_t sp = 0; sp < specs.size(); ++sp) {
        if (plans[sp].second_phase() != second) continue;
        RowOutputs* reuse = spare ? spare->for_spec(sp, specs.size()) : nullptr;
        stores[sp] = spec_storage(specs[sp], per_spec[sp].empty() ? nullptr : per_spec[sp].front()->stream, height,
                                  reuse);
        fill_uncovered(stores[sp], per_spec[sp]);
    }
}

// The most values one list of the storage holds.
std::uint64_t longest_list(const RowOutputs& store) {
    std::uint64_t most = 0;
    for (const auto* all : {&store.coef, &store.support_coef})
        for (const CarriedLists& lists : *all)
            most = std::max<std::uint64_t>(most, lists.longest());
    return most;
}

}  // namespace

RowOutputs* SpareStorage::for_spec(std::size_t spec, std::size_t specs) {
    if (per_spec.size() != specs) per_spec.assign(specs, RowOutputs{});
    return &per_spec[spec];
}

void SpareStorage::keep(std::size_t spec, RowOutputs&& store) noexcept {
    if (spec >= per_spec.size()) return;
    per_spec[spec] = RowOutputs{};
    // A buffer with room for more than twice what the chunk used was left by
    // a larger chunk: it goes, so what is kept follows the last chunk.
    if (store.positions.capacity() / 2 > store.rows()) std::vector<std::uint64_t>().swap(store.positions);
    RowOutputs::each_row_buffer([&](auto member) {
        auto& buf = store.*member;
        if (buf.capacity() / 2 > buf.size()) std::remove_reference_t<decltype(buf)>().swap(buf);
    });
    // The lists' places likewise, and all of them with the rows they served.
    // Their values go with them: the places' stretches were made for as many
    // lists, and lists shorter than a stretch leave their values' room unused.
    const bool rows_kept = store.valid.capacity() > 0;
    for (auto* all : {&store.coef, &store.support_coef})
        for (CarriedLists& lists : *all)
            if (!rows_kept || lists.lists.capacity() / 2 > lists.lists.size()) lists = CarriedLists();
    std::size_t kept = store.room_bytes();
    for (const RowOutputs& o : per_spec) kept += o.room_bytes();
    if (kept > kMaxBytes) return;
    // The lists stay with their room: the next chunk's rows fill them again.
    per_spec[spec] = std::move(store);
}

namespace {

// What the two runs share: the chunk's groups, rows and work items, and the
// phases they step through. The first phase runs the items of the specs
// without a link, the second, only when a spec is linked, those of the
// linked specs, whose targets compare the first phase's outputs. In each
// phase the items step side by side on the pool into their spec's storage,
// the lists they carried are gathered there, and the phase's specs are
// assembled into their output slots.
struct ChunkRun {
    common::Strided<const Spec> specs;
    common::Strided<const StreamTable> streams;  // the bank's, as the chunk found them
    common::Strided<const SpecPlan> plans;
    common::Strided<const StreamFacts> facts;
    const input::ChunkInputs& in;
    const common::Interrupt* interrupt;
    const bool linked;  // a spec of the bank is linked: the run has two phases

    std::vector<SpecGroups> groups;
    std::vector<RowOrder> orders;
    std::vector<SpecRows> rows;
    std::vector<WorkItem> items;  // largest first
    std::vector<std::size_t> phase_items[2];  // the work items of each phase, by index
    std::vector<RowOutputs> stores;           // per spec, its rows' outputs over the chunk
    std::vector<ItemOutput> outs;             // per work item
    std::vector<std::vector<ItemOutput*>> views;  // per spec, its items' outputs
    std::vector<std::exception_ptr> failures[2];
    std::vector<StreamInputs> inputs;  // per spec, its rows as its streams read them
    OutputSlots slots;

    ChunkRun(const Bank& bank, const input::ChunkInputs& chunk, const common::Interrupt* stop)
        : specs(bank.specs()),
          streams(bank.streams()),
          plans(bank.plans()),
          facts(bank.stream_facts()),
          in(chunk),
          interrupt(stop),
          linked(std::any_of(plans.begin(), plans.end(), [](const SpecPlan& p) { return p.second_phase(); })),
          slots(specs.size()) {}

    // Every spec's rows in groups, and each spec's row order.
    void group_rows(const char* interrupted) {
        check_output_names(specs, in);
        groups = group_all(specs, streams, in, interrupt, interrupted);
    }
    void order_rows() { orders = orders_of(groups); }
    // Every spec's columns as row buffers, in its row order; a predict run
    // reads the targets it has.
    void extract_rows(bool predicting) { rows = extract_all(specs, orders, in, predicting); }

    // One work item for each group with a stream.
    void make_items(const GroupStreams& found) { items = work_items(groups, found); }

    // The work items of each phase, their outputs and failure slots, and
    // each spec's views of its items' outputs.
    void split_phases() {
        for (std::size_t j = 0; j < items.size(); ++j) phase_items[plans[items[j].spec].second_phase()].push_back(j);
        for (const bool second : {false, true}) failures[second].resize(phase_items[second].size());
        outs.resize(items.size());
        views.resize(specs.size());
        for (std::size_t j = 0; j < items.size(); ++j) views[items[j].spec].push_back(&outs[j]);
        stores.resize(specs.size());
    }

    // The items of a phase, as pointers.
    std::vector<const WorkItem*> items_of(bool second) const {
        std::vector<const WorkItem*> mine;
        for (const std::size_t j : phase_items[second]) mine.push_back(&items[j]);
        return mine;
    }

    // Each linked spec's targets, from the first phase's outputs, into its row
    // buffers (where a fit run made room for them).
    void compare_targets() {
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (plans[sp].second_phase()) {
                rows[sp].targets.resize(specs[sp].targets.size());
                resolve_comparison_into(specs[sp], plans[sp], slots, orders[sp], rows[sp].targets);
            }
    }

    // Per spec, how many fetch stages the items `mine` of it take: one stream
    // of the spec, met before any item runs, tells for all of them.
    std::vector<std::size_t> fetch_depths(const std::vector<std::size_t>& mine) const {
        std::vector<std::size_t> stages(specs.size(), 0);
        for (std::size_t known = 0, j = 0; j < mine.size() && known < specs.size(); ++j) {
            const WorkItem& it = items[mine[j]];
            if (stages[it.spec] != 0) continue;
            stages[it.spec] = worth_walking(*it.stream) ? kStages : kRecordStages;
            ++known;
        }
        return stages;
    }

    // Before item j of `mine` runs, asks for what the items kItemsAhead on
    // read, each to the depth its spec takes (`stages`).
    void fetch_ahead(const std::vector<std::size_t>& mine, const std::vector<std::size_t>& stages,
                     std::size_t j) const {
        // Only items this thread runs later: another thread may be
        // changing the streams of the items past its own stretch.
        const std::size_t own_end = std::min(mine.size(), common::detail::own_indices_end());
        for (std::size_t stage = 0; stage < kStages; ++stage) {
            const std::size_t ahead = j + kItemsAhead[stage];
            if (ahead >= own_end) continue;
            const WorkItem& later = items[mine[ahead]];
            if (stage < stages[later.spec]) fetch_stage(*later.stream, stage);
        }
    }

    // step(item, out) for every item of the phase, side by side on the pool;
    // running out of memory names the item's spec and group after `doing`.
    template <class Step>
    void step_items(bool second, std::string_view doing, Step&& step) {
        const std::vector<std::size_t>& mine = phase_items[second];
        const std::vector<std::size_t> stages = fetch_depths(mine);
        common::parallel_each(failures[second], [&](std::size_t j) {
            fetch_ahead(mine, stages, j);
            WorkItem& it = items[mine[j]];
            item_run(doing, specs[it.spec], it, [&] { step(it, outs[mine[j]]); });
        });
    }

    // The lists the phase's items carried, gathered in their spec's storage;
    // `gathered(sp)` follows each spec's.
    template <class Gathered>
    void gather_lists(bool second, Gathered&& gathered) {
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (plans[sp].second_phase() == second) {
                merge_lists(stores[sp], views[sp]);
                gathered(sp);
            }
    }

    // The phase's specs' outputs, into their slots (and into `prepared`, a
    // fit run's buffers made beforehand).
    void assemble(bool second, std::span<PreparedOutput> prepared = {}) {
        assemble_phase(specs, plans, stores, second, slots, orders, prepared);
    }

    // Both phases, the second only when a spec is linked.
    template <class Phase>
    void each_phase(Phase&& phase) {
        phase(false);
        if (linked) phase(true);
    }
};

}  // namespace

// One fit run, step by step: what each step hands the next, the timing, and
// the streams this chunk made, which go again should the run fail.
struct Bank::FitRun : ChunkRun {
    Bank& bank;
    const bool timing = std::getenv("TAMSEL_TIMING") != nullptr;
    const Clock::time_point t0 = Clock::now();
    Clock::time_point t2{};  // new streams and the first phase's learning are timed from here
    double group_ms = 0.0, extract_ms = 0.0, process_ms = 0.0, assemble_ms = 0.0;

    MonotoneFlags flags;
    // The streams of the groups seen for the first time. Until learning
    // begins, any failure takes them away again and the bank is as it was.
    std::vector<std::pair<std::size_t, common::GroupKey>> created;
    // The refusal's text should even its copy not fit in memory.
    std::string spare;
    // What the outputs are written into, made before the first learned row.
    std::vector<PreparedOutput> outputs;
    std::vector<std::vector<std::uint32_t>> list_used;  // per spec, what its items' list places hold
    std::vector<ClosedRow> closed_rows;
    bool noticed = false;

    FitRun(Bank& b, const input::ChunkInputs& chunk, const common::Interrupt* stop)
        : ChunkRun(b, chunk, stop), bank(b) {}

    // The run, in order: nothing is learned before prepare() has made
    // everything the chunk asks for; then learn() runs to the end or stops
    // the bank.
    std::vector<SpecOutput> run() {
        group();
        extract();
        prepare();
        return learn();
    }

    // The group pass, the monotone checks and the row order.
    void group() {
        bank.check_refusal();
        check_rows_fed();
        group_rows(common::kInterruptedBefore);
        flags = check_monotone(specs, in, groups, bank.high_water(), bank.of(&SpecSlot::key_integer));
        order_rows();
        group_ms = ms_since(t0);
    }

    // The count of rows fed stays where a save can keep it and a load take
    // it back, so a chunk that would carry it past the bound is refused
    // while nothing has changed.
    void check_rows_fed() const {
        const std::uint64_t fed = bank.rows_fed_;
        if (fed <= Bank::kMaxRowsFed && in.height <= Bank::kMaxRowsFed - fed) return;
        throw Refusal(fmt::format(
            "a chunk of {} would carry the rows this bank was fed from {} past the most a bank counts ({}); the "
            "chunk was not learned and the bank is as it was",
            counted(in.height, "row"), fed, Bank::kMaxRowsFed));
    }

    void extract() {
        const Clock::time_point t1 = Clock::now();
        common::check_interrupt(interrupt, common::kInterruptedBefore);
        extract_rows(false);
        extract_ms = ms_since(t1);
        t2 = Clock::now();
    }

    // New streams, the work items, the clock walk and the room the chunk
    // asks for; a failure drops the new streams again.
    void prepare() {
        try {
            add_new_groups();
            walk_clocks();
            common::check_interrupt(interrupt, common::kInterruptedBefore);
            while_doing("making room for the chunk's outputs", [&] { make_room(); });
            spare = "out of memory while learning a chunk";
            common::check_interrupt(interrupt, common::kInterruptedBefore);
        } catch (...) {
            drop_created();
            throw;
        }
    }

    // From here on rows are learned: any failure stops the bank, whose streams
    // would otherwise hold rows whose output never left, and the groups this
    // chunk made go again. What the chunk's size asks for was made before.
    std::vector<SpecOutput> learn() {
        try {
            return while_doing("learning a chunk", [&] {
                each_phase([&](bool second) { phase(second); });
                close_groups();
                queue_notices();
                report_timing();
                bank.rows_fed_ += in.height;
                return gather_spec_outputs(std::move(slots));
            });
        } catch (...) {
            drop_created();
            bank.stop([] { return current_message(); }, std::move(spare));
            throw;
        }
    }

    // Once no item runs: the tables move their streams as they shrink.
    void drop_created() noexcept {
        for (const auto& [s, key] : created) bank.slots_[s].streams.erase(key);
        for (SpecSlot& slot : bank.slots_) slot.streams.shrink();
    }

    // A stream for each group seen for the first time, the work items, and
    // the fresh stream of every spec whose sessions may close in the chunk.
    void add_new_groups() {
        // A map's elements stay where they are as it grows.
        const GroupStreams found = streams_of(groups, bank.of(&SpecSlot::streams), [&](std::size_t s, const common::GroupKey& key) {
            common::check_interrupt(interrupt, common::kInterruptedBefore);  // a chunk of many new groups takes a while
            created.emplace_back(s, key);  // first, so that a stream half made is dropped too
            return &bank.slots_[s].streams.emplace(key, bank.fresh_stream(s)).first->second;
        });
        // A group whose session closes starts its next one as a fresh stream.
        for (std::size_t s = 0; s < specs.size(); ++s)
            if (!groups[s].empty() && specs[s].group_close == GroupClose::session) bank.fresh_stream(s);
        make_items(found);
    }

    // Every clock steps forward where its spec says it must, or nothing is learned.
    void walk_clocks() {
        common::check_interrupt(interrupt, common::kInterruptedBefore);
        const std::vector<StreamInputs> clocks = inputs_of(rows, nullptr);
        // A chunk of many groups of specs whose clock cannot refuse walks nothing.
        bool any = false;
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            any = any || stream::clock_may_refuse(facts[sp].rules, clocks[sp]);
        if (!any) return;
        const auto walks = common::parallel_map(items.size(), [&](std::size_t i) {
            const WorkItem& it = items[i];
            return item_run("checking the clock over", specs[it.spec], it, [&] {
                return walk_item(specs[it.spec], facts[it.spec], clocks[it.spec], it, in.row_base);
            });
        });
        for (const auto& w : walks)
            if (w) throw Refusal(*w);
    }

    // The values a row's list of spec `sp` takes: the most the bank has
    // seen, else those of the lists its largest group's models hold now (as
    // after a load); 0 until either is known, when the first lists grow as
    // they come.
    std::uint64_t list_values_of(std::size_t sp, std::span<const WorkItem* const> mine) {
        std::uint64_t& values = bank.slots_[sp].list_values;
        if (values != 0 || mine.empty()) return values;
        std::vector<double> flat;
        for (const ModelInstance& m : mine.front()->stream->instances) {
            if (kinds::coef_flat(m.model, flat)) values = std::max<std::uint64_t>(values, flat.size());
            kinds::flat_rows(kinds::coef_support(m.model), flat);
            values = std::max<std::uint64_t>(values, flat.size());
        }
        return values;
    }

    // What learning writes into, made before its first learned row so that
    // running out of memory there leaves the bank as it was: the row storage
    // and output columns of every spec, each work item's output and the
    // spec's views of them, the passes' failure slots, the linked specs'
    // targets (in `rows`) and every spec's inputs as its streams read them.
    void make_room() {
        split_phases();
        outputs.resize(specs.size());
        list_used.resize(specs.size());
        std::vector<std::vector<const WorkItem*>> per_spec(specs.size());
        for (const WorkItem& it : items) per_spec[it.spec].push_back(&it);
        for (const bool second : {false, true})
            make_stores(specs, plans, in.height, second, items_of(second), stores, &bank.spare_storage_);
        for (std::size_t sp = 0; sp < specs.size(); ++sp) {
            OutputRoom out;
            out.rows = in.height;
            out.ordered = orders[sp].has_value();
            for (const WorkItem* it : per_spec[sp]) out.list_rows += list_rows(specs[sp], *it);
            out.list_values = out.support_values = list_values_of(sp, per_spec[sp]);
            outputs[sp] = prepare_output(specs[sp], plans[sp], out);
            // Once the spec's rows are known to carry lists, each item gets its
            // places for them; until then the storage gathers what items make.
            if (out.list_values > 0)
                make_list_places(specs[sp], stores[sp], per_spec[sp], views[sp], list_used[sp], out.list_values);
            else
                for (auto* lists : {&stores[sp].coef, &stores[sp].support_coef})
                    for (CarriedLists& l : *lists) {
                        l.clear();
                        l.lists.reserve(out.list_rows);
                    }
            // A linked spec's targets, which the first phase's outputs give.
            if (plans[sp].second_phase())
                rows[sp].targets.assign(specs[sp].targets.size(), std::vector<double>(in.height));
        }
        inputs = inputs_of(rows, interrupt);
    }

    // One phase: its items learn their rows, what they report is taken, the
    // rows no later phase reads go, and its specs are assembled. The first
    // phase's processing time counts from the new streams on.
    void phase(bool second) {
        const Clock::time_point start = second ? Clock::now() : t2;
        // Into the room made for them: the inputs read them there.
        if (second) compare_targets();
        step_items(second, "learning", [&](WorkItem& it, ItemOutput& out) {
            run_fit_item(specs[it.spec], facts[it.spec], rows[it.spec], inputs[it.spec], it, in.row_base,
                         stores[it.spec], bank.slots_[it.spec].fresh_stream, out);
        });
        take_reports(second);
        gather_lists(second, [&](std::size_t sp) {
            bank.slots_[sp].list_values = std::max(bank.slots_[sp].list_values, longest_list(stores[sp]));
        });
        drop_rows(!second && linked);
        process_ms += ms_since(start);
        const Clock::time_point t = Clock::now();
        while_doing("assembling the chunk's outputs", [&] { assemble(second, outputs); });
        keep_storage(second);
        assemble_ms += ms_since(t);
    }

    // What the phase's items reported, in item order: whether a stream holds
    // notices, the first refusal, the sessions closed.
    void take_reports(bool second) {
        for (const std::size_t j : phase_items[second]) {
            ItemOutput& out = outs[j];
            noticed = noticed || out.noticed;
            if (!out.rare) continue;
            if (out.rare->error) throw Refusal(*out.rare->error);
            for (ClosedRow& c : out.rare->closed) closed_rows.push_back(std::move(c));
        }
    }

    // The rows a later phase does not learn go once learning is done.
    void drop_rows(bool keep_second) {
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (!(keep_second && plans[sp].second_phase())) rows[sp] = SpecRows{};
    }

    // A phase's storage is kept for the next chunk once its outputs stand.
    void keep_storage(bool second) {
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (plans[sp].second_phase() == second) {
                bank.spare_storage_.keep(sp, std::move(stores[sp]));
                stores[sp] = RowOutputs{};
            }
    }

    void close_groups() {
        while_doing("closing the chunk's groups", [&] {
            bank.close_monotone(groups, flags, closed_rows);
            bank.order_closed_rows(std::move(closed_rows));
        });
    }

    // Only streams that stepped rows can hold notices, the ones of earlier
    // chunks having been collected; the map is walked, in its own order,
    // only when one of them does.
    void queue_notices() {
        if (!noticed) return;
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            for (auto& [key, stream] : bank.slots_[sp].streams) collect_notices(specs[sp], key, stream, bank.notices_);
    }

    void report_timing() const {
        if (!timing) return;
        const double total = ms_since(t0);
        const std::string line = fmt::format(
            "TAMSEL_TIMING rows={} extract={:.1f}ms group={:.1f}ms process={:.1f}ms assemble={:.1f}ms "
            "total={:.1f}ms ({:.0f} rows/s)\n",
            in.height, extract_ms, group_ms, process_ms, assemble_ms, total,
            static_cast<double>(in.height) / (total / 1000.0));
        std::fputs(line.c_str(), stderr);
    }
};

std::vector<SpecOutput> Bank::fit_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) {
    const common::CachedRun cached;
    return while_doing("learning a chunk", [&] { return FitRun(*this, in, interrupt).run(); });
}

std::vector<SpecOutput> Bank::predict_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) const {
    const common::CachedRun cached;
    return while_doing("scoring a chunk", [&] {
        check_refusal();
        ChunkRun run(*this, in, interrupt);
        run.group_rows(common::kInterruptedScoring);
        run.order_rows();
        run.extract_rows(true);
        common::check_interrupt(interrupt, common::kInterruptedScoring);
        // Only the groups the bank holds are predicted; the rows of the others stay null.
        run.make_items(
            streams_of(run.groups, streams(), [](std::size_t, const common::GroupKey&) -> Stream* { return nullptr; }));
        run.split_phases();
        run.each_phase([&](bool second) {
            if (second) run.compare_targets();
            // Rows of groups the bank does not hold stay invalid: null.
            make_stores(specs(), plans(), in.height, second, run.items_of(second), run.stores);
            run.inputs = inputs_of(run.rows, interrupt);
            run.step_items(second, "scoring", [&](const WorkItem& it, ItemOutput& out) {
                const SpecSlot& slot = slots_[it.spec];
                out = run_predict_item(slot.spec, slot.facts, run.inputs[it.spec], it, run.stores[it.spec],
                                       slot.fresh_stream);
            });
            run.gather_lists(second, [](std::size_t) {});
            run.assemble(second);
            for (std::size_t sp = 0; sp < slots_.size(); ++sp)
                if (slots_[sp].plan.second_phase() == second) run.stores[sp] = RowOutputs{};
        });
        return gather_spec_outputs(std::move(run.slots));
    });
}

const Stream& Bank::fresh_stream(std::size_t spec) {
    std::optional<Stream>& fresh = slots_.at(spec).fresh_stream;
    if (!fresh) {
        try {
            fresh.emplace(Stream::create(slots_[spec].spec));
        } catch (const Refusal& e) {
            throw Refusal(e.message());
        }
    }
    return *fresh;
}

}  // namespace tamsel::grelt::bank
