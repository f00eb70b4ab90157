// A linked seqtest spec's targets: per target, how much larger spec b's
// absolute residual is than spec a's, read from the two specs' outputs of the
// first phase.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.hpp"
#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

// Copies the named column out of the finished output at index `compared`, one double per row, with
// null rows turned into NaN. A missing or non-float field is reported as an InputError under the
// comparing spec's name, while an absent output or a malformed buffer is an Internal error.
std::vector<double> check_compared_field(const OutputSlots& slots, const Spec& spec, std::size_t compared,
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
    // "g" is Arrow's format string for a 64-bit float, so the raw byte copy into doubles below
    // depends on this test.
    if (column->format != "g")
        throw arrow::InputError(arrow::ErrorKind::compute,
                                spec::message(spec.name, "the compared field " + text::quoted(field) +
                                                             " is not a float"));
    const auto n = static_cast<std::size_t>(column->length);
    // Arrow lays a primitive column out as validity bits, then values. Three rows need at least 24
    // bytes in the second buffer.
    if (column->buffers.size() != 2 || column->buffers[1].bytes() < n * sizeof(double))
        throw Internal("a float output column holds one value per row");
    std::vector<double> out(n);
    // An empty column skips the copy, since memcpy must not be given a null pointer even for zero
    // bytes.
    if (n > 0) std::memcpy(out.data(), column->buffers[1].data(), n * sizeof(double));
    // An absent validity buffer means no row is null. Where there is one, a clear bit marks a null
    // row, whose stored value is arbitrary and must not reach the gaps.
    if (const arrow::Buffer& validity = column->buffers[0]; !validity.empty()) {
        if (validity.bytes() < arrow::bitmap_bytes(column->length))
            throw Internal("a float output column's validity covers its rows");
        const auto* bits = static_cast<const std::uint8_t*>(validity.data());
        for (std::size_t r = 0; r < n; ++r)
            if (!arrow::get_bit(bits, static_cast<std::int64_t>(r))) out[r] = std::numeric_limits<double>::quiet_NaN();
    }
    return out;
}

// Gives one vector per target, in the spec's target order. A gap is positive where b's residual is
// larger in size: -2.0 for b against 0.5 for a gives 1.5.
std::vector<std::vector<double>> residual_gaps(const Spec& spec, std::size_t a, std::size_t b,
                                               const OutputSlots& slots, const RowOrder& order) {
    const std::optional<kinds::Arms> arms = kinds::arms(spec);
    if (!arms) throw Internal("resolved as a comparison");
    const std::string &a_suffix = arms->a_suffix, &b_suffix = arms->b_suffix;
    std::vector<std::vector<double>> out;
    out.reserve(spec.targets.size());
    for (const std::string& t : spec.targets.names) {
        const std::vector<double> va = check_compared_field(slots, spec, a, "resid_" + t + a_suffix);
        const std::vector<double> vb = check_compared_field(slots, spec, b, "resid_" + t + b_suffix);
        const std::size_t n = std::min(va.size(), vb.size());
        // The signs are dropped before subtracting, and a NaN on either side makes the gap NaN, so
        // a row null in one output stays missing.
        const auto gap = [&](std::size_t i) { return std::fabs(vb[i]) - std::fabs(va[i]); };
        std::vector<double> gaps;
        // Computed straight into the spec's row order, group after group.
        if (order) {
            gaps.reserve(order->size());
            for (std::uint64_t i : *order) {
                // `gap` indexes both vectors unchecked, so each position is tested first. An order
                // of {0, 2, 1} puts row 2's gap second.
                if (i >= n) throw Internal("a row order position lies past the compared residuals");
                gaps.push_back(gap(i));
            }
        } else {
            gaps.reserve(n);
            for (std::size_t i = 0; i < n; ++i) gaps.push_back(gap(i));
        }
        out.push_back(std::move(gaps));
    }
    return out;
}

std::vector<std::vector<double>> resolve_comparison(const Spec& spec, const SpecPlan& plan, const OutputSlots& slots,
                                                    const RowOrder& order) {
    // The link holds the indices of the two compared specs' outputs, so a plan without one cannot
    // be resolved here.
    if (!plan.link) throw Internal("resolved as a comparison");
    return residual_gaps(spec, plan.link->a, plan.link->b, slots, order);
}

}  // namespace tamsel::grelt::bank
