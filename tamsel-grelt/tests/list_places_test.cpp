// The coefficient lists items write into their places in a spec's storage:
// read back as written through every path (a new row, one before the rows
// already placed, one written again, one longer than a place), and gathered
// in row order with their values together.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/bank/run/items.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::bank {
namespace {

using Key = std::tuple<bool, std::size_t, std::size_t>;  // support, instance, storage row
using Reference = std::map<Key, std::vector<double>>;

// std::span has no equality operator, so lists are copied into vectors to be compared.
std::vector<double> as_vector(std::span<const double> s) { return {s.begin(), s.end()}; }

// Every (support, instance) list of the storage, gathered, against the reference.
void expect_gathered(const RowOutputs& store, const Reference& want, std::size_t instances, const std::string& what) {
    for (const bool support : {false, true})
        for (std::size_t i = 0; i < instances; ++i) {
            const CarriedLists& c = (support ? store.support_coef : store.coef)[i];
            std::size_t values = 0, expected = 0;
            for (std::size_t k = 0; k < c.lists.size(); ++k) {
                const ListExtent& l = c.lists[k];
                // Rows must rise strictly, which checks the order and also that a list written
                // twice was gathered once.
                if (k > 0) {
                    EXPECT_LT(c.lists[k - 1].row, l.row) << what;
                }
                // The extent is checked before values_of reads through it. A failed ASSERT leaves
                // only this helper, so the calling test goes on to its next seed.
                ASSERT_LE(l.at + l.size, c.values.size()) << what;
                const auto it = want.find({support, i, l.row});
                ASSERT_NE(it, want.end()) << what << ": row " << l.row << " carries a list it was never given";
                EXPECT_EQ(as_vector(c.values_of(l)), it->second) << what << ": row " << l.row;
                values += l.size;
            }
            // The loop above finds rows that should not be there; this count finds rows that are
            // missing. An empty list counts here too, though it adds nothing to values.
            for (const auto& [key, list] : want)
                if (std::get<0>(key) == support && std::get<1>(key) == i) ++expected;
            EXPECT_EQ(c.lists.size(), expected) << what;
            // Nothing left between the lists: assembly reads them in one pass.
            EXPECT_EQ(c.values.size(), values) << what;
        }
}

TEST(ListPlaces, ListsReadBackAndGatherAsWrittenThroughEveryPath) {
    const Spec spec = Spec::from_json(R"({"name":"s","features":["x"],"halflife":10,"targets":["y"],)"
                                      R"("model":{"type":"ew_ridge"},"coef_every":1})");
    constexpr std::size_t kInstances = 2, kWidth = 3;
    // Three groups of 4, 6 and 1 rows: every row may carry a list (coef_every 1).
    const std::vector<std::size_t> sizes = {4, 6, 1};
    std::vector<std::vector<std::uint64_t>> rows;
    std::vector<GroupEntry> groups;
    std::vector<WorkItem> items;
    std::size_t offset = 0;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        rows.emplace_back(sizes[g]);
        // The groups get rows 0 to 3, 4 to 9 and 10, so the row numbers match the storage rows the
        // items cover.
        for (std::size_t r = 0; r < sizes[g]; ++r) rows.back()[r] = offset + r;
        offset += sizes[g];
    }
    for (std::size_t g = 0; g < sizes.size(); ++g) groups.push_back(GroupEntry{{}, rows[g]});
    offset = 0;
    // Items keep the address of their group, so they are made only once groups is complete; a
    // later push_back could move its elements. The loop leaves offset at 11, the row count the
    // storage is made for.
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        items.push_back(WorkItem{0, &groups[g], offset, nullptr});
        offset += sizes[g];
    }

    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const std::string what = "seed " + std::to_string(seed);
        RowOutputs store = RowOutputs::make(spec, kInstances, 1, offset);
        std::vector<ItemOutput> outs(items.size());
        std::vector<const WorkItem*> item_ptrs;
        std::vector<ItemOutput*> out_ptrs;
        for (std::size_t j = 0; j < items.size(); ++j) {
            item_ptrs.push_back(&items[j]);
            out_ptrs.push_back(&outs[j]);
        }
        std::vector<std::uint32_t> used;
        // Must run before the views are set up, as they copy list_base, list_room and list_used
        // from outs.
        make_list_places(spec, store, item_ptrs, out_ptrs, used, kWidth);
        std::vector<RowOutputs> views;
        for (std::size_t j = 0; j < items.size(); ++j) {
            views.push_back(RowOutputs::view(store, items[j].offset));
            views.back().list_base = outs[j].list_base;
            views.back().list_room = outs[j].list_room;
            views.back().list_used = outs[j].list_used;
        }

        Reference want;
        // The engine's sequence is fixed by the standard, so a seed named in a failure replays the
        // same writes. Each item gets about 13 of the 40 writes, and the one-row item has only 4
        // lists (support or not, two instances), so rewrites are frequent.
        std::mt19937_64 rng(seed);
        for (int op = 0; op < 40; ++op) {
            const std::size_t j = rng() % items.size();
            const bool support = rng() % 2 == 1;
            const std::size_t i = rng() % kInstances;
            // A view is addressed by storage row, not by row within the item: the second item
            // writes rows 4 to 9.
            const std::size_t r = items[j].offset + rng() % sizes[j];
            // Lengths 0 to 5 against places of 3: some lists go past their place.
            std::vector<double> list(rng() % 6);
            // Eighths are exact in a double, so the lists can be compared for equality.
            for (double& v : list) v = static_cast<double>(rng() % 1000) / 8.0;
            views[j].set_list(support, i, r, list);
            want[{support, i, r}] = list;
            // The whole item is read back after each write, so a write that disturbs a
            // neighbouring list fails at the operation that caused it. The other items are checked
            // once gathered.
            for (std::size_t rr = items[j].offset; rr < items[j].offset + sizes[j]; ++rr)
                for (const bool s : {false, true})
                    for (std::size_t ii = 0; ii < kInstances; ++ii) {
                        const auto got = views[j].list_at(s, ii, rr);
                        const auto it = want.find({s, ii, rr});
                        // An empty list that was written must read back as present, unlike a row
                        // never written. The ASSERT also guards the use of it below.
                        ASSERT_EQ(got.has_value(), it != want.end()) << what << ", op " << op << ", row " << rr;
                        if (got) {
                            EXPECT_EQ(as_vector(*got), it->second) << what << ", op " << op << ", row " << rr;
                        }
                    }
        }
        // The lists past their places go back with the item, as a work item hands them over.
        for (std::size_t j = 0; j < items.size(); ++j)
            if (!views[j].coef.empty() || !views[j].support_coef.empty()) {
                outs[j].more().coef = std::move(views[j].coef);
                outs[j].more().support_coef = std::move(views[j].support_coef);
            }
        // The merge is given the storage and the item outputs but not the views, so long lists
        // must have been handed over by now or they would be lost.
        merge_lists(store, out_ptrs);
        expect_gathered(store, want, kInstances, what);
    }
}

