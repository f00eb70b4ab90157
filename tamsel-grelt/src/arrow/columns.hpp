#pragma once
// Builders of the output columns: each allocates its buffers once, at their
// final length where it is known, fills them in place and finishes into a
// BuiltArray that owns those same buffers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/buffer.hpp"
#include "grelt/arrow/built_array.hpp"

namespace tamsel::grelt::arrow {

// A growing validity bitmap.
class BitAppender {
public:
    // Room for `bits` bits in all, so that appending up to them allocates nothing.
    void reserve(std::size_t bits) { bytes_.reserve(static_cast<std::size_t>(bitmap_bytes(static_cast<std::int64_t>(bits)))); }
    void push(bool valid);
    // n bits at once, bit i set when valid(i): the bytes grow once.
    template <class Valid>
    void push_each(std::size_t n, Valid&& valid) {
        bytes_.resize(bitmap_bytes(count_ + static_cast<std::int64_t>(n)), 0);
        // Locals, since a byte store may alias anything the loop reads.
        std::uint8_t* const bits = bytes_.data();
        std::int64_t at = count_, nulls = nulls_;
        for (std::size_t i = 0; i < n; ++i, ++at) {
            if (valid(i))
                set_bit(bits, at);
            else
                ++nulls;
        }
        count_ = at;
        nulls_ = nulls;
    }
    std::int64_t size() const { return count_; }
    std::int64_t nulls() const { return nulls_; }
    // The bitmap, or no buffer when every bit is set.
    Buffer finish();

private:
    AlignedVector<std::uint8_t> bytes_;
    std::int64_t count_ = 0;
    std::int64_t nulls_ = 0;
};

// A Float64 column of n rows filled by scatter: all NaN and null at first.
// Or, made by `for_gather`, written whole by one gather, each value once.
class FloatColumnBuilder {
public:
    explicit FloatColumnBuilder(std::size_t n);

    // A column of n rows that hold nothing until `gather` writes them all.
    static FloatColumnBuilder for_gather(std::size_t n);
    // Writes every row p from storage row g = source[p] (source null:
    // g = p): values[g] and valid when mask[g] is set and the value is
    // finite (or, with `any_value`, whatever it is), else NaN and null.
    void gather(const double* values, const std::uint8_t* mask, const std::uint64_t* source,
                bool any_value = false);
    // Stores a value without its validity bit; the column then takes its
    // validity from the values (finite is valid) when finished.
    void store(std::size_t row, double v) {
        values_[row] = v;
        exact_ = false;
    }
    // Stores a value and marks it valid, whatever it is.
    void store_valid(std::size_t row, double v) {
        values_[row] = v;
        set_bit(validity_.data(), static_cast<std::int64_t>(row));
    }
    std::size_t rows() const { return values_.size(); }
    const double* values() const { return values_.data(); }

    // A Float64 array ("g") over the same buffer; no validity bitmap when
    // every row is valid.
    BuiltArray finish();

private:
    FloatColumnBuilder() = default;
    UnsetVector<double> values_;
    UnsetVector<std::uint8_t> validity_;
    bool exact_ = true;
};

// A Float64 column of one row per element: absent is null (NaN underneath).
BuiltArray optional_float_column(std::span<const std::optional<double>> values);

// A fixed-width column of n rows (integers or floats): values 0 and every
// row valid at first. Its validity is made with it, so that no set
// allocates; it is dropped at the end when every row stayed valid.
template <class T>
class FixedColumnBuilder {
public:
    explicit FixedColumnBuilder(std::size_t n);
    void set(std::size_t row, T v) { values_[row] = v; }
    void set_null(std::size_t row);
    T* values() { return values_.data(); }
    BuiltArray finish();

private:
    AlignedVector<T> values_;
    AlignedVector<std::uint8_t> validity_;
    std::int64_t nulls_ = 0;
};

// A Boolean column of n rows: false and valid at first; as above, its
// validity is made with it.
class BoolColumnBuilder {
public:
    explicit BoolColumnBuilder(std::size_t n);
    void set(std::size_t row, bool v);
    void set_null(std::size_t row);
    BuiltArray finish();

private:
    std::size_t rows_;
    AlignedVector<std::uint8_t> values_;
    AlignedVector<std::uint8_t> validity_;
    std::int64_t nulls_ = 0;
};

// A String column built row by row, with 64-bit offsets ("U").
class StringColumnBuilder {
public:
    // Room for `rows` rows of `bytes` bytes in all: pushing within it allocates nothing.
    void reserve(std::size_t rows, std::size_t bytes);
    void push(std::string_view s);
    void push_null();
    BuiltArray finish();

private:
    AlignedVector<std::int64_t> offsets_{0};
    AlignedVector<char> bytes_;
    BitAppender validity_;
};

// An Enum column: 32-bit keys into `categories`, which the field metadata
// carries in the library's length-prefixed form so that the library reads
// the column as pl.Enum(categories). Row i is valid when valid[i] is not 0;
// the keys of null rows are ignored.
BuiltArray enum_column(std::span<const std::string_view> categories, AlignedVector<std::uint32_t> keys,
                       std::span<const std::uint8_t> valid);

// The withheld_reason categories, in key order.
std::span<const std::string_view> reason_categories();
// The withheld_reason column of reason codes: 1, 2 and 3 are the three
// categories in order; any other code is null.
BuiltArray reason_column(std::span<const std::uint8_t> codes);

// The same column of n rows filled row by row, its keys and validity made
// with it: null at first.
class ReasonColumnBuilder {
public:
    explicit ReasonColumnBuilder(std::size_t n);
    // Row `row` takes reason code `code` (null unless 1, 2 or 3).
    void set(std::size_t row, std::uint8_t code);
    BuiltArray finish();

private:
    AlignedVector<std::uint32_t> keys_;
    AlignedVector<std::uint8_t> validity_;
    std::int64_t valid_ = 0;
};

// A struct array of `length` rows, without validity, over named children of
// that length (Internal otherwise).
BuiltArray struct_array(std::vector<BuiltField> fields, std::int64_t length);

}  // namespace tamsel::grelt::arrow
