#include "grelt/bank/output/field_array.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/num/saturate.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/list_columns.hpp"
#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt::bank {

namespace {

using arrow::BuiltArray;

// Where one block keeps an entry's values: the start of the entry's run in
// the buffer it reads. Every index is checked against the block before the
// run is read, so a block or an entry that breaks the layout stops with
// Internal rather than reading another slot or past the buffer.
class Locator {
public:
    Locator(const kinds::OutputSource& src, const OutputContext& ctx) : src_(src), ctx_(ctx) {}

    // The run of `buffer` at `start`, R values long.
    template <class T>
    static const T* run(const RowBuffer<T>& buffer, std::uint64_t start, std::size_t rows) {
        if (start > buffer.size() || rows > buffer.size() - start)
            throw Internal("an output field's run lies outside its row buffer");
        return buffer.data() + start;
    }

    // Slot p of a per-slot buffer.
    template <class T>
    const T* slot(const RowOutputs& b, const RowBuffer<T>& buffer) const {
        const auto [i, k] = decode(b, src_.index);
        return run(buffer, b.slot_at(i, k, 0), b.rows());
    }

    // Value `which` of slot p in metrics or conformal.
    const double* triple(const RowOutputs& b, const RowBuffer<double>& buffer) const {
        if (src_.which >= 3) throw Internal("a metric or conformal field reads one of three values");
        const auto [i, k] = decode(b, src_.index);
        return run(buffer, b.triple_at(i, src_.which, k, 0), b.rows());
    }

    // Payloads count quantile first, then instance, then position; the
    // buffer is laid out instance first.
    const double* resid_q(const RowOutputs& b) const {
        const std::uint64_t per = ctx_.slots * ctx_.targets;
        if (per == 0 || ctx_.instances == 0) throw Internal("a quantile field of a spec without slots");
        const std::uint64_t u = src_.index % per, v = src_.index / per;
        const std::uint64_t i = v % ctx_.instances, q = v / ctx_.instances;
        if (q >= b.quantiles || i >= b.instances || u >= b.width)
            throw Internal("a quantile field reads past its block's slots");
        return run(b.resid_q, b.resid_q_at(i, q, u, 0), b.rows());
    }

    // Instance i of a per-instance buffer.
    template <class T>
    const T* instance(const RowOutputs& b, const RowBuffer<T>& buffer) const {
        return run(buffer, b.instance_at(checked_instance(b), 0), b.rows());
    }

    // Instance i's lists; each names a row of the block.
    const CarriedLists& lists(const RowOutputs& b, const std::vector<CarriedLists>& buffer) const {
        const std::uint64_t i = checked_instance(b);
        if (i >= buffer.size()) throw Internal("a list field reads past its block's lists");
        for (const CarriedList& l : buffer[i])
            if (l.row >= b.rows()) throw Internal("a list field reads past its block's lists");
        return buffer[i];
    }

    // lam_selected of instance p div T, target p mod T.
    const double* per_target(const RowOutputs& b) const {
        if (ctx_.targets == 0) throw Internal("a per-target field of a spec without targets");
        const std::uint64_t i = src_.index / ctx_.targets, t = src_.index % ctx_.targets;
        if (i >= b.instances) throw Internal("a per-target field reads past its block's instances");
        return run(b.lam_selected, b.target_at(i, t, ctx_.targets, 0), b.rows());
    }

