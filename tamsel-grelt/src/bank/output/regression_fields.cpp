// The output fields of the regression kinds: per instance, each target's
// prediction and residual per grid slot and the diagnostics the spec asks
// for, then the instance's bookkeeping; after all instances the selected and
// averaged predictions.
#include <fmt/format.h>

#include "core/text/number.hpp"
#include "grelt/bank/output/kind_fields.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/kinds/spec_facts.hpp"

namespace tamsel::grelt::bank {

namespace {

// The fields of one instance in the order "for every target, for every slot".
struct GridWriter {
    const Spec& s;
    const std::vector<GridSlot>& slots;
    std::size_t instance;
    const DecaySlot& decay;
    std::vector<kinds::OutputEntry>& out;

    // Numbers the values with the instance outermost, then the target, then the slot. With 2
    // targets and 3 slots, instance 1, target 1, slot 2 gives 1 * 2 * 3 + 1 * 3 + 2 = 11. Whatever
    // fills the sources must use the same layout, or a field reads another target's or slot's
    // value.
    std::size_t position(std::size_t target, std::size_t slot) const {
        const std::size_t t = s.targets.size(), n = slots.size();
        return instance * t * n + target * n + slot;
    }

    // Besides the name and source, the entry carries the target, the slot's ridge, lambda and
    // feature set, and the decay, so a reader can identify a column without parsing its name.
    kinds::OutputEntry entry(std::string field, std::string kind, std::size_t target, std::size_t slot,
                      kinds::OutputSource source) const {
        kinds::OutputEntry e = kinds::entry_with_source(std::move(field), std::move(kind), source);
        const GridSlot& g = slots[slot];
        e.target = s.targets.names[target];
        e.ridge = g.ridge;
        e.lambda = g.lambda;
        e.feature_set = g.feature_set;
        kinds::tag_decay(e, decay.decay);
        return e;
    }

    // "{kind}_{target}{slot label}{decay label}".
    kinds::OutputEntry grid_entry(std::string_view kind, std::size_t target, std::size_t slot, kinds::Source src,
                           std::uint64_t which = 0) const {
        return entry(fmt::format("{}_{}{}{}", kind, s.targets.names[target], slots[slot].label,
                                 decay.label),
                     std::string(kind), target, slot, {src, which, position(target, slot)});
    }

    // One grid field for every (target, slot).
    void grid(std::string_view kind, kinds::Source src, std::uint64_t which = 0) const {
        // The loops run in the same order as position(), so one call appends consecutive source
        // indices for this instance.
        for (std::size_t t = 0; t < s.targets.size(); ++t)
            for (std::size_t j = 0; j < slots.size(); ++j) out.push_back(grid_entry(kind, t, j, src, which));
    }

