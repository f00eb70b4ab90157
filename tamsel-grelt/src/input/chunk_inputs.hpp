#pragma once
// One chunk's input columns as the bank reads them: every column some spec
// needs, read once per form, and the lookups by role into them. Built on the
// calling thread by extract_inputs; read-only afterwards, so any number of
// threads may read it. Borrowed values point into the chunk's Table, which
// must outlive it.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "grelt/arrow/contiguous.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::input {

// A chunk's columns are read through the Arrow layer's views.
using namespace arrow;

struct InputValues {
    struct Number {  // 64-bit floats
        Contiguous<double> values;
    };
    struct Text {
        TextValues values;
    };
    struct Int {  // signed integer keys
        Contiguous<std::int64_t> values;
    };
    struct UInt {  // an unsigned 64-bit column, kept as it is
        Contiguous<std::uint64_t> values;
    };
    struct Nanos {  // a temporal clock, signed nanoseconds
        Contiguous<std::int64_t> values;
    };
    std::variant<Number, Text, Int, UInt, Nanos> form;

    template <class F>
    bool is() const { return std::holds_alternative<F>(form); }
    template <class F>
    const F& as() const { return std::get<F>(form); }
    bool is_int_key() const { return is<Int>() || is<UInt>(); }
    // What messages print for the form: "a number", "text", "an integer key",
    // "a temporal clock".
    std::string_view form_text() const;
};

struct InputColumn {
    std::string name;
    InputValues values;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ChunkInputs {
    std::vector<InputColumn> columns;
    // Name to the positions in `columns` of its forms, in column order.
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> index;
    std::vector<std::string> names;  // the chunk's column names, in its order
    std::unordered_set<std::string, TextHash, std::equal_to<>> name_set;
    std::uint64_t height = 0;
    std::uint64_t row_base = 0;

    bool has_column(std::string_view name) const { return name_set.contains(name); }
    // The forms read of `name`, in column order (none when not read).
    std::vector<const InputColumn*> forms(std::string_view name) const;
};

// Throws the failure of a lookup: schema-mismatch "spec {}: {} column {} is
// given as {}, but a {} is read as {}" when the chunk's inputs hold the column
// in another form, else column-not-found "spec {}: {} column {} not found;
// the input has columns {}".
[[noreturn]] void column_error(const ChunkInputs& in, const Spec& spec, std::string_view role,
                               std::string_view column, std::string_view expectation);

// A group key column: its integer-key form, else its text form.
const InputColumn& key_column(const ChunkInputs& in, const Spec& spec, std::string_view role,
                              std::string_view column);

struct ClockColumn {
    const InputColumn* column;
    bool temporal;  // Nanos rather than Number
};
ClockColumn clock_column(const ChunkInputs& in, const Spec& spec, std::string_view column);

// The spec's feature columns in feature order, each in its Number form; the
// first feature without one fails through column_error (role "feature").
std::vector<const InputColumn*> feature_columns(const ChunkInputs& in, const Spec& spec);

// A Number column as 64-bit floats, a null as the quiet NaN: the column's own
// buffer when it has no nulls, else a copy.
class FloatView {
public:
    explicit FloatView(const Contiguous<double>& c);
    FloatView(FloatView&&) noexcept = default;
    FloatView& operator=(FloatView&&) noexcept = default;
    FloatView(const FloatView&) = delete;
    FloatView& operator=(const FloatView&) = delete;
    std::span<const double> values() const { return values_; }
    bool borrows() const { return owned_.empty() && !values_.empty(); }

private:
    std::vector<double> owned_;
    std::span<const double> values_;
};
inline FloatView float_view(const Contiguous<double>& c) { return FloatView(c); }

// A column's Number form as 64-bit floats (null as NaN), gathered through
// `order` (chunk row positions) when given, else in chunk order; fails
// through column_error with the expectation "a number".
std::vector<double> number_column(const ChunkInputs& in, const Spec& spec, std::string_view role,
                                  std::string_view column, const std::vector<std::uint64_t>* order);

}  // namespace tamsel::grelt::input