    // The run of a float source in its block.
    const double* floats(const RowOutputs& b) const {
        switch (src_.kind) {
            case kinds::Source::Pred:
            case kinds::Source::Value:
            case kinds::Source::Int32Value:
            case kinds::Source::Int64Value:
            case kinds::Source::BoolValue:
            case kinds::Source::ClassLabel: return slot(b, b.pred);
            case kinds::Source::Resid: return slot(b, b.resid);
            case kinds::Source::Sigma: return slot(b, b.sigma);
            case kinds::Source::ResidZ: return slot(b, b.resid_z);
            case kinds::Source::Autocorr: return slot(b, b.autocorr);
            case kinds::Source::ErrorInflation: return slot(b, b.inflation);
            case kinds::Source::Metric: return triple(b, b.metrics);
            case kinds::Source::ConformalBound: return triple(b, b.conformal);
            case kinds::Source::ResidQuantile: return resid_q(b);
            case kinds::Source::NEff: return instance(b, b.n_eff);
            case kinds::Source::SettledFrac: return instance(b, b.settled);
            case kinds::Source::LamSelected: return per_target(b);
            default: throw Internal("a field that is not a float read as floats");
        }
    }

private:
    struct Slot {
        std::uint64_t i, k;
    };
    // Slot p names instance p div row_width and position p mod row_width.
    Slot decode(const RowOutputs& b, std::uint64_t p) const {
        if (ctx_.row_width == 0) throw Internal("a slot field of a spec plan whose row width is 0");
        const Slot s{p / ctx_.row_width, p % ctx_.row_width};
        if (s.i >= b.instances || s.k >= b.width) throw Internal("a slot field reads past its block's slots");
        return s;
    }
    std::uint64_t checked_instance(const RowOutputs& b) const {
        if (src_.index >= b.instances) throw Internal("an instance field reads past its block's instances");
        return src_.index;
    }

    const kinds::OutputSource& src_;
    const OutputContext& ctx_;
};

// Every valid row's value, finite values only unless `any_value`; every
// other row is null (NaN underneath).
arrow::FloatColumnBuilder gather_floats(const kinds::OutputSource& src, const OutputContext& ctx,
                                        bool any_value = false) {
    arrow::FloatColumnBuilder col = arrow::FloatColumnBuilder::for_gather(ctx.n);
    if (ctx.n == 0) return col;
    const RowOutputs& b = *ctx.store;
    col.gather(Locator(src, ctx).floats(b), b.valid.data(), ctx.source, any_value);
    return col;
}

// n_eff keeps whatever a valid row holds, finite or not.
BuiltArray n_eff_column(const kinds::OutputSource& src, const OutputContext& ctx) {
    return gather_floats(src, ctx, true).finish();
}

// One byte per output row, `absent` where the row is not valid.
std::vector<std::uint8_t> gather_bytes(const OutputContext& ctx, std::uint8_t absent, const std::uint8_t* run) {
    std::vector<std::uint8_t> out(ctx.n, absent);
    const RowBuffer<std::uint8_t>& valid = ctx.store->valid;
    for (std::size_t p = 0; p < ctx.n; ++p) {
        const std::size_t g = ctx.at(p);
        if (valid[g]) out[p] = run[g];
    }
    return out;
}

// The gathered floats converted to an integer type: truncated toward zero,
// saturating at the type's bounds; a null row holds 0.
template <class I>
BuiltArray integer_column(const arrow::FloatColumnBuilder& floats, std::size_t n) {
    arrow::FixedColumnBuilder<I> col(n);
    const double* v = floats.values();
    for (std::size_t r = 0; r < n; ++r) {
        if (std::isfinite(v[r]))
            col.set(r, saturate_signed<I>(v[r]));
        else
            col.set_null(r);
    }
    return col.finish();
}

// True exactly where the value is 1.
BuiltArray flag_column(const arrow::FloatColumnBuilder& floats, std::size_t n) {
    arrow::BoolColumnBuilder col(n);
    const double* v = floats.values();
    for (std::size_t r = 0; r < n; ++r) {
        if (std::isfinite(v[r]))
            col.set(r, v[r] == 1.0);
        else
            col.set_null(r);
    }
    return col.finish();
}

// The predicted class's label: the value truncated to an index into the
// spec's classes (negative as 0); an index past them is null.
BuiltArray label_column(const arrow::FloatColumnBuilder& floats, std::size_t n, const Spec& spec) {
    const std::vector<std::string>* labels = kinds::label_classes(spec);
    if (labels == nullptr) throw Internal("only ew_class emits a label");
    const std::vector<std::string>& classes = *labels;
    arrow::StringColumnBuilder col;
    const double* v = floats.values();
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t at = std::isfinite(v[r]) ? saturate_unsigned<std::uint64_t>(v[r]) : classes.size();
        if (at < classes.size())
            col.push(classes[at]);
        else
            col.push_null();
    }
    return col.finish();
}