TEST(ListPlaces, AStreamThatCarriesMoreListsThanItsPlacesIsAnInternalFault) {
    const Spec spec = Spec::from_json(R"({"name":"s","features":["x"],"halflife":10,"targets":["y"],)"
                                      R"("model":{"type":"ew_ridge"}})");
    const std::vector<std::uint64_t> rows = {0, 1, 2};
    const GroupEntry group{{}, rows};
    const WorkItem item{0, &group, 0, nullptr};
    RowOutputs store = RowOutputs::make(spec, 1, 1, 3);
    ItemOutput out;
    const WorkItem* items[] = {&item};
    ItemOutput* outs[] = {&out};
    std::vector<std::uint32_t> used;
    make_list_places(spec, store, items, outs, used, 2);
    ASSERT_EQ(out.list_room, 1u);  // only the chunk's last usable row carries one
    RowOutputs view = RowOutputs::view(store, 0);
    view.list_base = out.list_base;
    view.list_room = out.list_room;
    view.list_used = out.list_used;
    // The last row, 2, takes the only place there is.
    view.set_list(false, 0, 2, std::vector<double>{1.0});
    // Row 1 has no list yet and would need a second place, so the write is refused with Internal
    // instead of running past the room.
    EXPECT_EQ(tamsel::testing::refusal_of<Internal>([&] { view.set_list(false, 0, 1, std::vector<double>{2.0}); }),
              "a stream carried more lists than its view made room for");
    // Writing row 2 again needs no new place, so it succeeds with the room full, and after the
    // refusal. The list grows from one value to two, which still fits the width of 2.
    view.set_list(false, 0, 2, std::vector<double>{3.0, 4.0});
    EXPECT_EQ(as_vector(*view.list_at(false, 0, 2)), (std::vector<double>{3.0, 4.0}));
}

}  // namespace
}  // namespace tamsel::grelt::bank
