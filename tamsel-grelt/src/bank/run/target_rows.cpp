// The target reader: one target of a spec as a row buffer, with the label,
// relative and value rules that need the values themselves.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/text/number.hpp"
#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/run/spec_rows.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void refuse(const Spec& spec, const std::string& rest) {
    throw arrow::InputError(arrow::ErrorKind::compute, spec::message(spec.name, rest));
}

// A label target: each row's label as the index of its class, null as
// NaN, in chunk order.
std::vector<double> label_rows(const input::ChunkInputs& in, const Spec& spec, const std::string& column) {
    // A column may come in several forms; the first text one is taken, and a column with none is
    // refused.
    const input::InputColumn* found = nullptr;
    for (const input::InputColumn* c : in.forms(column))
        if (c->values.is<input::InputValues::Text>()) {
            found = c;
            break;
        }
    if (found == nullptr) input::column_error(in, spec, "label", column, "text");
    const arrow::TextValues& v = found->values.as<input::InputValues::Text>().values;
    // Position i below serves as the chunk row, both for the output and for the row number in the
    // refusal, so the lengths must agree.
    if (v.size() != in.height)
        throw Internal(fmt::format("the label column {} has {} rows in a chunk of {}", text::quoted(column), v.size(),
                                   in.height));
    // Dereferenced unchecked: the caller comes here only for a spec whose kind takes labels.
    const std::vector<std::string>& classes = *kinds::label_classes(spec);
    std::vector<double> out(v.size(), kNan);
    std::size_t last = SIZE_MAX;  // the class of the last match: runs of one label cost one comparison a row
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A null keeps the NaN from the fill and leaves `last` alone, so a run goes on across it:
        // with classes a, b the labels b, null, b, a give 1, NaN, 1, 0.
        if (!v.valid(static_cast<std::int64_t>(i))) continue;
        const std::string_view t = v.at(i);
        if (last == SIZE_MAX || classes[last] != t) {
            // Cleared before the search so that a miss shows; otherwise an unknown label would
            // take the class of the row before it.
            last = SIZE_MAX;
            for (std::size_t k = 0; k < classes.size(); ++k)
                if (classes[k] == t) {
                    last = k;
                    break;
                }
            if (last == SIZE_MAX)
                refuse(spec, fmt::format("label column {} has the value {} at row {}, which is not one of the classes "
                                         "{}; list every class the column can hold, or null the rows that should only "
                                         "be scored",
                                         text::quoted(column), t, in.row_base + i, text::quoted_list(classes)));
        }
        out[i] = static_cast<double>(last);
    }
    return out;
}

// For t = 6 and r = 3: difference 3, ratio 2, log_ratio about 0.693.
double relative_value(double t, double r, Relative rule) {
    constexpr double kMax = 1e100;
    // Written as negated comparisons because NaN fails every comparison: NaN, the infinities and
    // magnitudes above the bound all give NaN, while the bound itself passes.
    if (!(std::fabs(t) <= kMax) || !(std::fabs(r) <= kMax)) return kNan;
    switch (rule) {
        case Relative::difference: return t - r;
        // A zero or negative value on either side gives NaN, not an error.
        case Relative::ratio: return t > 0.0 && r > 0.0 ? t / r : kNan;
        case Relative::log_ratio: return t > 0.0 && r > 0.0 ? std::log(t / r) : kNan;
    }
    return kNan;
}

}  // namespace

std::vector<double> reorder_rows(std::vector<double> values, const RowOrder& order) {
    if (!order) return values;
    // Values 10, 20, 30 in the order 2, 0, 1 become 30, 10, 20.
    return gather_rows<double>(values, order);
}

std::vector<double> check_role_values(bool scoring, const input::ChunkInputs& in, const Spec& spec,
                                      const RowOrder& order, const TargetSpec& target) {
    // Comes before any read, so a chunk that is only scored needs no target; every row is NaN,
    // which makes the order irrelevant.
    if (scoring && (!in.has_column(target.column) || (target.relative_to && !in.has_column(*target.relative_to))))
        return std::vector<double>(in.height, kNan);
    // Labels leave here, so neither relative_to nor the value rule below touches them.
    if (kinds::takes_labels(spec)) return reorder_rows(label_rows(in, spec, target.column), order);

    // Both columns are read with the same rows, so position i pairs values of one row.
    const std::vector<std::uint64_t>* rows = order ? &*order : nullptr;
    std::vector<double> values = input::number_column(in, spec, "target", target.column, rows);
    if (target.relative_to) {
        const std::vector<double> ref = input::number_column(in, spec, "relative_to", *target.relative_to, rows);
        const std::size_t n = std::min(values.size(), ref.size());
        for (std::size_t i = 0; i < n; ++i) values[i] = relative_value(values[i], ref[i], target.relative);
    }
    // Runs after the relative step, so the rule judges the difference or ratio, not the raw
    // column.
    check_value_rule(in, spec, order, target.column, values,
                     kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::target_rule(spec); }));
    return values;
}

}  // namespace tamsel::grelt::bank
