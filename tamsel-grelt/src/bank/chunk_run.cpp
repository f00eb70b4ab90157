// The two chunk runs. Learning: group, check, extract, walk every clock, then
// learn every (spec, group) on the pool, assemble, compare, close and queue.
// What the bank keeps when a run fails depends on where: before anything is
// learned the bank is as it was; after, whatever the failure (running out of
// memory too), the chunk's new groups go, the failure is recorded and the bank
// refuses to go on, since its streams hold rows whose output never left.
// Scoring runs the same road on copies and changes nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/closing.hpp"
#include "grelt/bank/run/items.hpp"
#include "grelt/bank/run/spec_rows.hpp"
#include "grelt/common/aligned.hpp"
#include "grelt/common/pool.hpp"

namespace tamsel::grelt::bank {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A spec named like an input column would have its output replace it.
void check_output_names(const std::vector<Spec>& specs, const input::ChunkInputs& in) {
    for (const Spec& s : specs)
        for (const std::string& name : in.names)
            if (name == s.name)
                throw arrow::InputError(arrow::ErrorKind::duplicate,
                                        "spec " + text::quoted(s.name) +
                                            " has the same name as an input column; the output struct would "
                                            "replace it. Rename the spec.");
}

std::vector<SpecGroups> group_all(const std::vector<Spec>& specs, const input::ChunkInputs& in,
                                  const common::Interrupt* interrupt, const char* interrupted) {
    return common::parallel_map(specs.size(), [&](std::size_t i) {
        return while_doing([&] { return "grouping the rows of spec " + text::quoted(specs[i].name); },
                           [&] { return group_rows(in, specs[i], interrupt, interrupted); });
    });
}

std::vector<RowOrder> orders_of(const std::vector<SpecGroups>& groups) {
    std::vector<RowOrder> out;
    for (const auto& g : groups) out.push_back(row_groups(g));
    return out;
}

// Each group's stream, spec by spec and in group order; null where there is none.
using GroupStreams = std::vector<std::vector<Stream*>>;

// One look-up per group in the spec's map; `missing(s, key)` gives the stream
// of a group the map lacks, or null.
template <class Maps, class Missing>
GroupStreams streams_of(const std::vector<SpecGroups>& groups, Maps& maps, Missing&& missing) {
    GroupStreams found(groups.size());
    for (std::size_t s = 0; s < groups.size(); ++s) {
        found[s].reserve(groups[s].size());
        for (const GroupEntry& g : groups[s]) {
            const auto* at = maps[s].find(g.key);
            found[s].push_back(at == nullptr ? missing(s, g.key) : const_cast<Stream*>(&at->second));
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
// Learning takes the buffers an earlier chunk left in `spare`.
template <class Items>
void make_stores(std::span<const Spec> specs, std::span<const SpecPlan> plans, std::uint64_t height, bool second,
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

// What a learning run writes into, made before its first learned row so
// that running out of memory there leaves the bank as it was: the row
// storage and output columns of every spec, each work item's output and the
// spec's views of them, the passes' failure slots, the linked specs'
// targets (in `rows`) and every spec's inputs as its streams read them.
struct Room {
    std::vector<std::size_t> items[2];  // the work items of each phase, by index
    std::vector<RowOutputs> stores;
    std::vector<PreparedOutput> outputs;
    std::vector<ItemOutput> outs;                 // per work item
    std::vector<std::vector<ItemOutput*>> views;  // per spec, its items' outputs
    std::vector<std::vector<std::uint32_t>> list_used;  // per spec, what its items' list places hold
    std::vector<std::exception_ptr> failures[2];
    std::vector<StreamInputs> inputs;
};

// The most values one list of the storage holds.
std::uint64_t longest_list(const RowOutputs& store) {
    std::uint64_t most = 0;
    for (const auto* all : {&store.coef, &store.support_coef})
        for (const CarriedLists& lists : *all)
            for (const CarriedList& l : lists) most = std::max<std::uint64_t>(most, l.values.size());
    return most;
}

// The room a row's list of spec `sp` takes: the longest the bank has seen,
// else that of the lists its largest group's models hold now (as after a
// load); 0 until either is known, when the first lists grow as they come.
std::uint64_t list_room_of(Bank& bank, std::size_t sp, std::span<const WorkItem* const> items) {
    std::uint64_t& room = bank.list_room[sp];
    if (room != 0 || items.empty()) return room;
    std::vector<double> flat;
    for (const ModelInstance& m : items.front()->stream->instances) {
        if (kinds::coef_flat(m.model, flat)) room = std::max<std::uint64_t>(room, flat.size());
        kinds::flat_rows(kinds::coef_support(m.model), flat);
        room = std::max<std::uint64_t>(room, flat.size());
    }
    return room;
}

Room make_room(Bank& bank, const input::ChunkInputs& in, const std::vector<RowOrder>& orders,
               std::vector<WorkItem>& items, std::vector<SpecRows>& rows, const common::Interrupt* interrupt) {
    const std::vector<Spec>& specs = bank.specs;
    const std::vector<SpecPlan>& plans = bank.plans;
    bank.list_room.resize(specs.size(), 0);
    Room room;
    room.stores.resize(specs.size());
    room.outputs.resize(specs.size());
    room.views.resize(specs.size());
    room.list_used.resize(specs.size());
    std::vector<std::vector<const WorkItem*>> per_spec(specs.size());
    for (std::size_t j = 0; j < items.size(); ++j) {
        room.items[plans[items[j].spec].second_phase()].push_back(j);
        per_spec[items[j].spec].push_back(&items[j]);
    }
    for (const bool second : {false, true}) {
        std::vector<const WorkItem*> mine;
        for (const std::size_t j : room.items[second]) mine.push_back(&items[j]);
        make_stores(specs, plans, in.height, second, mine, room.stores, &bank.spare_storage);
        room.failures[second].resize(room.items[second].size());
    }
    room.outs.resize(items.size());
    for (std::size_t j = 0; j < items.size(); ++j) room.views[items[j].spec].push_back(&room.outs[j]);
    for (std::size_t sp = 0; sp < specs.size(); ++sp) {
        OutputRoom out;
        out.rows = in.height;
        out.ordered = orders[sp].has_value();
        for (const WorkItem* it : per_spec[sp]) out.list_rows += list_rows(specs[sp], *it);
        out.list_values = out.support_values = list_room_of(bank, sp, per_spec[sp]);
        room.outputs[sp] = prepare_output(specs[sp], plans[sp], out);
        // Once the spec's rows are known to carry lists, each item gets its
        // places for them; until then the storage gathers what items make.
        if (out.list_values > 0)
            make_list_places(specs[sp], room.stores[sp], per_spec[sp], room.views[sp], room.list_used[sp]);
        else
            for (auto* lists : {&room.stores[sp].coef, &room.stores[sp].support_coef})
                for (CarriedLists& l : *lists) {
                    l.clear();
                    l.reserve(out.list_rows);
                }
        // A linked spec's targets, which the first phase's outputs give.
        if (plans[sp].second_phase())
            rows[sp].targets.assign(specs[sp].targets.size(), std::vector<double>(in.height));
    }
    room.inputs = inputs_of(rows, interrupt);
    return room;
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
    const bool rows_kept = store.valid.capacity() > 0;
    for (auto* all : {&store.coef, &store.support_coef})
        for (CarriedLists& lists : *all)
            if (!rows_kept || lists.capacity() / 2 > lists.size()) CarriedLists().swap(lists);
    std::size_t kept = store.room_bytes();
    for (const RowOutputs& o : per_spec) kept += o.room_bytes();
    if (kept > kMaxBytes) return;
    // The lists stay with their room: the next chunk's rows fill them again.
    per_spec[spec] = std::move(store);
}

std::vector<SpecOutput> Bank::fit_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) {
    const common::CachedRun run;
    return while_doing("learning a chunk", [&] { return learn_chunk(in, interrupt); });
}

std::vector<SpecOutput> Bank::predict_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) const {
    const common::CachedRun run;
    return while_doing("scoring a chunk", [&] { return score_chunk(in, interrupt); });
}

const Stream& Bank::fresh_stream(std::size_t spec) {
    std::optional<Stream>& fresh = fresh_streams.at(spec);
    if (!fresh) {
        try {
            fresh.emplace(Stream::create(specs[spec]));
        } catch (const Refusal& e) {
            throw Refusal(e.message());
        }
    }
    return *fresh;
}

std::vector<SpecOutput> Bank::learn_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) {
    const bool timing = std::getenv("TAMSEL_TIMING") != nullptr;
    const Clock::time_point t0 = Clock::now();
    check_refusal();
    check_output_names(specs, in);
    const auto groups = group_all(specs, in, interrupt, common::kInterruptedBefore);
    const MonotoneFlags flags = check_monotone(specs, in, groups, high_water, key_integer);
    const std::vector<RowOrder> orders = orders_of(groups);
    const double group_ms = ms_since(t0);
    const Clock::time_point t1 = Clock::now();
    common::check_interrupt(interrupt, common::kInterruptedBefore);
    std::vector<SpecRows> rows = extract_all(specs, orders, in, false);
    const double extract_ms = ms_since(t1);
    const Clock::time_point t2 = Clock::now();

    // New streams for the groups seen for the first time. Until learning
    // begins, any failure takes them away again and the bank is as it was.
    std::vector<std::pair<std::size_t, common::GroupKey>> created;
    auto drop_created = [&]() noexcept {
        for (const auto& [s, key] : created) streams[s].erase(key);
    };
    std::vector<WorkItem> items;
    // The refusal's text should even its copy not fit in memory.
    std::string spare;
    Room room;
    try {
        fresh_streams.resize(specs.size());
        // A map's elements stay where they are as it grows.
        const GroupStreams found = streams_of(groups, streams, [&](std::size_t s, const common::GroupKey& key) {
            common::check_interrupt(interrupt, common::kInterruptedBefore);  // a chunk of many new groups takes a while
            created.emplace_back(s, key);  // first, so that a stream half made is dropped too
            return &streams[s].emplace(key, fresh_stream(s)).first->second;
        });
        // A group whose session closes starts its next one as a fresh stream.
        for (std::size_t s = 0; s < specs.size(); ++s)
            if (!groups[s].empty() && specs[s].group_close == GroupClose::session) fresh_stream(s);
        items = work_items(groups, found);

        // Every clock steps forward where its spec says it must, or nothing is learned.
        common::check_interrupt(interrupt, common::kInterruptedBefore);
        const std::vector<StreamInputs> clocks = inputs_of(rows, nullptr);
        const auto walks = common::parallel_map(items.size(), [&](std::size_t i) {
            const WorkItem& it = items[i];
            return item_run("checking the clock over", specs[it.spec], it, [&] {
                return walk_item(specs[it.spec], clock_rules[it.spec], clocks[it.spec], it, in.row_base);
            });
        });
        for (const auto& w : walks)
            if (w) throw Refusal(*w);
        common::check_interrupt(interrupt, common::kInterruptedBefore);
        while_doing("making room for the chunk's outputs", [&] { room = make_room(*this, in, orders, items, rows, interrupt); });
        spare = "out of memory while learning a chunk";
        common::check_interrupt(interrupt, common::kInterruptedBefore);
    } catch (...) {
        drop_created();
        throw;
    }

    // From here on rows are learned: any failure stops the bank, whose streams
    // would otherwise hold rows whose output never left, and the groups this
    // chunk made go again. What the chunk's size asks for was made above.
    try {
        return while_doing("learning a chunk", [&] {
            double process_ms = 0.0, assemble_ms = 0.0;
            bool noticed = false;
            std::vector<ClosedRow> closed_rows;
            OutputSlots slots(specs.size());
            auto learn = [&](bool second) {
                const std::vector<std::size_t>& mine = room.items[second];
                common::parallel_each(room.failures[second], [&](std::size_t j) {
                    WorkItem& it = items[mine[j]];
                    item_run("learning", specs[it.spec], it, [&] {
                        run_fit_item(specs[it.spec], clock_rules[it.spec], rows[it.spec], room.inputs[it.spec], it,
                                     in.row_base, room.stores[it.spec], fresh_streams[it.spec], room.outs[mine[j]]);
                    });
                });
                for (const std::size_t j : mine) {
                    ItemOutput& out = room.outs[j];
                    noticed = noticed || out.noticed;
                    if (!out.rare) continue;
                    if (out.rare->error) throw Refusal(*out.rare->error);
                    for (ClosedRow& c : out.rare->closed) closed_rows.push_back(std::move(c));
                }
                for (std::size_t sp = 0; sp < specs.size(); ++sp)
                    if (plans[sp].second_phase() == second) {
                        merge_lists(room.stores[sp], room.views[sp]);
                        list_room[sp] = std::max(list_room[sp], longest_list(room.stores[sp]));
                    }
            };
            // A phase's storage is kept for the next chunk once its outputs stand.
            auto assemble = [&](bool second) {
                while_doing("assembling the chunk's outputs", [&] {
                    assemble_phase(specs, plans, room.stores, second, slots, orders, room.outputs);
                });
                for (std::size_t sp = 0; sp < specs.size(); ++sp)
                    if (plans[sp].second_phase() == second) {
                        spare_storage.keep(sp, std::move(room.stores[sp]));
                        room.stores[sp] = RowOutputs{};
                    }
            };
            // The rows a later phase does not learn go once learning is done.
            auto drop_rows = [&](bool keep_second) {
                for (std::size_t sp = 0; sp < specs.size(); ++sp)
                    if (!(keep_second && plans[sp].second_phase())) rows[sp] = SpecRows{};
            };

            learn(false);
            const bool linked =
                std::any_of(plans.begin(), plans.end(), [](const SpecPlan& p) { return p.second_phase(); });
            drop_rows(linked);
            process_ms = ms_since(t2);
            Clock::time_point t3 = Clock::now();
            assemble(false);
            assemble_ms = ms_since(t3);
            if (linked) {
                const Clock::time_point t4 = Clock::now();
                // Into the room made for them: the inputs read them there.
                for (std::size_t sp = 0; sp < specs.size(); ++sp)
                    if (plans[sp].second_phase())
                        resolve_comparison_into(specs[sp], plans[sp], slots, orders[sp], rows[sp].targets);
                learn(true);
                drop_rows(false);
                process_ms += ms_since(t4);
                const Clock::time_point t5 = Clock::now();
                assemble(true);
                assemble_ms += ms_since(t5);
            }

            while_doing("closing the chunk's groups", [&] {
                close_monotone(*this, groups, flags, closed_rows);
                order_closed_rows(*this, std::move(closed_rows));
            });
            // Only streams that stepped rows can hold notices, the ones of
            // earlier chunks having been collected; the map is walked, in its
            // own order, only when one of them does.
            if (noticed)
                for (std::size_t sp = 0; sp < specs.size(); ++sp)
                    for (auto& [key, stream] : streams[sp]) collect_notices(specs[sp], key, stream, notices);
            if (timing) {
                const double total = ms_since(t0);
                const std::string line = fmt::format(
                    "TAMSEL_TIMING rows={} extract={:.1f}ms group={:.1f}ms process={:.1f}ms assemble={:.1f}ms "
                    "total={:.1f}ms ({:.0f} rows/s)\n",
                    in.height, extract_ms, group_ms, process_ms, assemble_ms, total,
                    static_cast<double>(in.height) / (total / 1000.0));
                std::fputs(line.c_str(), stderr);
            }
            rows_fed += in.height;
            return gather_spec_outputs(std::move(slots));
        });
    } catch (...) {
        drop_created();
        stop([] { return current_message(); }, std::move(spare));
        throw;
    }
}

std::vector<SpecOutput> Bank::score_chunk(const input::ChunkInputs& in, const common::Interrupt* interrupt) const {
    check_refusal();
    check_output_names(specs, in);
    const auto groups = group_all(specs, in, interrupt, common::kInterruptedScoring);
    const std::vector<RowOrder> orders = orders_of(groups);
    std::vector<SpecRows> rows = extract_all(specs, orders, in, true);
    common::check_interrupt(interrupt, common::kInterruptedScoring);
    // Only the groups the bank holds are scored; the rows of the others stay null.
    const GroupStreams found =
        streams_of(groups, streams, [](std::size_t, const common::GroupKey&) -> Stream* { return nullptr; });
    std::vector<WorkItem> items = work_items(groups, found);
    std::vector<RowOutputs> stores(specs.size());
    OutputSlots slots(specs.size());
    auto score = [&](bool second) {
        std::vector<const WorkItem*> mine;
        for (const WorkItem& it : items)
            if (plans[it.spec].second_phase() == second) mine.push_back(&it);
        // Rows of groups the bank does not hold stay invalid: null.
        make_stores(specs, plans, in.height, second, mine, stores);
        const std::vector<StreamInputs> inputs = inputs_of(rows, interrupt);
        auto outs = common::parallel_map(mine.size(), [&](std::size_t j) {
            const WorkItem& it = *mine[j];
            return item_run("scoring", specs[it.spec], it, [&] {
                return run_predict_item(specs[it.spec], clock_rules[it.spec], inputs[it.spec], it, stores[it.spec]);
            });
        });
        std::vector<std::vector<ItemOutput*>> views(specs.size());
        for (std::size_t j = 0; j < outs.size(); ++j) views[mine[j]->spec].push_back(&outs[j]);
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (plans[sp].second_phase() == second) merge_lists(stores[sp], views[sp]);
        assemble_phase(specs, plans, stores, second, slots, orders);
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (plans[sp].second_phase() == second) stores[sp] = RowOutputs{};
    };
    score(false);
    if (std::any_of(plans.begin(), plans.end(), [](const SpecPlan& p) { return p.second_phase(); })) {
        for (std::size_t sp = 0; sp < specs.size(); ++sp)
            if (plans[sp].second_phase()) rows[sp].targets = resolve_comparison(specs[sp], plans[sp], slots, orders[sp]);
        score(true);
    }
    return gather_spec_outputs(std::move(slots));
}

}  // namespace tamsel::grelt::bank
