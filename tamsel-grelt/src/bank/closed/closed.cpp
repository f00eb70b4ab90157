/*
 * Turns a closing stream into its closed rows: what the rows share is gathered once, then each
 * instance is paired with its label and appends its own rows in slot order.
 */
#include "grelt/bank/closed/closed.hpp"

#include "core/base/error.hpp"
#include "grelt/spec/derive.hpp"

namespace tamsel::grelt::bank {

std::vector<ClosedRow> build_closed_rows(std::uint64_t spec_index, const Spec& spec,
                                         std::span<const std::string> labels, const common::GroupKey& key,
                                         Stream& closing, std::uint64_t close_row) {
    const ClosingContext ctx{
        .spec_index = spec_index,
        .spec = spec,
        .key = key,
        .session = spec::closes_by_session(spec) ? closing.last_session.optional() : std::nullopt,
        .summary = closing.summary ? &*closing.summary : nullptr,
        .close_row = close_row,
    };
    // The loop pairs labels and instances by index: too many labels would read past the instances,
    // too few would silently drop some.
    if (labels.size() != closing.instances.size()) throw Internal("a closing stream has one instance per decay slot");
    std::vector<ClosedRow> rows;
    for (std::size_t k = 0; k < labels.size(); ++k) ClosedRow::build(ctx, {closing.instances[k].model, labels[k]}, rows);
    return rows;
}

}  // namespace tamsel::grelt::bank
