// A linked seqtest spec's targets: per target, how much larger spec b's
// absolute residual is than spec a's, read from the two specs' outputs of the
// first phase.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/error.hpp"
#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

namespace {

// A compared float field of the first phase as it stands in its output: a
// row's value, NaN where the row is null.
struct ComparedColumn {
    // Both pointers borrow from the output's buffers, so a column must not outlive the slot it was
    // read from.
    const double* values = nullptr;
    const std::uint8_t* bits = nullptr;  // null: every row is valid
    std::size_t n = 0;
    // A set bit marks a valid row. The row index is not checked here, so callers keep it below n.
    double operator[](std::size_t r) const {
        return bits && !arrow::get_bit(bits, static_cast<std::int64_t>(r)) ? std::numeric_limits<double>::quiet_NaN()
                                                                           : values[r];
    }
};

// Finds the field by name in the compared spec's output and checks it before handing out raw
// pointers. A missing output or a malformed buffer is an internal error, while an unknown or
// non-float field is reported as an input error that names the spec.
ComparedColumn compared_column(const OutputSlots& slots, const Spec& spec, std::size_t compared,
                               std::string_view field) {
    if (compared >= slots.size() || !slots[compared])
        throw Internal("the two sides of a comparison are assembled in the first phase");
    const SpecOutput& output = *slots[compared];
    const arrow::BuiltArray* column = nullptr;
    for (const arrow::BuiltField& f : output.children)
        if (f.name == field) {
            column = &f.array;
            break;
        }
    if (!column)
        throw arrow::InputError(arrow::ErrorKind::not_found,
                                spec::message(spec.name, "the compared field " + text::quoted(field) +
                                                             " is not in the other spec's output"));
    // "g" is Arrow's format code for a 64-bit float, which is what makes the cast to double below
    // valid.
    if (column->format != "g")
        throw arrow::InputError(arrow::ErrorKind::compute,
                                spec::message(spec.name, "the compared field " + text::quoted(field) +
                                                             " is not a float"));
    ComparedColumn c;
    c.n = static_cast<std::size_t>(column->length);
    // Arrow's layout for such a column is a validity bitmap at 0 and values at 1. The size check
    // covers every row that may be read.
    if (column->buffers.size() != 2 || column->buffers[1].bytes() < c.n * sizeof(double))
        throw Internal("a float output column holds one value per row");
    c.values = static_cast<const double*>(column->buffers[1].data());
    // An empty validity buffer means no row is null, so bits stays null and the bitmap lookup is
    // skipped.
    if (const arrow::Buffer& validity = column->buffers[0]; !validity.empty()) {
        if (validity.bytes() < arrow::bitmap_bytes(column->length))
            throw Internal("a float output column's validity covers its rows");
        c.bits = static_cast<const std::uint8_t*>(validity.data());
    }
    return c;
}

// Fills one vector per target in place. The caller sizes the outer list beforehand; the inner
// vectors are resized here, so their capacity can be reused between calls.
void residual_gaps_into(const Spec& spec, std::size_t a, std::size_t b, const OutputSlots& slots,
                        const RowOrder& order, std::vector<std::vector<double>>& out) {
    const std::optional<kinds::Arms> arms = kinds::arms(spec);
    if (!arms) throw Internal("resolved as a comparison");
    if (out.size() != spec.targets.size()) throw Internal("a comparison's targets are made one per target");
    const std::string &a_suffix = arms->a_suffix, &b_suffix = arms->b_suffix;
    for (std::size_t t = 0; t < out.size(); ++t) {
        const std::string& name = spec.targets.names[t];
        // Each side has its own suffix, so two fields of differing names can be compared for one
        // target.
        const ComparedColumn va = compared_column(slots, spec, a, "resid_" + name + a_suffix);
        const ComparedColumn vb = compared_column(slots, spec, b, "resid_" + name + b_suffix);
        const std::size_t n = std::min(va.n, vb.n);
        // A residual of -0.5 in a and 2.0 in b gives 2.0 - 0.5 = 1.5, so a positive gap means a
        // was closer. A null on either side arrives as NaN and makes the gap NaN.
        const auto gap = [&](std::size_t i) { return std::fabs(vb[i]) - std::fabs(va[i]); };
        std::vector<double>& gaps = out[t];
        // Computed straight into the spec's row order, group after group.
        gaps.resize(order ? order->size() : n);
        // Without an order the gaps keep the outputs' own row order.
        if (order) {
            for (std::size_t k = 0; k < order->size(); ++k) {
                // The order maps a place in the result to a row of the outputs: {2, 0, 1} puts row
                // 2's gap first.
                const std::uint64_t i = (*order)[k];
                // The columns do not check their index, so this must come before the read; n is
                // the shorter of the two lengths.
                if (i >= n) throw Internal("a row order position lies past the compared residuals");
                gaps[k] = gap(i);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) gaps[i] = gap(i);
        }
    }
}

}  // namespace

// Applies the same checks as a comparison and returns a copy of the field with nulls as NaN, which
// stays valid after the slots are gone.
std::vector<double> check_compared_field(const OutputSlots& slots, const Spec& spec, std::size_t compared,
                                         std::string_view field) {
    const ComparedColumn c = compared_column(slots, spec, compared, field);
    std::vector<double> out(c.n);
    for (std::size_t r = 0; r < c.n; ++r) out[r] = c[r];
    return out;
}

// Makes the outer list with one entry per target, as the filling function requires.
std::vector<std::vector<double>> residual_gaps(const Spec& spec, std::size_t a, std::size_t b,
                                               const OutputSlots& slots, const RowOrder& order) {
    std::vector<std::vector<double>> out(spec.targets.size());
    residual_gaps_into(spec, a, b, slots, order, out);
    return out;
}

// The plan's link says which two specs are compared, and both must already have their outputs in
// the slots. The outer list must hold one vector per target.
void resolve_comparison_into(const Spec& spec, const SpecPlan& plan, const OutputSlots& slots, const RowOrder& order,
                             std::vector<std::vector<double>>& out) {
    if (!plan.link) throw Internal("resolved as a comparison");
    residual_gaps_into(spec, plan.link->a, plan.link->b, slots, order, out);
}

std::vector<std::vector<double>> resolve_comparison(const Spec& spec, const SpecPlan& plan, const OutputSlots& slots,
                                                    const RowOrder& order) {
    std::vector<std::vector<double>> out(spec.targets.size());
    resolve_comparison_into(spec, plan, slots, order, out);
    return out;
}

}  // namespace tamsel::grelt::bank
