#include "grelt/bank/closed/closed.hpp"

#include "grelt/spec/derive.hpp"

namespace tamsel::grelt::bank {

std::vector<ClosedRow> build_closed_rows(std::uint64_t spec_index, const Spec& spec, const common::GroupKey& key,
                                         Stream& closing, std::uint64_t close_row) {
    const ClosingContext ctx{
        .spec_index = spec_index,
        .spec = spec,
        .key = key,
        .session = spec::closes_by_session(spec) ? closing.last_session.optional() : std::nullopt,
        .summary = closing.summary ? &*closing.summary : nullptr,
        .close_row = close_row,
    };
    std::vector<ClosedRow> rows;
    for (const ModelInstance& inst : closing.instances) ClosedRow::build(ctx, inst, rows);
    return rows;
}

}  // namespace tamsel::grelt::bank
