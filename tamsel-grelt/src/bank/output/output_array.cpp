// One spec's output struct: the predictions computed across its instances
// (averaged and selected), then one array per output index entry, built in
// parallel from 4096 rows on, zipped with the field names.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/error.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/bank/output/field_array.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/bank/run/items.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/common/pool.hpp"

namespace tamsel::grelt::bank {

namespace {

// Starts both searches for a smallest sigma, and in averaged it also marks that no instance has
// qualified yet.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Output rows from which the fields of one spec are built in parallel.
constexpr std::uint64_t kParallelRows = 4096;

// The predictions and sigmas of one block row across the K × S instances of
// one target: instance (k, j) reads slot (k, t × S + j).
class Across {
public:
    // Checks the buffer sizes once, so that pred and sigma can index without checks for every row.
    // Callers must keep k, t, j and e below the instances, targets, slots and rows. The block may
    // be wider than targets × slots. Both references must outlive the object.
    Across(const RowOutputs& b, const OutputContext& ctx) : b_(b), ctx_(ctx) {
        const std::uint64_t per = ctx.targets * ctx.slots;
        if (b.instances < ctx.instances || b.width < per || b.sigma.size() < b.rows() * b.instances * b.width ||
            b.pred.size() < b.rows() * b.instances * b.width)
            throw Internal("a block holds fewer predictions or sigmas than its spec's instances");
    }
    double pred(std::uint64_t k, std::uint64_t t, std::uint64_t j, std::size_t e) const {
        return b_.pred[b_.slot_at(k, t * ctx_.slots + j, e)];
    }
    double sigma(std::uint64_t k, std::uint64_t t, std::uint64_t j, std::size_t e) const {
        return b_.sigma[b_.slot_at(k, t * ctx_.slots + j, e)];
    }

private:
    const RowOutputs& b_;
    const OutputContext& ctx_;
};

// The prediction averaged over the instances whose sigma and prediction are
// finite, each weighted exp(-eta x) with x = sigma^2 / m - 1 above the
// smallest sigma^2 m (1 at or below it); with m = 0 only the instances of
// sigma 0 weigh. None when no instance qualifies or the weights sum to 0.
std::optional<double> averaged(const Across& row, const OutputContext& ctx, double eta, std::uint64_t t,
                               std::size_t e) {
    // The first pass finds the smallest squared sigma, which the second pass needs as its scale
    // before it can weigh any instance.
    double m = kInf;
    for (std::uint64_t k = 0; k < ctx.instances; ++k)
        for (std::uint64_t j = 0; j < ctx.slots; ++j) {
            const double s = row.sigma(k, t, j, e);
            // The prediction is tested as well, so an instance that cannot contribute does not set
            // the scale for the others. A finite sigma whose square overflows to infinity does not
            // lower m either.
            if (std::isfinite(s) && std::isfinite(row.pred(k, t, j, e)) && s * s < m) m = s * s;
        }
    if (m == kInf) return std::nullopt;
    double weights = 0.0, sum = 0.0;
    for (std::uint64_t k = 0; k < ctx.instances; ++k)
        for (std::uint64_t j = 0; j < ctx.slots; ++j) {
            const double s = row.sigma(k, t, j, e), p = row.pred(k, t, j, e);
            if (!std::isfinite(s) || !std::isfinite(p)) continue;
            double w = 0.0;
            if (m > 0.0) {
                // With eta 1, sigmas 1 and 2 and predictions 10 and 20, m is 1 and x is 0 and 3.
                // The weights are 1 and exp(-3), about 0.0498, so the average is about 10.47.
                const double x = s * s / m - 1.0;
                w = x > 0.0 ? std::exp(-eta * x) : 1.0;
            } else {
                // Dividing by m = 0 would give NaN for a sigma of 0, so this case is kept apart. A
                // nonzero sigma can get here when its square underflows to 0.
                w = s == 0.0 ? 1.0 : std::exp(-eta * kInf);
            }
            weights += w;
            sum += w * p;
        }
    // The negated test also turns away a NaN total, which a plain comparison with <= 0 would let
    // through.
    if (!(weights > 0.0)) return std::nullopt;
    return sum / weights;
}

// The first instance whose finite sigma is below every finite sigma before
// it; none without one. Its prediction decides alone: a non-finite one
// selects nothing.
std::optional<std::pair<double, std::uint64_t>> selected(const Across& row, const OutputContext& ctx,
                                                         std::uint64_t t, std::size_t e) {
    std::optional<std::uint64_t> best;
    double best_sigma = kInf;
    for (std::uint64_t k = 0; k < ctx.instances; ++k)
        for (std::uint64_t j = 0; j < ctx.slots; ++j) {
            const double s = row.sigma(k, t, j, e);
            // The strict comparison keeps the earlier instance on a tie: sigmas 0.5, 0.3, 0.3
            // select the second.
            if (std::isfinite(s) && (!best || s < best_sigma)) {
                // The pair is kept as one flat number, decay first: with 4 slots, instance (1, 2)
                // is 6, and 6 / 4 and 6 % 4 give it back below. The caller indexes
                // plan.instance_labels with the same number.
                best = k * ctx.slots + j;
                best_sigma = s;
            }
        }
    if (!best) return std::nullopt;
    const double p = row.pred(*best / ctx.slots, t, *best % ctx.slots, e);
    if (!std::isfinite(p)) return std::nullopt;
    return std::pair{p, *best};
}

// The columns the predictions across instances are written into: per
// target, its averaged and selected prediction and the selected label,
// where the spec asks for them.
struct AcrossColumns {
    // These point into the spec's field buffers and own nothing, so that vector must not be
    // resized while they are in use. A null entry means the output index has no such field for the
    // target.
    std::vector<arrow::FloatColumnBuilder*> averaged, selected;
    std::vector<arrow::StringColumnBuilder*> labels;
};

// Finds the columns by walking the output index, whose entries stand in the same order as
// `fields`. For these three sources, the source index is the target number.
AcrossColumns across_columns(const SpecPlan& plan, std::vector<FieldBuffers>& fields) {
    AcrossColumns c;
    c.averaged.assign(plan.n_targets, nullptr);
    c.selected.assign(plan.n_targets, nullptr);
    c.labels.assign(plan.n_targets, nullptr);
    for (std::size_t f = 0; f < plan.output_index.size(); ++f) {
        const kinds::OutputSource& src = plan.output_index[f].source;
        const std::uint64_t t = src.index;
        if (src.kind != kinds::Source::AveragedPred && src.kind != kinds::Source::SelectedPred &&
            src.kind != kinds::Source::SelectedLabel)
            continue;
        // This has to come before the assignments below, which index the per-target vectors with t
        // unchecked.
        if (t >= plan.n_targets) throw Internal("a per-target output reads past the spec's targets");
        if (src.kind == kinds::Source::SelectedLabel)
            c.labels[t] = std::get_if<arrow::StringColumnBuilder>(&fields[f]);
        else
            (src.kind == kinds::Source::AveragedPred ? c.averaged : c.selected)[t] =
                std::get_if<arrow::FloatColumnBuilder>(&fields[f]);
        // std::get_if gives null when the variant holds another column type. Without this check
        // such a mismatch would look like a field the spec did not ask for, and its values would
        // be dropped silently.
        if ((src.kind == kinds::Source::SelectedLabel && !c.labels[t]) ||
            (src.kind == kinds::Source::AveragedPred && !c.averaged[t]) ||
            (src.kind == kinds::Source::SelectedPred && !c.selected[t]))
            throw Internal("an output field's buffers were prepared for another source");
    }
    return c;
}

// Writes the averaged and selected predictions (and the selected labels)
// of every valid row at its output position; the other rows stay null.
void across_instances(const Spec& spec, const SpecPlan& plan, const OutputContext& ctx, std::vector<FieldBuffers>& fields) {
    const bool avg = spec.emit_averaged, sel = spec.emit_selected;
    if (!avg && !sel) return;
    // selected returns a flat number below instances × slots, so this one check covers each label
    // lookup in the loop.
    if (sel && plan.instance_labels.size() < ctx.instances * ctx.slots)
        throw Internal("a spec plan labels fewer instances than it counts");
    const AcrossColumns cols = across_columns(plan, fields);
    const double eta = spec.average_eta.value_or(1.0);
    // An empty chunk returns only after the plan and the buffers have been checked, so a mismatch
    // throws even without rows.
    if (ctx.n == 0) return;
    const RowOutputs& b = *ctx.store;
    const Across row(b, ctx);
    // Rows are walked in output order because the label columns are filled by appending. Values
    // are read at storage row g and written at output row p.
    for (std::size_t p = 0; p < ctx.n; ++p) {
        const std::size_t g = ctx.at(p);
        for (std::uint64_t t = 0; t < ctx.targets; ++t) {
            if (avg && cols.averaged[t] && b.valid[g]) {
                if (const auto v = averaged(row, ctx, eta, t, g)) cols.averaged[t]->store_valid(p, *v);
            }
            if (!sel) continue;
            // A row that is not valid still goes on to the label step. Each label column needs one
            // push or push_null per row, or later labels would shift up.
            const auto v = b.valid[g] ? selected(row, ctx, t, g) : std::nullopt;
            if (v && cols.selected[t]) cols.selected[t]->store_valid(p, v->first);
            if (cols.labels[t]) {
                if (v)
                    cols.labels[t]->push(plan.instance_labels[v->second]);
                else
                    cols.labels[t]->push_null();
            }
        }
    }
}

// The room of an output assembled at once from a storage already learned:
// its lists as they are.
OutputRoom whole_room(const RowOutputs& store, const RowOrder& order) {
    // Takes maxima over all instances, since one room serves every list field, and list_rows is
    // shared by both kinds of list. Instances with 3 and 5 coefficient lists, the longest holding
    // 2 and 4 values, give at least 5 list rows and 4 values.
    OutputRoom room;
    room.rows = store.rows();
    room.ordered = order.has_value();
    const auto measure = [&](const std::vector<CarriedLists>& all, std::uint64_t& values) {
        for (const CarriedLists& lists : all) {
            room.list_rows = std::max<std::uint64_t>(room.list_rows, lists.size());
            values = std::max<std::uint64_t>(values, lists.longest());
        }
    };
    measure(store.coef, room.list_values);
    measure(store.support_coef, room.support_values);
    return room;
}

}  // namespace

// Makes one buffer per output index entry, in index order; assembly later pairs them by position
// alone.
PreparedOutput prepare_output(const Spec& spec, const SpecPlan& plan, const OutputRoom& room) {
    PreparedOutput out;
    out.room = room;
    if (room.ordered) out.source.resize(room.rows);
    const std::vector<std::string>* classes = kinds::label_classes(spec);
    out.fields.reserve(plan.output_index.size());
    for (const kinds::OutputEntry& entry : plan.output_index) {
        // A selected label is an instance label, while a class label is one of the spec's classes.
        // The longest text of the chosen set decides how much room the string column reserves, so
        // the wrong set could reserve too little.
        const bool selected = entry.source.kind == kinds::Source::SelectedLabel;
        const std::span<const std::string> labels =
            selected ? std::span<const std::string>(plan.instance_labels)
                     : classes ? std::span<const std::string>(*classes) : std::span<const std::string>();
        out.fields.push_back(prepare_field(entry, room, labels));
    }
    return out;
}

SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, const RowOutputs& store, const RowOrder& order,
                             PreparedOutput& prepared) {
    const std::uint64_t n = store.rows();
    // The buffers are sized by row count and the inverse order exists only for an ordered room, so
    // both must match this storage before anything is written.
    if (prepared.room.rows != n || prepared.room.ordered != order.has_value() ||
        prepared.fields.size() != plan.output_index.size())
        throw Internal("an output assembled into buffers prepared for another");
    OutputContext ctx;
    // Output row p reads storage row source[p]: one pass over the order.
    if (order) {
        if (order->size() != n) throw Internal("a row order that does not list every storage row");
        std::vector<std::uint64_t>& source = prepared.source;
        // Storage rows are below n, so n can mark an output row that nothing has claimed yet.
        std::fill(source.begin(), source.end(), n);
        for (std::uint64_t g = 0; g < n; ++g) {
            const std::uint64_t p = (*order)[g];
            // With n entries, all in range and none repeated, the order must be a permutation. For
            // example, order [2, 0, 1] gives source [1, 2, 0], while [0, 0, 1] throws at its
            // second entry.
            if (p >= n || source[p] != n) throw Internal("a row order that does not list every storage row");
            source[p] = g;
        }
        ctx.order = order->data();
        ctx.source = source.data();
    }
    ctx.row_width = plan.columns_per_decay;
    ctx.n = n;
    ctx.store = &store;
    ctx.spec = &spec;
    ctx.targets = plan.n_targets;
    ctx.slots = plan.n_slots;
    ctx.instances = plan.n_decays;
    ctx.quantiles = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
    // Must run before the fields are built: field_array only finishes the averaged and selected
    // columns, so values have to be in them by then.
    across_instances(spec, plan, ctx, prepared.fields);

    const std::vector<kinds::OutputEntry>& index = plan.output_index;
    // Each call writes only to the buffers of its own field and reads the shared context, which
    // lets the calls run in parallel.
    const auto build = [&](std::size_t f) { return field_array(index[f], ctx, prepared.fields[f]); };
    std::vector<arrow::BuiltArray> arrays;
    if (n >= kParallelRows) {
        arrays = common::parallel_map(index.size(), build);
    } else {
        arrays.reserve(index.size());
        for (std::size_t f = 0; f < index.size(); ++f) arrays.push_back(build(f));
    }

    std::vector<arrow::BuiltField> fields;
    fields.reserve(index.size());
    // Names and arrays are paired by position, so `arrays` has to be in index order on either path
    // above.
    for (std::size_t f = 0; f < index.size(); ++f) fields.push_back({index[f].field, std::move(arrays[f])});
    return arrow::struct_array(std::move(fields), static_cast<std::int64_t>(n));
}

SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, const RowOutputs& store,
                             const RowOrder& order) {
    // The order given here must be the one the room was measured with, since the other overload
    // compares its presence with the room.
    PreparedOutput prepared = prepare_output(spec, plan, whole_room(store, order));
    return spec_output_array(spec, plan, store, order, prepared);
}

RowOutputs storage_of_blocks(const Spec& spec, std::uint64_t n, std::span<const RowOutputs* const> blocks) {
    if (blocks.empty()) {
        // Without a block there is no layout to copy, so the storage is made from the spec alone.
        RowOutputs none = spec_storage(spec, nullptr, n);
        none.fill_rows(0, none.rows());
        return none;
    }
    const RowOutputs& first = *blocks.front();
    RowOutputs store = RowOutputs::make(spec, first.instances, first.width, n);
    const RowOutputs unit = RowOutputs::make(spec, first.instances, first.width, 1);
    // Lists are collected per kind (0 for coef, 1 for support_coef) and per instance, each with
    // its output row. The spans point into the blocks, which must stay alive until the lists are
    // put into the store.
    std::vector<std::vector<std::pair<std::uint64_t, std::span<const double>>>> found[2];
    for (auto& f : found) f.resize(store.coef.size());
    for (const RowOutputs* bp : blocks) {
        const RowOutputs& b = *bp;
        if (b.instances != first.instances || b.width != first.width || b.quantiles != store.quantiles)
            throw Internal("the blocks of one spec are laid out differently");
        const std::size_t m = b.positions.size(), R = b.rows();
        // A block may have more rows than positions; only its first m rows are copied.
        if (m > R) throw Internal("a block lists more positions than it has rows");
        // Every position is checked before the copy, which uses them as unchecked offsets into the
        // store.
        for (std::uint64_t p : b.positions)
            if (p >= n) throw Internal("a block row's position lies outside the output");
        // Each buffer holds a run of rows per slot; the one-row block tells the slots.
        RowOutputs::each_row_buffer([&](auto member) {
            auto& to = store.*member;
            const auto& from = b.*member;
            const std::size_t slots = (unit.*member).size();
            if (from.size() != slots * R) throw Internal("a block's buffer does not fit its rows");
            // The run length changes from R to n, so both offsets are worked out per slot. With R
            // = 4 and n = 10, row 2 of slot 1 at position 7 moves from 6 to 17.
            for (std::size_t j = 0; j < slots; ++j)
                for (std::size_t t = 0; t < m; ++t) to[j * n + b.positions[t]] = from[j * R + t];
        });
        const std::vector<CarriedLists>* lists[2] = {&b.coef, &b.support_coef};
        for (std::size_t w = 0; w < 2; ++w) {
            if (lists[w]->size() != store.coef.size()) throw Internal("a list field reads past its block's lists");
            for (std::size_t i = 0; i < lists[w]->size(); ++i)
                for (const ListExtent& l : (*lists[w])[i].lists) {
                    if (l.row >= R) throw Internal("a list field reads past its block's lists");
                    if (l.row < m && b.valid[l.row]) found[w][i].emplace_back(b.positions[l.row], (*lists[w])[i].values_of(l));
                }
        }
    }
    // A later block's list of a row wins, as its other values do.
    std::vector<CarriedLists>* lists[2] = {&store.coef, &store.support_coef};
    for (std::size_t w = 0; w < 2; ++w)
        for (std::size_t i = 0; i < found[w].size(); ++i) {
            auto& f = found[w][i];
            // The sort must be stable: lists of the same row then stay in block order, with the
            // latest block's last.
            std::stable_sort(f.begin(), f.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
            // Only the last entry of each run of equal rows is put: rows 3, 3, 5 keep the second
            // and third entries. The store thus gets at most one list per row, in ascending row
            // order.
            for (std::size_t k = 0; k < f.size(); ++k)
                if (k + 1 == f.size() || f[k + 1].first != f[k].first)
                    put_list((*lists[w])[i], f[k].first, f[k].second);
        }
    return store;
}

SpecOutput spec_output_array(const Spec& spec, const SpecPlan& plan, std::uint64_t n,
                             std::span<const RowOutputs* const> blocks) {
    // No row order is passed, because the blocks' positions have already placed each row where the
    // output needs it.
    return spec_output_array(spec, plan, storage_of_blocks(spec, n, blocks));
}

}  // namespace tamsel::grelt::bank
