#include "grelt/bank/output/field_array.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/num/count_limit.hpp"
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
        for (const ListExtent& l : buffer[i].lists)
            if (l.row >= b.rows() || l.at > buffer[i].values.size() || l.size > buffer[i].values.size() - l.at)
                throw Internal("a list field reads past its block's lists");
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

// Each output row p: put(p, v) with the finite value of a valid storage
// row of the field's run, else null(p).
template <class Put, class Null>
void each_finite(const kinds::OutputSource& src, const OutputContext& ctx, Put&& put, Null&& null) {
    if (ctx.n == 0) return;
    const double* run = Locator(src, ctx).floats(*ctx.store);
    const RowBuffer<std::uint8_t>& valid = ctx.store->valid;
    for (std::size_t p = 0; p < ctx.n; ++p) {
        const std::size_t g = ctx.at(p);
        if (valid[g] && std::isfinite(run[g]))
            put(p, run[g]);
        else
            null(p);
    }
}

// Each output row p's byte of `run`, `absent` where the row is not valid.
template <class Put>
void each_byte(const OutputContext& ctx, const std::uint8_t* run, std::uint8_t absent, Put&& put) {
    const RowBuffer<std::uint8_t>& valid = ctx.store->valid;
    for (std::size_t p = 0; p < ctx.n; ++p) {
        const std::size_t g = ctx.at(p);
        put(p, valid[g] ? run[g] : absent);
    }
}

// Every valid row's value, finite values only unless `any_value`; every
// other row is null (NaN underneath).
BuiltArray float_column(const kinds::OutputSource& src, const OutputContext& ctx, arrow::FloatColumnBuilder& col,
                        bool any_value = false) {
    if (ctx.n > 0) {
        const RowOutputs& b = *ctx.store;
        col.gather(Locator(src, ctx).floats(b), b.valid.data(), ctx.source, any_value);
    }
    return col.finish();
}

// convert(v) of every finite value of a valid row; null elsewhere.
template <class Column, class Convert>
BuiltArray converted_column(const kinds::OutputSource& src, const OutputContext& ctx, Column& col,
                            Convert&& convert) {
    each_finite(
        src, ctx, [&](std::size_t p, double v) { col.set(p, convert(v)); }, [&](std::size_t p) { col.set_null(p); });
    return col.finish();
}

// The predicted class's label: the value truncated to an index into the
// spec's classes (negative as 0); an index past them is null.
BuiltArray label_column(const kinds::OutputSource& src, const OutputContext& ctx, arrow::StringColumnBuilder& col) {
    const std::vector<std::string>* labels = kinds::label_classes(*ctx.spec);
    if (labels == nullptr) throw Internal("only ew_class emits a label");
    const std::vector<std::string>& classes = *labels;
    each_finite(
        src, ctx,
        [&](std::size_t, double v) {
            const std::uint64_t at = saturate_unsigned<std::uint64_t>(v);
            if (at < classes.size())
                col.push(classes[at]);
            else
                col.push_null();
        },
        [&](std::size_t) { col.push_null(); });
    return col.finish();
}

// Bit 0 of each drift byte, null where no valid row wrote one (2).
BuiltArray drift_column(const kinds::OutputSource& src, const OutputContext& ctx, arrow::BoolColumnBuilder& col) {
    if (ctx.n == 0) return col.finish();
    each_byte(ctx, Locator(src, ctx).slot(*ctx.store, ctx.store->drift), 2, [&](std::size_t p, std::uint8_t byte) {
        if (byte == 2)
            col.set_null(p);
        else
            col.set(p, (byte & 1) != 0);
    });
    return col.finish();
}

BuiltArray reason_field(const kinds::OutputSource& src, const OutputContext& ctx, arrow::ReasonColumnBuilder& col) {
    if (ctx.n == 0) return col.finish();
    each_byte(ctx, Locator(src, ctx).instance(*ctx.store, ctx.store->reason), 0,
              [&](std::size_t p, std::uint8_t code) { col.set(p, code); });
    return col.finish();
}

