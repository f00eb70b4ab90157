/*
 * Finds the column a spec asks for by role among the forms a chunk was read into, and fails with
 * one uniform message when no fitting form exists. Each role lookup filters the forms of a name
 * through first_form and hands a miss to column_error, which does not return. The lookups give
 * pointers or references into the ChunkInputs, so those results must not outlive it; number_column
 * alone returns values of its own, read through a FloatView.
 */
#include "grelt/input/chunk_inputs.hpp"

#include <bit>
#include <limits>

#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::input {

// A chunk's columns are read through the Arrow layer's views.
using namespace arrow;

namespace {

// A fixed bit pattern, so every null becomes the same quiet NaN whatever the slot under it held.
constexpr double kNullNan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});

template <class Pred>
const InputColumn* first_form(const ChunkInputs& in, std::string_view name, Pred&& pred) {
    for (const InputColumn* c : in.forms(name))
        if (pred(c->values)) return c;
    return nullptr;
}

}  // namespace

// The cases follow the order of the alternatives in the variant, so reordering or adding one means
// changing them too. Int and UInt share one text.
std::string_view InputValues::form_text() const {
    switch (form.index()) {
        case 0: return "a number";
        case 1: return "text";
        case 2:
        case 3: return "an integer key";
        default: return "a temporal clock";
    }
}

std::vector<const InputColumn*> ChunkInputs::forms(std::string_view name) const {
    std::vector<const InputColumn*> out;
    // The transparent hash lets find take the string_view without building a std::string. A name
    // that was not read gives an empty list.
    if (auto it = index.find(name); it != index.end())
        for (std::size_t i : it->second) out.push_back(&columns[i]);
    return out;
}

void column_error(const ChunkInputs& in, const Spec& spec, std::string_view role, std::string_view column,
                  std::string_view expectation) {
    // The first form of the name in column order is the one the message describes; only when there
    // is none is the column reported as not found.
    for (const InputColumn& c : in.columns)
        if (c.name == column)
            throw InputError(ErrorKind::schema_mismatch,
                             spec::message(spec.name, fmt::format("{} column {} is given as {}, but a {} is read as {}",
                                                                  role, text::quoted(column), c.values.form_text(),
                                                                  role, expectation)));
    throw InputError(ErrorKind::not_found,
                     spec::message(spec.name, fmt::format("{} column {} not found; the input has columns {}", role,
                                                          text::quoted(column), text::quoted_list(in.names))));
}

const InputColumn& key_column(const ChunkInputs& in, const Spec& spec, std::string_view role,
                              std::string_view column) {
    // Two passes, so an integer key wins even when the text form comes earlier in column order.
    if (const auto* c = first_form(in, column, [](const InputValues& v) { return v.is_int_key(); })) return *c;
    if (const auto* c = first_form(in, column, [](const InputValues& v) { return v.is<InputValues::Text>(); }))
        return *c;
    column_error(in, spec, role, column, "text or an integer key");
}

ClockColumn clock_column(const ChunkInputs& in, const Spec& spec, std::string_view column) {
    // One pass over both kinds: when a column has a Number and a Nanos form, the earlier in column
    // order is taken, and the flag returned tells which.
    const auto* c = first_form(in, column, [](const InputValues& v) {
        return v.is<InputValues::Number>() || v.is<InputValues::Nanos>();
    });
    if (c == nullptr) column_error(in, spec, "clock", column, "a number or a temporal clock");
    return {c, c->values.is<InputValues::Nanos>()};
}

std::vector<const InputColumn*> feature_columns(const ChunkInputs& in, const Spec& spec) {
    std::vector<const InputColumn*> out;
    out.reserve(spec.features.size());
    for (const std::string& f : spec.features) {
        const auto* c = first_form(in, f, [](const InputValues& v) { return v.is<InputValues::Number>(); });
        if (c == nullptr) column_error(in, spec, "feature", f, "a number");
        out.push_back(c);
    }
    return out;
}

FloatView::FloatView(const Contiguous<double>& c) {
    if (c.null_count() == 0) {
        values_ = c.values();
        return;
    }
    // Nulls force a copy, since the borrowed buffer is read-only. The span is set once the vector
    // is filled; a later move of the view keeps the vector's buffer, so the span stays good.
    owned_.assign(c.values().begin(), c.values().end());
    for (std::size_t i = 0; i < owned_.size(); ++i)
        if (!c.valid(static_cast<std::int64_t>(i))) owned_[i] = kNullNan;
    values_ = owned_;
}

std::vector<double> number_column(const ChunkInputs& in, const Spec& spec, std::string_view role,
                                  std::string_view column, const std::vector<std::uint64_t>* order) {
    const auto* c = first_form(in, column, [](const InputValues& v) { return v.is<InputValues::Number>(); });
    if (c == nullptr) column_error(in, spec, role, column, "a number");
    const FloatView view(c->values.as<InputValues::Number>().values);
    const std::span<const double> v = view.values();
    // Both returns copy out of the view, which may own its buffer and ends with this call.
    if (order == nullptr) return {v.begin(), v.end()};
    std::vector<double> out;
    out.reserve(order->size());
    for (std::uint64_t r : *order) {
        // With values 1, 2, 3 an order of {2, 0} gives 3, 1, while a position of 3 throws. The
        // order may repeat or leave out rows.
        if (r >= v.size()) throw Internal("a row order names a row past the chunk's end");
        out.push_back(v[r]);
    }
    return out;
}

}  // namespace tamsel::grelt::input
