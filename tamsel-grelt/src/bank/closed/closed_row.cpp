/*
 * Builds the queued rows of one closed model instance. The build step asks the model for its Gram
 * records, coefficients, pairs and covariance block, then packs one row per Gram, or a single row
 * when there is none. Packing adds the shared closing context and cuts the coefficients down to
 * the targets its Gram lists.
 */
#include "grelt/bank/closed/closed_row.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "grelt/common/pack.hpp"
#include "grelt/bank/closed/pairs.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/stream/summary.hpp"

namespace tamsel::grelt::bank {

std::vector<double> flatten_coef(const CoefRows& rows, std::uint64_t n_targets, const Gram* gram) {
    const std::uint64_t per = std::max<std::uint64_t>(n_targets, 1);
    std::vector<double> out;
    if (gram == nullptr || gram->targets.empty() || rows.size() < per) {
        kinds::flat_rows(rows, out);
        return out;
    }
    // With 6 rows and 3 targets, share is 2 and shares is 3, so Gram target 1 takes rows 2 and 3.
    const std::uint64_t share = rows.size() / per;  // rows per target, at least 1 here
    const std::uint64_t shares = rows.size() / share;
    for (std::uint64_t t : gram->targets) {
        // A target below shares keeps (t + 1) * share within the rows, so the loop below cannot
        // read past them.
        if (t >= shares)
            throw Internal(fmt::format(
                "internal error: the coefficient rows of Gram target {} lie outside the model's {} rows", t,
                rows.size()));
        for (std::uint64_t r = t * share; r < (t + 1) * share; ++r) out.insert(out.end(), rows[r].begin(), rows[r].end());
    }
    return out;
}

ClosedRow ClosedRow::pack(const ClosingContext& ctx, const ClosingInstance& inst, std::optional<Gram> gram,
                          const std::optional<CoefRows>& coef, const std::vector<PairRow>& pairs,
                          const std::optional<ClosedBlock>& block) {
    ClosedRow r;
    r.spec = ctx.spec_index;
    r.group = ctx.key.text;
    r.instance = inst.label;
    r.session = ctx.session;
    if (gram) {
        r.n_eff = gram->n_eff;
        r.n_kish = gram->n_kish;
    } else {
        // Without a Gram the model gives the weight itself, and n_kish stays absent.
        r.n_eff = kinds::n_eff(inst.model);
    }
    if (const DataSummary* s = ctx.summary) {
        r.rows_fed = s->rows_fed;
        r.rows_learned = s->rows_learned;
        r.clock_min = s->clock_min;
        r.clock_max = s->clock_max;
    }
    // Must run before the Gram is moved into the row, since its target list picks the coefficient
    // rows.
    if (coef) r.coef = flatten_coef(*coef, ctx.spec.targets.size(), gram ? &*gram : nullptr);
    r.gram = std::move(gram);
    r.pairs = pairs;
    r.rcov = block;
    r.close_row = ctx.close_row;
    return r;
}

void ClosedRow::build(const ClosingContext& ctx, const ClosingInstance& inst, std::vector<ClosedRow>& out) {
    std::vector<Gram> grams = kinds::gram(inst.model, ctx.key.text, inst.label);
    const std::optional<CoefRows> coef = kinds::coef(inst.model);
    const std::vector<PairRow> pairs = instance_pairs(ctx.spec, inst.model);
    // The block's matrices are queued as upper triangles over the features.
    std::optional<ClosedBlock> block = kinds::close_block(inst.model);
    if (block) {
        const std::size_t n = ctx.spec.features.size();
        if (block->rcov) block->rcov = common::upper_triangle(*block->rcov, n);
        if (block->rcorr) block->rcorr = common::upper_triangle(*block->rcorr, n);
    }
    if (grams.empty()) {
        out.push_back(pack(ctx, inst, std::nullopt, coef, pairs, block));
        return;
    }
    // Each Gram is moved into its own row, while the pairs and the block are copied whole into
    // every one.
    for (Gram& g : grams) out.push_back(pack(ctx, inst, std::move(g), coef, pairs, block));
}

}  // namespace tamsel::grelt::bank
