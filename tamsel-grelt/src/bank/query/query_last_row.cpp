/*
 * Rebuilds the last output row of each selected group as a one-row block, then merges the blocks
 * into one output array. Row i, block i and key i all follow the order of the selection, which is
 * what ties a row to its group.
 */
#include "grelt/bank/query/query_last_row.hpp"

#include "grelt/bank/query/query_groups.hpp"
#include "grelt/stream/state.hpp"

namespace tamsel::grelt::bank {

LastRows last_row(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    const std::vector<GroupRef> chosen = select_groups(bank, spec, group);
    const Spec& s = bank.specs()[spec];
    std::vector<RowOutputs> blocks;
    blocks.reserve(chosen.size());
    RowShapes shapes(s);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Stream& stream = chosen[i]->second;
        const RowOutputs& shape = shapes.of(stream);
        if (stream.last_row.held()) {
            // The saved row is restored against the stream's own shape and placed at output row i.
            blocks.push_back(stream.last_row.saved(shape).restore(s, shape.instances, shape.width, i));
        } else {
            // Its row flag stays clear, so every field of the row is null.
            RowOutputs& b = blocks.emplace_back(RowOutputs::make(s, shape.instances, shape.width, 1));
            b.positions.push_back(i);
        }
    }
    // Pointers are taken only after the last block is added, so no later insertion can move what
    // they refer to.
    std::vector<const RowOutputs*> refs;
    refs.reserve(blocks.size());
    for (const RowOutputs& b : blocks) refs.push_back(&b);
    LastRows out{{}, spec_output_array(s, bank.plans()[spec], chosen.size(), refs)};
    out.keys.reserve(chosen.size());
    for (GroupRef r : chosen) out.keys.push_back(r->first);
    return out;
}

}  // namespace tamsel::grelt::bank