// Bit 0 of each drift byte, null where no valid row wrote one (2).
BuiltArray drift_column(const kinds::OutputSource& src, const OutputContext& ctx) {
    const Locator at(src, ctx);
    const std::vector<std::uint8_t> bytes =
        ctx.n == 0 ? std::vector<std::uint8_t>() : gather_bytes(ctx, 2, at.slot(*ctx.store, ctx.store->drift));
    arrow::BoolColumnBuilder col(ctx.n);
    for (std::size_t r = 0; r < ctx.n; ++r) {
        if (bytes[r] == 2)
            col.set_null(r);
        else
            col.set(r, (bytes[r] & 1) != 0);
    }
    return col.finish();
}

BuiltArray reason_field(const kinds::OutputSource& src, const OutputContext& ctx) {
    const Locator at(src, ctx);
    const std::vector<std::uint8_t> codes =
        ctx.n == 0 ? std::vector<std::uint8_t>() : gather_bytes(ctx, 0, at.instance(*ctx.store, ctx.store->reason));
    return arrow::reason_column(codes);
}

// Each valid row's list of instance i, null where a row has none. Lists are
// few: they are put in output order, and the rows between them are null.
BuiltArray list_field(const kinds::OutputSource& src, const OutputContext& ctx,
                      std::vector<CarriedLists> RowOutputs::*lists) {
    std::vector<std::pair<std::uint64_t, const std::vector<double>*>> found;
    if (ctx.n > 0) {
        const RowOutputs& b = *ctx.store;
        for (const CarriedList& l : Locator(src, ctx).lists(b, b.*lists))
            if (b.valid[l.row]) found.emplace_back(ctx.order ? ctx.order[l.row] : l.row, &l.values);
        if (ctx.order)
            std::sort(found.begin(), found.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    }
    arrow::FloatListColumnBuilder col;
    std::uint64_t next = 0;
    for (const auto& [row, values] : found) {
        if (row < next) continue;
        col.push_nulls(row - next);
        col.push(*values);
        next = row + 1;
    }
    if (next < ctx.n) col.push_nulls(ctx.n - next);
    return col.finish();
}

// Element t of a per-target list, which must hold one value per row.
template <class T>
const std::vector<T>& target_list(const std::vector<std::vector<T>>& lists, std::uint64_t t, std::uint64_t n) {
    if (t >= lists.size() || lists[t].size() != n)
        throw Internal("a per-target output reads past the lists computed across instances");
    return lists[t];
}

BuiltArray selected_labels(const kinds::OutputSource& src, const OutputContext& ctx) {
    arrow::StringColumnBuilder col;
    for (const std::string* label : target_list(ctx.labels, src.index, ctx.n)) {
        if (label)
            col.push(*label);
        else
            col.push_null();
    }
    return col.finish();
}

}  // namespace

BuiltArray field_array(const kinds::OutputEntry& entry, const OutputContext& ctx) {
    const kinds::OutputSource& src = entry.source;
    switch (src.kind) {
        case kinds::Source::NEff: return n_eff_column(src, ctx);
        case kinds::Source::Drift: return drift_column(src, ctx);
        case kinds::Source::WithheldReason: return reason_field(src, ctx);
        case kinds::Source::Coef: return list_field(src, ctx, &RowOutputs::coef);
        case kinds::Source::SupportCoef: return list_field(src, ctx, &RowOutputs::support_coef);
        case kinds::Source::SelectedPred: return arrow::optional_float_column(target_list(ctx.selected, src.index, ctx.n));
        case kinds::Source::AveragedPred: return arrow::optional_float_column(target_list(ctx.averaged, src.index, ctx.n));
        case kinds::Source::SelectedLabel: return selected_labels(src, ctx);
        case kinds::Source::Int32Value: return integer_column<std::int32_t>(gather_floats(src, ctx), ctx.n);
        case kinds::Source::Int64Value: return integer_column<std::int64_t>(gather_floats(src, ctx), ctx.n);
        case kinds::Source::BoolValue: return flag_column(gather_floats(src, ctx), ctx.n);
        case kinds::Source::ClassLabel: return label_column(gather_floats(src, ctx), ctx.n, *ctx.spec);
        default: return gather_floats(src, ctx).finish();
    }
}

}  // namespace tamsel::grelt::bank