    // The order of these blocks is the column order of the output struct, so moving one reorders
    // the columns. The decay count is needed only for the quantile offsets, which span all
    // instances.
    void instance_fields(std::size_t n_decays) const {
        // A prediction and its residual stand together per (target, slot).
        for (std::size_t t = 0; t < s.targets.size(); ++t)
            for (std::size_t j = 0; j < slots.size(); ++j) {
                out.push_back(grid_entry("pred", t, j, kinds::Source::Pred));
                out.push_back(grid_entry("resid", t, j, kinds::Source::Resid));
            }
        if (s.emit_error_inflation) grid("error_inflation", kinds::Source::ErrorInflation);
        if (s.emit_sigma) grid("sigma", kinds::Source::Sigma);
        if (s.emit_resid_z) grid("resid_z", kinds::Source::ResidZ);
        if (s.conformal) {
            // The three fields share one source and one set of positions. The last argument alone
            // tells them apart: 0 for lo, 1 for hi, 2 for coverage. The metrics below are numbered
            // the same way.
            grid("lo", kinds::Source::ConformalBound, 0);
            grid("hi", kinds::Source::ConformalBound, 1);
            grid("coverage", kinds::Source::ConformalBound, 2);
        }
        if (s.emit_metrics) {
            grid("ic", kinds::Source::Metric, 0);
            grid("r2", kinds::Source::Metric, 1);
            grid("hit_rate", kinds::Source::Metric, 2);
        }
        if (s.resid_quantiles) {
            // One quantile's block covers all instances, so the quantile is the outermost axis of
            // the source. With 2 decays, 2 targets and 3 slots a block holds 12 values, and
            // quantile 1, instance 1, target 0, slot 2 reads 12 + 6 + 2 = 20. The fields are still
            // written instance by instance, so their indices are not consecutive across quantiles.
            const std::size_t per_q = n_decays * s.targets.size() * slots.size();
            for (std::size_t q = 0; q < s.resid_quantiles->size(); ++q) {
                const double level = (*s.resid_quantiles)[q];
                for (std::size_t t = 0; t < s.targets.size(); ++t)
                    for (std::size_t j = 0; j < slots.size(); ++j) {
                        // The level appears in the field name, while the kind stays the plain
                        // "absresid_q" and the level itself is kept as a number in `quantile`.
                        kinds::OutputEntry e = entry(
                            fmt::format("absresid_q{}_{}{}{}", text::format_label_number(level),
                                        s.targets.names[t], slots[j].label, decay.label),
                            "absresid_q", t, j,
                            {kinds::Source::ResidQuantile, 0, q * per_q + position(t, j)});
                        e.quantile = level;
                        out.push_back(std::move(e));
                    }
            }
        }
        if (s.emit_autocorr) grid("autocorr", kinds::Source::Autocorr);
        if (s.emit_drift) grid("drift", kinds::Source::Drift);
    }
};

// For fields with one value per target and no grid slot: only the target is tagged, and a caller
// whose field belongs to a decay instance adds that tag itself.
kinds::OutputEntry target_entry(const Spec& s, std::size_t target, std::string field, const char* kind,
                         kinds::OutputSource source) {
    kinds::OutputEntry e = kinds::entry_with_source(std::move(field), kind, source);
    e.target = s.targets.names[target];
    return e;
}

}  // namespace

// Writes everything of one decay instance before the next, then the per-target fields that span
// the instances. The spec's flags decide which of those trailing fields exist.
std::vector<kinds::OutputEntry> regression_fields(const Spec& s, std::span<const DecaySlot> decays) {
    const std::vector<GridSlot> slots = kinds::grid_slots(s);
    const std::size_t n_targets = s.targets.size();
    const bool lam_selected =
        kinds::with_adapter(s.model.kind(), []<class A>() { return A::reports_lam_selected; });
    std::vector<kinds::OutputEntry> out;
    for (std::size_t d = 0; d < decays.size(); ++d) {
        // The writer holds references to the arguments and to `out`, so it is built for this one
        // statement and appends directly to the shared list.
        GridWriter{s, slots, d, decays[d], out}.instance_fields(decays.size());
        append_bookkeeping(s, d, decays[d], out);
        if (lam_selected) {
            // The selected lambda has no slot axis, so its index is instance * targets + target.
            // With 3 targets, instance 2 and target 1 read index 7.
            for (std::size_t t = 0; t < n_targets; ++t) {
                kinds::OutputEntry e = target_entry(
                    s, t, fmt::format("lam_selected_{}{}", s.targets.names[t], decays[d].label),
                    "lam_selected", {kinds::Source::LamSelected, 0, d * n_targets + t});
                kinds::tag_decay(e, decays[d].decay);
                out.push_back(std::move(e));
            }
        }
    }
    // The flag sits in the loop condition, so a spec without selection adds nothing. These entries
    // come after the instance loop because they carry no decay label or tag, and the target number
    // alone is their index.
    for (std::size_t t = 0; s.emit_selected && t < n_targets; ++t) {
        const std::string& name = s.targets.names[t];
        // The prediction and the label of what was selected stand together per target, while the
        // averaged predictions follow in a loop of their own.
        out.push_back(target_entry(s, t, fmt::format("pred_{}__selected", name), "pred_selected",
                                   {kinds::Source::SelectedPred, 0, t}));
        out.push_back(target_entry(s, t, fmt::format("selected_{}", name), "selected",
                                   {kinds::Source::SelectedLabel, 0, t}));
    }
    for (std::size_t t = 0; s.emit_averaged && t < n_targets; ++t)
        out.push_back(target_entry(s, t, fmt::format("pred_{}__averaged", s.targets.names[t]),
                                   "pred_averaged", {kinds::Source::AveragedPred, 0, t}));
    return out;
}

}  // namespace tamsel::grelt::bank