// Each valid row's list of instance i, null where a row has none. Lists are
// few: they are put in output order, and the rows between them are null.
BuiltArray list_field(const kinds::OutputSource& src, const OutputContext& ctx,
                      std::vector<CarriedLists> RowOutputs::*lists, ListBuffers& room) {
    std::vector<std::pair<std::uint64_t, const ListExtent*>>& found = room.found;
    found.clear();
    arrow::FloatListColumnBuilder& col = room.column;
    std::uint64_t next = 0;
    const auto put = [&](std::uint64_t row, std::span<const double> values) {
        if (row < next) return;
        col.push_nulls(row - next);
        col.push(values);
        next = row + 1;
    };
    if (ctx.n > 0) {
        const RowOutputs& b = *ctx.store;
        const CarriedLists& carried = Locator(src, ctx).lists(b, b.*lists);
        if (ctx.order) {
            for (const ListExtent& l : carried.lists)
                if (b.valid[l.row]) found.emplace_back(ctx.order[l.row], &l);
            std::sort(found.begin(), found.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
            for (const auto& [row, l] : found) put(row, carried.values_of(*l));
        } else {
            for (const ListExtent& l : carried.lists)
                if (b.valid[l.row]) put(l.row, carried.values_of(l));
        }
    }
    if (next < ctx.n) col.push_nulls(ctx.n - next);
    return col.finish();
}

template <class T>
T& buffers_as(FieldBuffers& buffers) {
    if (T* b = std::get_if<T>(&buffers)) return *b;
    throw Internal("an output field's buffers were prepared for another source");
}

}  // namespace

FieldBuffers prepare_field(const kinds::OutputEntry& entry, const OutputRoom& room,
                           std::span<const std::string> labels) {
    const std::size_t n = room.rows;
    const auto text = [&] {
        std::size_t longest = 0;
        for (const std::string& l : labels) longest = std::max(longest, l.size());
        arrow::StringColumnBuilder col;
        col.reserve(n, saturating_product(n, longest));
        return col;
    };
    const auto list = [&](std::uint64_t values) {
        ListBuffers b;
        b.column.reserve(n, saturating_product(room.list_rows, values));
        if (room.ordered) b.found.reserve(room.list_rows);
        return b;
    };
    switch (entry.source.kind) {
        case kinds::Source::Drift:
        case kinds::Source::BoolValue: return arrow::BoolColumnBuilder(n);
        case kinds::Source::WithheldReason: return arrow::ReasonColumnBuilder(n);
        case kinds::Source::Coef: return list(room.list_values);
        case kinds::Source::SupportCoef: return list(room.support_values);
        case kinds::Source::SelectedPred:
        case kinds::Source::AveragedPred: return arrow::FloatColumnBuilder(n);
        case kinds::Source::SelectedLabel:
        case kinds::Source::ClassLabel: return text();
        case kinds::Source::Int32Value: return arrow::FixedColumnBuilder<std::int32_t>(n);
        case kinds::Source::Int64Value: return arrow::FixedColumnBuilder<std::int64_t>(n);
        default: return arrow::FloatColumnBuilder::for_gather(n);
    }
}

BuiltArray field_array(const kinds::OutputEntry& entry, const OutputContext& ctx, FieldBuffers& buffers) {
    const kinds::OutputSource& src = entry.source;
    using Floats = arrow::FloatColumnBuilder;
    switch (src.kind) {
        case kinds::Source::NEff: return float_column(src, ctx, buffers_as<Floats>(buffers), true);
        case kinds::Source::Drift: return drift_column(src, ctx, buffers_as<arrow::BoolColumnBuilder>(buffers));
        case kinds::Source::WithheldReason:
            return reason_field(src, ctx, buffers_as<arrow::ReasonColumnBuilder>(buffers));
        case kinds::Source::Coef: return list_field(src, ctx, &RowOutputs::coef, buffers_as<ListBuffers>(buffers));
        case kinds::Source::SupportCoef:
            return list_field(src, ctx, &RowOutputs::support_coef, buffers_as<ListBuffers>(buffers));
        // Filled across the instances before the fields.
        case kinds::Source::SelectedPred:
        case kinds::Source::AveragedPred: return buffers_as<Floats>(buffers).finish();
        case kinds::Source::SelectedLabel: return buffers_as<arrow::StringColumnBuilder>(buffers).finish();
        // Truncated toward zero, saturating at the type's bounds.
        case kinds::Source::Int32Value:
            return converted_column(src, ctx, buffers_as<arrow::FixedColumnBuilder<std::int32_t>>(buffers),
                                    [](double v) { return saturate_signed<std::int32_t>(v); });
        case kinds::Source::Int64Value:
            return converted_column(src, ctx, buffers_as<arrow::FixedColumnBuilder<std::int64_t>>(buffers),
                                    [](double v) { return saturate_signed<std::int64_t>(v); });
        // True exactly where the value is 1.
        case kinds::Source::BoolValue:
            return converted_column(src, ctx, buffers_as<arrow::BoolColumnBuilder>(buffers),
                                    [](double v) { return v == 1.0; });
        case kinds::Source::ClassLabel: return label_column(src, ctx, buffers_as<arrow::StringColumnBuilder>(buffers));
        default: return float_column(src, ctx, buffers_as<Floats>(buffers));
    }
}

}  // namespace tamsel::grelt::bank
