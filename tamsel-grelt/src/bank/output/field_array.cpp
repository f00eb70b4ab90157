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
    static const T* run(const std::vector<T>& buffer, std::uint64_t start, std::size_t rows) {
        if (start > buffer.size() || rows > buffer.size() - start)
            throw Internal("an output field's run lies outside its row buffer");
        return buffer.data() + start;
    }

    // Slot p of a per-slot buffer.
    template <class T>
    const T* slot(const RowOutputs& b, const std::vector<T>& buffer) const {
        const auto [i, k] = decode(b, src_.index);
        return run(buffer, b.slot_at(i, k, 0), b.rows());
    }

    // Value `which` of slot p in metrics or conformal.
    const double* triple(const RowOutputs& b, const std::vector<double>& buffer) const {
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
    const T* instance(const RowOutputs& b, const std::vector<T>& buffer) const {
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

// Calls f(block, rows it covers, its run) for every block covering a row,
// the run found by run_of(block).
template <class RunOf, class F>
void each_run(const OutputContext& ctx, RunOf&& run_of, F&& f) {
    for (std::size_t i = 0; i < ctx.blocks.size(); ++i) {
        const std::size_t m = ctx.plan.covered.at(i);
        if (m > 0) f(*ctx.blocks[i], m, run_of(*ctx.blocks[i]));
    }
}

// Every valid block row's value at its position, finite values only unless
// `any_value`; every other row is null (NaN underneath).
arrow::FloatColumnBuilder gather_floats(const kinds::OutputSource& src, const OutputContext& ctx,
                                        bool any_value = false) {
    arrow::FloatColumnBuilder col = arrow::FloatColumnBuilder::tiled(ctx.n);
    const Locator at(src, ctx);
    const ScatterPlan& plan = ctx.plan;
    std::vector<const double*> runs(ctx.blocks.size(), nullptr);
    for (std::size_t i = 0; i < ctx.blocks.size(); ++i)
        if (plan.covered.at(i) > 0) runs[i] = at.floats(*ctx.blocks[i]);
    for (std::size_t k = 0; k + 1 < plan.tile_runs.size(); ++k) {
        const std::uint64_t lo = k * ScatterPlan::kTileRows;
        col.begin_tile(lo, std::min(ctx.n, lo + ScatterPlan::kTileRows), plan.full[k] != 0);
        for (std::size_t j = plan.tile_runs[k]; j < plan.tile_runs[k + 1]; ++j) {
            const ScatterPlan::Run& r = plan.runs[j];
            const RowOutputs& b = *ctx.blocks[r.block];
            const double* v = runs[r.block];
            const std::uint64_t* pos = b.positions.data();
            const std::uint8_t* valid = b.valid.data();
            for (std::size_t t = r.first; t < r.first + r.count; ++t)
                col.put(pos[t], v[t], valid[t] != 0 && (any_value || std::isfinite(v[t])));
        }
    }
    return col;
}

// n_eff keeps whatever a valid row holds, finite or not.
BuiltArray n_eff_column(const kinds::OutputSource& src, const OutputContext& ctx) {
    return gather_floats(src, ctx, true).finish();
}

// One byte per output row, `absent` where no valid block row writes one.
template <class RunOf>
std::vector<std::uint8_t> gather_bytes(const OutputContext& ctx, std::uint8_t absent, RunOf&& run_of) {
    std::vector<std::uint8_t> out(ctx.n, absent);
    each_run(ctx, run_of, [&](const RowOutputs& b, std::size_t m, const std::uint8_t* run) {
        for (std::size_t t = 0; t < m; ++t)
            if (b.valid[t]) out[b.positions[t]] = run[t];
    });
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
        gather_bytes(ctx, 2, [&](const RowOutputs& b) { return at.slot(b, b.drift); });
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
        gather_bytes(ctx, 0, [&](const RowOutputs& b) { return at.instance(b, b.reason); });
    return arrow::reason_column(codes);
}

// Each valid row's list of instance i, null where a row has none. Lists are
// few: they are gathered with their positions, put in output order, and the
// rows between them are null.
BuiltArray list_field(const kinds::OutputSource& src, const OutputContext& ctx,
                      std::vector<CarriedLists> RowOutputs::*lists) {
    const Locator at(src, ctx);
    std::vector<std::pair<std::uint64_t, const std::vector<double>*>> found;
    const auto run_of = [&](const RowOutputs& b) { return &at.lists(b, b.*lists); };
    each_run(ctx, run_of, [&](const RowOutputs& b, std::size_t m, const CarriedLists* run) {
        for (const CarriedList& l : *run)
            if (l.row < m && b.valid[l.row]) found.emplace_back(b.positions[l.row], &l.values);
    });
    // A later block's list of the same row wins, as a later store would.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    arrow::FloatListColumnBuilder col;
    std::uint64_t next = 0;
    for (std::size_t f = 0; f < found.size(); ++f) {
        if (f + 1 < found.size() && found[f + 1].first == found[f].first) continue;
        for (; next < found[f].first; ++next) col.push_null();
        col.push(*found[f].second);
        ++next;
    }
    for (; next < ctx.n; ++next) col.push_null();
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

ScatterPlan ScatterPlan::of(std::span<const RowOutputs* const> blocks, std::uint64_t n) {
    constexpr std::uint64_t T = kTileRows;
    ScatterPlan plan;
    const std::size_t tiles = static_cast<std::size_t>((n + T - 1) / T);
    std::vector<std::size_t> distinct(tiles, 0), per_tile(tiles, 0);
    std::vector<std::uint64_t> seen(static_cast<std::size_t>((n + 63) / 64), 0);
    std::vector<Run> found;
    plan.covered.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const RowOutputs& b = *blocks[i];
        const std::size_t m = b.positions.size();
        if (m > b.rows()) throw Internal("a block lists more positions than it has rows");
        plan.covered.push_back(m);
        for (std::size_t t = 0; t < m; ++t) {
            const std::uint64_t p = b.positions[t];
            if (p >= n) throw Internal("a block row's position lies outside the output");
            const std::uint64_t bit = std::uint64_t{1} << (p & 63);
            if ((seen[p >> 6] & bit) == 0) ++distinct[p / T];
            seen[p >> 6] |= bit;
            if (t > 0 && !found.empty() && b.positions[t - 1] / T == p / T && found.back().block == i)
                ++found.back().count;
            else
                found.push_back({i, t, 1});
        }
    }
    // The runs in tile order, stable, so the order of writes stays.
    for (const Run& r : found) ++per_tile[blocks[r.block]->positions[r.first] / T];
    plan.tile_runs.assign(tiles + 1, 0);
    for (std::size_t k = 0; k < tiles; ++k) plan.tile_runs[k + 1] = plan.tile_runs[k] + per_tile[k];
    plan.runs.resize(found.size());
    std::vector<std::size_t> next(plan.tile_runs.begin(), plan.tile_runs.end() - 1);
    for (const Run& r : found) plan.runs[next[blocks[r.block]->positions[r.first] / T]++] = r;
    // A tile is full when its runs write each of its rows exactly once.
    std::vector<std::size_t> written(tiles, 0);
    for (const Run& r : plan.runs) written[blocks[r.block]->positions[r.first] / T] += r.count;
    plan.full.resize(tiles);
    for (std::size_t k = 0; k < tiles; ++k) {
        const std::uint64_t rows = std::min<std::uint64_t>(T, n - k * T);
        plan.full[k] = distinct[k] == rows && written[k] == rows;
    }
    return plan;
}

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
